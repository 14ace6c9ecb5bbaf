import QtQuick
import QtQuick.Controls.Material
import QtQuick.Templates as T

// A round icon button with a tooltip; the tooltip is also its accessible name.
T.Button {
    id: button
    property string iconName
    property color iconColor: Theme.mutedText
    property string tooltip

    implicitWidth: 40
    implicitHeight: 40
    focusPolicy: Qt.TabFocus
    Accessible.name: tooltip
    // Qt 6.4 answers the accessible Press action of a Templates button without clicking it.
    Accessible.onPressAction: if (enabled) clicked()
    ToolTip.visible: (hovered || visualFocus) && tooltip.length > 0
    ToolTip.text: tooltip
    ToolTip.delay: 500

    contentItem: TvIcon {
        objectName: "buttonIcon"
        name: button.iconName
        color: button.iconColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: Theme.headingText
            opacity: button.pressed ? 0.12 : button.hovered ? 0.08 : 0
        }
        // The fields' focus ring: 2 px of accent.
        Rectangle {
            objectName: "focusRing"
            visible: button.visualFocus
            anchors.fill: parent
            radius: width / 2
            color: "transparent"
            border.width: 2
            border.color: Theme.accent
        }
    }
}
