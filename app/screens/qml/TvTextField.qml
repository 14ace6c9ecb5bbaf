import QtQuick
import QtQuick.Controls.Material
import QtQuick.Templates as T
import QtQuick.Window

// An outlined text field: filled with surface, corners of 14, a 1 px outline that becomes 2 px of
// accent while focused, and a floating label that sits inside the empty field and moves onto the
// outline when the field has focus or text.
//
// `allowedCharacters` (a one-character pattern such as "[0-9-]") drops every other character of
// any edit, typed or pasted, and keeps the rest; `maxChars` then cuts the text to that length and
// shows the counter under the field. A character typed into a full field is refused. `editedText`
// is the text once both rules have run: bind a model to it, not to `text`, which passes through
// the unfiltered value for a moment.
//
// A right click, the menu key or shift+F10 opens the field's menu: cut, copy, paste and select
// all, each offered only when it would do something.
T.TextField {
    id: field
    property string label
    property string hint
    property string leadingIcon
    property Item trailing: null
    property int maxChars: -1
    property string allowedCharacters
    readonly property alias editedText: rules.accepted

    readonly property bool floated: activeFocus || text.length > 0
    readonly property int startInset: leadingIcon.length > 0 ? 48 : 16

    implicitWidth: 320
    implicitHeight: 56 + (maxChars > 0 ? 22 : 0)
    leftPadding: startInset
    rightPadding: trailing ? 52 : 16
    topPadding: 18
    bottomPadding: 18 + (maxChars > 0 ? 22 : 0)
    verticalAlignment: TextInput.AlignVCenter
    color: Theme.headingText
    selectionColor: Qt.rgba(0.255, 0.902, 0.69, 0.35)
    selectedTextColor: Theme.headingText
    placeholderText: floated ? hint : ""
    placeholderTextColor: Theme.mutedText
    font.family: Theme.fontFamily
    font.pixelSize: 16
    selectByMouse: true
    Accessible.name: label
    Accessible.description: hint

    QtObject {
        id: rules
        property string accepted
        property bool applying: false
        readonly property var disallowed: field.allowedCharacters.length > 0
                                          ? new RegExp("(?!" + field.allowedCharacters + ")[\\s\\S]", "g") : null

        // Whether `after` is `before` with characters added and none taken away.
        function onlyInserts(before, after) {
            let prefix = 0;
            while (prefix < before.length && before[prefix] === after[prefix])
                ++prefix;
            let suffix = 0;
            while (suffix < before.length - prefix
                   && before[before.length - 1 - suffix] === after[after.length - 1 - suffix])
                ++suffix;
            return prefix + suffix === before.length;
        }

        function apply() {
            if (applying)
                return;
            let next = field.text;
            let caret = field.cursorPosition;
            if (disallowed) {
                const before = next.slice(0, caret).replace(disallowed, "");
                next = before + next.slice(caret).replace(disallowed, "");
                caret = before.length;
            }
            if (field.maxChars > 0 && next.length > field.maxChars) {
                if (accepted.length >= field.maxChars && onlyInserts(accepted, next)) {
                    // A full field refuses what is typed or pasted into it, as long as nothing of
                    // its text was replaced; the caret stays where it was.
                    caret = Math.max(0, caret - (next.length - accepted.length));
                    next = accepted;
                } else {
                    next = next.slice(0, field.maxChars);
                    caret = Math.min(caret, field.maxChars);
                }
            }
            if (next !== field.text) {
                applying = true;
                field.text = next;
                field.cursorPosition = caret;
                applying = false;
            }
            accepted = next;
        }
    }
    // Every change, also one made through the accessibility interface or a binding, passes the
    // rules; an edit that is refused leaves `editedText` as it was.
    onTextChanged: rules.apply()
    Component.onCompleted: rules.apply()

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
        // The label's notch: the gap it cuts in the outline shows the page above the field's
        // edge and the fill below it.
        Rectangle {
            visible: field.floated && field.label.length > 0
            x: labelText.x - 4
            y: labelText.y
            width: labelText.width + 8
            height: labelText.height
            gradient: Gradient {
                GradientStop { position: 0.5; color: Theme.pageBackground }
                GradientStop { position: 0.5001; color: Theme.surface }
            }
        }
        Text {
            id: labelText
            objectName: "fieldLabel"
            text: field.label
            font.family: Theme.fontFamily
            font.pixelSize: field.floated ? 12 : 16
            color: field.activeFocus ? Theme.accent : Theme.mutedText
            x: field.floated ? 14 : field.startInset
            y: field.floated ? -height / 2 : (56 - height) / 2
            Behavior on y { NumberAnimation { duration: 120 } }
            Accessible.ignored: true
        }
        Text {
            objectName: "counter"
            visible: field.maxChars > 0
            text: field.length + "/" + field.maxChars
            font.family: Theme.fontFamily
            font.pixelSize: 12
            color: Theme.mutedText
            anchors.right: parent.right
            anchors.rightMargin: 12
            y: 62
            Accessible.ignored: true
        }
    }

    /// Opens the field's menu at a point of the field (its caret when none is given).
    function openMenu(x, y) {
        forceActiveFocus();
        const at = x === undefined ? cursorRectangle : Qt.rect(x, y, 0, 0);
        fieldMenu.popup(field, at.x, at.y + at.height);
    }

    // Over the field, and for the right button only: it takes that press for itself, so the field
    // does not move its caret and drop the selection the menu is about.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        cursorShape: Qt.IBeamCursor
        onClicked: (mouse) => field.openMenu(mouse.x, mouse.y)
    }
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && event.modifiers & Qt.ShiftModifier)) {
            field.openMenu();
            event.accepted = true;
        }
    }

    Menu {
        id: fieldMenu
        objectName: "fieldMenu"
        readonly property bool plain: field.echoMode === TextInput.Normal
        readonly property bool hasSelection: field.selectedText.length > 0

        // The field has the keyboard again once the menu is gone, unless the click that closed it
        // gave the focus to something else.
        onClosed: {
            const focused = field.Window.activeFocusItem;
            if (!focused || focused === field.Window.contentItem)
                field.forceActiveFocus();
        }

        // A popup does not take the theme of the items around it: without its own, the entries it
        // cannot offer and the keyboard's highlight are drawn for a light surface, dark on dark.
        Material.theme: Material.Dark
        Material.background: Theme.surface
        Material.foreground: Theme.headingText
        Material.accent: Theme.accent
        background: Rectangle {
            objectName: "fieldMenuBackground"
            implicitWidth: 200
            color: Theme.surface
            border.width: 1
            border.color: Theme.outline
            radius: 8
        }

        MenuItem {
            objectName: "cutItem"
            text: "Cut"
            enabled: !field.readOnly && fieldMenu.plain && fieldMenu.hasSelection
            onTriggered: field.cut()
        }
        MenuItem {
            objectName: "copyItem"
            text: "Copy"
            enabled: fieldMenu.plain && fieldMenu.hasSelection
            onTriggered: field.copy()
        }
        MenuItem {
            objectName: "pasteItem"
            text: "Paste"
            enabled: !field.readOnly && field.canPaste
            onTriggered: field.paste()
        }
        MenuItem {
            objectName: "selectAllItem"
            text: "Select all"
            enabled: field.length > 0 && field.selectedText.length < field.length
            onTriggered: field.selectAll()
        }
    }

    onTrailingChanged: if (trailing) trailing.parent = field
    Binding { target: field.trailing; property: "x"; value: field.width - 48; when: field.trailing !== null }
    Binding { target: field.trailing; property: "y"; value: (56 - 40) / 2; when: field.trailing !== null }
}
