import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import TesselVoice

// The hotkey settings dialog, drawn from one opening's dialog object (`model`): the capture box
// shows the pending binding's label, or asks for a key while capturing. Modal; closing it in any
// way but a successful save stores nothing.
Dialog {
    id: dialog
    objectName: "hotKeyDialog"
    property QtObject model: null
    readonly property bool capturing: model ? model.capturing : false

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(440, parent ? parent.width - 48 : 440)
    padding: 24
    topPadding: 24
    // While capturing, Escape belongs to the capture box (it ends the capture).
    closePolicy: capturing ? Popup.NoAutoClose : Popup.CloseOnEscape
    onClosed: if (model) model.close()

    background: Rectangle {
        color: Theme.surface
        radius: 28
        border.width: 1
        border.color: Theme.outline
    }

    header: null
    contentItem: ColumnLayout {
        spacing: 16
        Accessible.role: Accessible.Dialog
        Accessible.name: "Cài đặt phím tắt"

        RowLayout {
            spacing: 12
            TvIcon {
                objectName: "dialogIcon"
                name: "keyboard"
                color: Theme.accent
            }
            Text {
                objectName: "dialogTitle"
                Layout.fillWidth: true
                text: "Cài đặt phím tắt"
                color: Theme.headingText
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.weight: Font.Bold
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }
        Text {
            objectName: "dialogExplanation"
            Layout.fillWidth: true
            text: "Phím tắt dùng để bật hoặc tắt microphone. Có thể sử dụng khi đang ở trong game."
            color: Theme.mutedText
            font.family: Theme.fontFamily
            font.pixelSize: 14
            lineHeight: 1.4
            wrapMode: Text.WordWrap
        }

        // The capture box: a click (or Space or Enter while it has the focus) starts a capture and
        // takes the keyboard focus, so the next key reaches it. Modifiers pressed first show in the
        // box; the first other key ends the capture.
        Rectangle {
            id: captureBox
            objectName: "captureBox"
            Layout.fillWidth: true
            implicitHeight: captureColumn.implicitHeight + 32
            radius: 16
            color: dialog.capturing ? "#102A2D" : "#0B1320"
            border.width: dialog.capturing ? 2 : 1
            border.color: dialog.capturing ? Theme.accent : "#2A5361"
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: caption.text + " " + keyText.text
            Accessible.onPressAction: captureArea.startCapture()

            Keys.onPressed: (event) => {
                if (dialog.model)
                    event.accepted = dialog.model.captureKey(event.key, event.nativeScanCode, event.modifiers,
                                                             event.isAutoRepeat)
            }
            Keys.onReleased: (event) => {
                if (dialog.model)
                    event.accepted = dialog.model.captureKeyRelease(event.key, event.nativeScanCode, event.modifiers)
            }
            // Tab and Backtab would move the focus out of the box before it sees them.
            Keys.onShortcutOverride: (event) => event.accepted = dialog.capturing

            MouseArea {
                id: captureArea
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                function startCapture() {
                    if (!dialog.model)
                        return
                    dialog.model.startCapture()
                    captureBox.forceActiveFocus()
                }
                onClicked: startCapture()
            }
            ColumnLayout {
                id: captureColumn
                anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 16 }
                spacing: 6
                Text {
                    id: caption
                    objectName: "captureCaption"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: dialog.capturing ? "ĐANG CHỜ PHÍM..." : "PHÍM ĐÃ CHỌN"
                    color: dialog.capturing ? Theme.accent : Theme.mutedText
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    font.letterSpacing: 1
                }
                Text {
                    id: keyText
                    objectName: "captureLabel"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    readonly property string preview: dialog.model ? dialog.model.preview : ""
                    text: dialog.capturing ? (preview.length > 0 ? preview : "Nhấn một phím trên bàn phím")
                                           : (dialog.model ? dialog.model.label : "")
                    color: Theme.headingText
                    font.family: Theme.fontFamily
                    font.pixelSize: 22
                    font.weight: Font.Bold
                    wrapMode: Text.WordWrap
                }
            }
        }
        // Why the last save failed, until a new capture or save; read out as an alert.
        Text {
            objectName: "dialogError"
            Layout.fillWidth: true
            readonly property string message: dialog.model ? dialog.model.errorText : ""
            visible: message.length > 0
            text: message
            color: Theme.errorColor
            font.family: Theme.fontFamily
            font.pixelSize: 13
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: message
        }
        Text {
            objectName: "dialogHint"
            Layout.fillWidth: true
            text: "Bấm vào ô trên, nhập phím muốn dùng, sau đó bấm Lưu."
            color: Theme.mutedText
            font.family: Theme.fontFamily
            font.pixelSize: 13
            wrapMode: Text.WordWrap
        }
        // What the key does: switch the microphone with each press, or keep it on while held.
        TvChoice {
            id: modeChoice
            objectName: "modeChoice"
            Layout.fillWidth: true
            accessibleName: "Chế độ phím tắt"
            options: ["Bật/tắt microphone", "Nhấn để nói"]
            currentIndex: dialog.model && dialog.model.pushToTalk ? 1 : 0
            onChosen: (index) => { if (dialog.model) dialog.model.pushToTalk = index === 1 }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 8
            Item { Layout.fillWidth: true }
            TvButton {
                objectName: "cancelButton"
                variant: TvButton.Variant.Plain
                text: "Hủy"
                onClicked: dialog.close()
            }
            TvButton {
                objectName: "saveButton"
                variant: TvButton.Variant.Filled
                text: "Lưu"
                enabled: !dialog.capturing
                onClicked: if (dialog.model) dialog.model.save()
            }
        }
    }

    // A save that succeeded closes the dialog from the model's side.
    Connections {
        target: dialog.model
        function onClosedNow() { dialog.close() }
    }
}
