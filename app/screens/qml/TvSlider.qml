import QtQuick
import QtQuick.Templates as T

// A horizontal slider in the theme: an outline-coloured track, filled with accent up to the
// handle, and the fields' focus ring (2 px of accent) around the handle while it has the keyboard
// focus. The arrow keys move it by one step.
T.Slider {
    id: slider
    implicitWidth: 160
    implicitHeight: 32
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Slider

    background: Item {
        x: slider.leftPadding
        y: slider.topPadding + (slider.availableHeight - height) / 2
        width: slider.availableWidth
        height: 4
        Rectangle {
            anchors.fill: parent
            radius: 2
            color: Theme.outline
        }
        Rectangle {
            width: slider.visualPosition * parent.width
            height: parent.height
            radius: 2
            color: slider.enabled ? Theme.accent : Theme.disabledText
        }
    }
    handle: Rectangle {
        x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
        y: slider.topPadding + (slider.availableHeight - height) / 2
        implicitWidth: 18
        implicitHeight: 18
        radius: 9
        color: slider.enabled ? Theme.accent : Theme.disabledText
        Rectangle {
            objectName: "focusRing"
            visible: slider.visualFocus
            anchors.fill: parent
            anchors.margins: -4
            radius: width / 2
            color: "transparent"
            border.width: 2
            border.color: Theme.accent
        }
    }
}
