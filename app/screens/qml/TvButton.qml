import QtQuick
import QtQuick.Templates as T

// Filled, outlined and text buttons with an optional icon, or the small progress ring in its place
// while busy. Filled buttons are rounded rectangles of radius 16 with no border; the others keep
// the toolkit's usual stadium shape.
T.Button {
    id: button
    enum Variant { Filled, Outlined, Plain }
    property int variant: TvButton.Variant.Filled
    property string iconName
    property bool busy: false

    readonly property color contentColor: !enabled ? Theme.disabledText
                                          : variant === TvButton.Variant.Filled ? Theme.accentContent : Theme.accent

    implicitWidth: Math.max(64, contentRow.implicitWidth + 48)
    implicitHeight: 48
    font.family: Theme.fontFamily
    font.pixelSize: 15
    font.weight: Font.DemiBold
    font.capitalization: Font.MixedCase
    Accessible.name: text
    // Qt 6.4 answers the accessible Press action of a Templates button without clicking it.
    Accessible.onPressAction: if (enabled) clicked()

    contentItem: Item {
        implicitWidth: contentRow.implicitWidth
        implicitHeight: contentRow.implicitHeight
        Row {
            id: contentRow
            anchors.centerIn: parent
            spacing: 10
            TvProgressRing {
                objectName: "progressRing"
                visible: button.busy
                color: button.contentColor
                anchors.verticalCenter: parent.verticalCenter
            }
            TvIcon {
                objectName: "buttonIcon"
                visible: !button.busy && button.iconName.length > 0
                name: button.iconName
                size: 20
                color: button.contentColor
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: button.text
                font: button.font
                color: button.contentColor
                anchors.verticalCenter: parent.verticalCenter
                Accessible.ignored: true
            }
        }
    }

    background: Rectangle {
        id: shape
        readonly property bool filled: button.variant === TvButton.Variant.Filled
        implicitHeight: 48
        radius: filled ? Theme.filledButtonRadius : height / 2
        color: filled ? (button.enabled ? Theme.accent : Theme.disabledFill) : "transparent"
        border.width: button.variant === TvButton.Variant.Outlined ? 1 : 0
        border.color: button.enabled ? Theme.outline : Theme.disabledFill
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: shape.filled ? Theme.accentContent : Theme.accent
            opacity: button.pressed ? 0.16 : button.hovered ? 0.08 : 0
        }
        // Keyboard focus is the fields' own ring: 2 px of accent. It takes an outlined button's
        // outline; a filled button, accent itself, has it around its edge with a gap.
        Rectangle {
            objectName: "focusRing"
            readonly property int gap: shape.filled ? 4 : 0
            visible: button.visualFocus
            anchors.fill: parent
            anchors.margins: -gap
            radius: parent.radius + gap
            color: "transparent"
            border.width: 2
            border.color: Theme.accent
        }
    }
}
