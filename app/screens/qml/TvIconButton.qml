import QtQuick
import QtQuick.Controls.Material
import QtQuick.Templates as T

// A round icon button with a tooltip.
T.Button {
    id: button
    property string iconName
    property color iconColor: Theme.mutedText
    property string tooltip

    implicitWidth: 40
    implicitHeight: 40
    Accessible.name: tooltip
    ToolTip.visible: hovered && tooltip.length > 0
    ToolTip.text: tooltip
    ToolTip.delay: 500

    contentItem: TvIcon {
        name: button.iconName
        color: button.iconColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: width / 2
        color: Theme.headingText
        opacity: button.pressed ? 0.12 : button.hovered ? 0.08 : 0
    }
}
