import QtQuick
import QtQuick.Templates as T

// An outlined text field: filled with surface, corners of 14, a 1 px outline that becomes 2 px of
// accent while focused, and a floating label that sits inside the empty field and moves onto the
// outline when the field has focus or text.
T.TextField {
    id: field
    property string label
    property string hint
    property string leadingIcon
    property Item trailing: null
    property int maxChars: -1

    readonly property bool floated: activeFocus || text.length > 0
    readonly property int startInset: leadingIcon.length > 0 ? 48 : 16

    implicitWidth: 320
    implicitHeight: 56 + (maxChars > 0 ? 20 : 0)
    leftPadding: startInset
    rightPadding: trailing ? 52 : 16
    topPadding: 18
    bottomPadding: 18 + (maxChars > 0 ? 20 : 0)
    verticalAlignment: TextInput.AlignVCenter
    color: Theme.headingText
    selectionColor: Qt.rgba(0.255, 0.902, 0.69, 0.35)
    selectedTextColor: Theme.headingText
    placeholderText: floated ? hint : ""
    placeholderTextColor: Theme.mutedText
    font.family: Theme.fontFamily
    font.pixelSize: 16
    maximumLength: maxChars > 0 ? maxChars : 32767
    Accessible.name: label

    background: Item {
        implicitHeight: 56
        Rectangle {
            id: box
            objectName: "fieldBox"
            width: parent.width
            height: 56
            radius: Theme.fieldRadius
            color: Theme.surface
            border.width: field.activeFocus ? 2 : 1
            border.color: field.activeFocus ? Theme.accent : Theme.outline
        }
        TvIcon {
            visible: field.leadingIcon.length > 0
            name: field.leadingIcon
            color: field.activeFocus ? Theme.accent : Theme.mutedText
            x: 14
            y: (56 - height) / 2
        }
        // The label's notch: page colour behind the floated label cuts the outline.
        Rectangle {
            visible: field.floated && field.label.length > 0
            color: Theme.surface
            x: labelText.x - 4
            y: labelText.y
            width: labelText.width + 8
            height: labelText.height
        }
        Text {
            id: labelText
            text: field.label
            font.family: Theme.fontFamily
            font.pixelSize: field.floated ? 12 : 16
            color: field.activeFocus ? Theme.accent : Theme.mutedText
            x: field.floated ? 14 : field.startInset
            y: field.floated ? -height / 2 : (56 - height) / 2
            Behavior on y { NumberAnimation { duration: 120 } }
        }
        Text {
            visible: field.maxChars > 0
            text: field.length + "/" + field.maxChars
            font.family: Theme.fontFamily
            font.pixelSize: 12
            color: Theme.mutedText
            anchors.right: parent.right
            anchors.rightMargin: 12
            y: 60
        }
    }

    onTrailingChanged: if (trailing) trailing.parent = field
    Binding { target: field.trailing; property: "x"; value: field.width - 48; when: field.trailing !== null }
    Binding { target: field.trailing; property: "y"; value: (56 - 40) / 2; when: field.trailing !== null }
}
