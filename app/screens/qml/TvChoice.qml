import QtQuick
import QtQuick.Templates as T

// A choice between a few texts, side by side in one rounded box: one of them is chosen. Tab
// reaches the chosen one; the arrow keys move to the next or previous one and choose it, Space
// chooses the one with the focus. Each option is a radio button for assistive technology.
Item {
    id: choice
    property var options: []
    property int currentIndex: 0
    property string accessibleName
    signal chosen(int index)

    implicitWidth: 320
    implicitHeight: 48
    Accessible.role: Accessible.Grouping
    Accessible.name: accessibleName

    function choose(index) {
        if (index < 0 || index >= options.length)
            return
        if (index !== currentIndex)
            chosen(index)
        repeater.itemAt(index).forceActiveFocus(Qt.TabFocusReason)
    }

    Rectangle {
        anchors.fill: parent
        radius: Theme.fieldRadius
        color: "#0B1320"
        border.width: 1
        border.color: Theme.outline
    }
    Row {
        id: row
        anchors.fill: parent
        anchors.margins: 4
        spacing: 4
        Repeater {
            id: repeater
            model: choice.options
            // The options refer to the choice by its id; qmllint 6.4 cannot follow an id into a
            // delegate.
            // qmllint disable unqualified
            T.RadioButton {
                id: option
                objectName: "choice" + option.index
                required property int index
                required property string modelData
                // The row's width shared out; the row is the choice less its 4 px margins.
                width: (choice.width - 8 - 4 * (choice.options.length - 1)) / choice.options.length
                height: choice.height - 8
                text: option.modelData
                checked: option.index === choice.currentIndex
                autoExclusive: false
                // Only the chosen option is a Tab stop, as in any group of radio buttons.
                activeFocusOnTab: checked
                focusPolicy: Qt.StrongFocus
                Accessible.name: text
                Accessible.onPressAction: choice.choose(option.index)
                // The group's checked state is the choice's, not the button's own toggling.
                onClicked: {
                    checked = Qt.binding(() => option.index === choice.currentIndex)
                    choice.choose(option.index)
                }
                Keys.onPressed: (event) => {
                    const forward = event.key === Qt.Key_Right || event.key === Qt.Key_Down
                    const back = event.key === Qt.Key_Left || event.key === Qt.Key_Up
                    if (!forward && !back)
                        return
                    const count = choice.options.length
                    choice.choose((option.index + (forward ? 1 : count - 1)) % count)
                    event.accepted = true
                }

                background: Rectangle {
                    radius: Theme.fieldRadius - 4
                    color: option.checked ? "#102A2D" : "transparent"
                    border.width: option.checked ? 1 : 0
                    border.color: Theme.accent
                    Rectangle {
                        anchors.fill: parent
                        radius: parent.radius
                        color: Theme.accent
                        opacity: option.pressed ? 0.16 : option.hovered ? 0.08 : 0
                    }
                    // The keyboard focus: the fields' own 2 px accent ring.
                    Rectangle {
                        objectName: "focusRing"
                        visible: option.visualFocus
                        anchors.fill: parent
                        radius: parent.radius
                        color: "transparent"
                        border.width: 2
                        border.color: Theme.accent
                    }
                }
                indicator: null
                contentItem: Text {
                    text: option.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    color: option.checked ? Theme.accent : Theme.mutedText
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.weight: option.checked ? Font.DemiBold : Font.Normal
                    Accessible.ignored: true
                }
            }
            // qmllint enable unqualified
        }
    }
}
