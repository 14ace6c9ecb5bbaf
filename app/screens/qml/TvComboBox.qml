import QtQuick
import QtQuick.Templates as T

// An outlined drop-down field in the look of TvTextField, over a list of {value, text} entries.
//
// It shows the entry whose value is `selectedValue` when it is first drawn and again each time
// `selectedValue` changes. Choosing an entry shows it at once and reports its value through
// `chosen`; the owner decides whether `selectedValue` follows, and until it changes the chosen
// entry stays shown. A drop-down without entries is disabled, so it cannot be opened.
T.ComboBox {
    id: box
    property string label
    property string leadingIcon
    property string selectedValue
    signal chosen(string value)

    // The value of the entry on show; it follows `selectedValue` and each choice.
    property string shownValue
    readonly property bool floated: activeFocus || currentIndex >= 0

    textRole: "text"
    valueRole: "value"
    enabled: count > 0
    implicitWidth: 320
    implicitHeight: 56
    leftPadding: leadingIcon.length > 0 ? 48 : 16
    rightPadding: 44
    font.family: Theme.fontFamily
    font.pixelSize: 16
    Accessible.name: label
    Accessible.description: displayText
    Accessible.onPressAction: if (enabled) popup.visible = !popup.visible

    function showEntry() {
        currentIndex = indexOfValue(shownValue);
    }
    onSelectedValueChanged: shownValue = selectedValue
    onShownValueChanged: showEntry()
    // A new list keeps showing the same device where it still is there.
    onModelChanged: showEntry()
    onCountChanged: showEntry()
    Component.onCompleted: {
        shownValue = selectedValue;
        showEntry();
    }
    onActivated: (index) => {
        shownValue = valueAt(index);
        chosen(shownValue);
    }

    contentItem: Text {
        objectName: "shownText"
        text: box.displayText
        font: box.font
        color: box.enabled ? Theme.headingText : Theme.disabledText
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        Accessible.ignored: true
    }

    indicator: TvIcon {
        name: "arrow_drop_down"
        color: box.enabled ? Theme.mutedText : Theme.disabledText
        x: box.width - width - 12
        y: (box.height - height) / 2
    }

    background: Item {
        Rectangle {
            objectName: "fieldBox"
            anchors.fill: parent
            radius: Theme.fieldRadius
            color: Theme.surface
            border.width: box.activeFocus ? 2 : 1
            border.color: box.activeFocus ? Theme.accent : Theme.outline
        }
        TvIcon {
            visible: box.leadingIcon.length > 0
            name: box.leadingIcon
            color: !box.enabled ? Theme.disabledText : box.activeFocus ? Theme.accent : Theme.mutedText
            x: 14
            y: (parent.height - height) / 2
        }
        // The label's notch: the gap it cuts in the outline shows the page above the field's
        // edge and the fill below it.
        Rectangle {
            visible: box.floated && box.label.length > 0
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
            text: box.label
            font.family: Theme.fontFamily
            font.pixelSize: box.floated ? 12 : 16
            color: !box.enabled ? Theme.disabledText : box.activeFocus ? Theme.accent : Theme.mutedText
            x: box.floated ? 14 : box.leftPadding
            y: box.floated ? -height / 2 : (parent.height - height) / 2
            Accessible.ignored: true
        }
    }

    // The entries refer to the box by its id; qmllint 6.4 cannot follow an id into a delegate.
    // qmllint disable unqualified
    delegate: T.ItemDelegate {
        id: entry
        required property int index
        required property var modelData
        width: ListView.view ? ListView.view.width : implicitWidth
        implicitHeight: 44
        leftPadding: 16
        rightPadding: 16
        text: modelData.text
        highlighted: box.highlightedIndex === index
        hoverEnabled: box.hoverEnabled
        Accessible.name: text
        Accessible.onPressAction: {
            box.currentIndex = index;
            box.activated(index);
            box.popup.close();
        }
        contentItem: Text {
            text: entry.text
            font: box.font
            color: box.currentIndex === entry.index ? Theme.accent : Theme.headingText
            elide: Text.ElideRight
            maximumLineCount: 1
            verticalAlignment: Text.AlignVCenter
            Accessible.ignored: true
        }
        background: Rectangle {
            color: Theme.headingText
            opacity: entry.pressed ? 0.12 : entry.highlighted || entry.hovered ? 0.06 : 0
        }
    }
    // qmllint enable unqualified

    popup: T.Popup {
        y: box.height + 4
        width: box.width
        height: Math.min(contentItem.implicitHeight + topPadding + bottomPadding,
                         box.Window.height - topMargin - bottomMargin)
        topMargin: 12
        bottomMargin: 12
        topPadding: 6
        bottomPadding: 6
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: box.delegateModel
            currentIndex: box.highlightedIndex
            highlightMoveDuration: 0
        }
        background: Rectangle {
            radius: 12
            color: Theme.surface
            border.width: 1
            border.color: Theme.outline
        }
    }
}
