import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import TesselVoice

// The home screen, drawn from the page's state object alone: the sign-in form while no room is
// joined, the connected view while one is. Every control starts a flow of the state; the screen
// keeps no state of its own beyond what its controls show.
Item {
    id: screen
    property QtObject pageState: null
    readonly property bool connected: pageState ? pageState.connected : false

    // A control that the switch of views hides keeps Qt's focus, and key presses would go on into
    // a field nobody sees instead of reaching the hotkey: the focus goes back to the body. (On the
    // next turn, once every binding of the switch has settled and the sections' visibility is
    // current.)
    onConnectedChanged: refocusIfHidden.start()
    // A key held for push-to-talk while the window loses the keyboard is released somewhere else:
    // the microphone must not stay on waiting for it.
    readonly property bool windowActive: Window.active
    onWindowActiveChanged: if (!windowActive && pageState) pageState.windowDeactivated()
    Timer {
        id: refocusIfHidden
        interval: 0
        onTriggered: {
            const focused = screen.Window.activeFocusItem
            if (focused && !focused.visible)
                keySink.forceActiveFocus()
        }
    }

    // Presses the main button as a click would, when it is enabled; whether it was.
    function pressMainButton() {
        if (!mainButton.enabled || !mainButton.visible)
            return false
        mainButton.clicked()
        return true
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.pageBackground
    }

    // Top bar: transparent, no shadow.
    RowLayout {
        id: topBar
        anchors { left: parent.left; right: parent.right; top: parent.top; leftMargin: 16; rightMargin: 8 }
        height: 56
        spacing: 12
        Rectangle {
            objectName: "logoTile"
            Layout.preferredWidth: 36
            Layout.preferredHeight: 36
            radius: 11
            color: Theme.accent
            antialiasing: true
            RoundedImage {
                objectName: "logoImage"
                anchors.fill: parent
                radius: 11
                source: "qrc:/qt/qml/TesselVoice/assets/logo.svg"
            }
        }
        Text {
            objectName: "appTitle"
            Layout.fillWidth: true
            text: "Tessel Voice"
            color: Theme.headingText
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.weight: Font.ExtraBold
            elide: Text.ElideRight
        }
        TvIconButton {
            objectName: "settingsButton"
            iconName: "settings"
            iconColor: Theme.headingText
            tooltip: "Cài đặt phím tắt"
            onClicked: if (screen.pageState) screen.pageState.showHotKeySettings()
        }
    }

    // Body: a focus region that takes focus when the screen is first shown, so key presses reach
    // it without a click first. A key no control inside takes goes to the microphone hotkey; what
    // that does not take travels on.
    FocusScope {
        id: body
        objectName: "body"
        anchors { left: parent.left; right: parent.right; top: topBar.bottom; bottom: parent.bottom }
        focus: true
        Component.onCompleted: forceActiveFocus()
        Keys.onPressed: (event) => {
            if (screen.pageState)
                event.accepted = screen.pageState.handleLocalHotKey(event.key, event.nativeScanCode, event.modifiers,
                                                                     event.isAutoRepeat)
        }
        // Push-to-talk ends with the key's release.
        Keys.onReleased: (event) => {
            if (screen.pageState)
                event.accepted = screen.pageState.handleLocalHotKeyRelease(event.key, event.nativeScanCode,
                                                                            event.modifiers, event.isAutoRepeat)
        }
        // Where the focus goes from a control the switch of views hides (the body itself would hand
        // it back to that control, the last one focused in it). Its keys travel on to the body.
        Item {
            id: keySink
            objectName: "keySink"
        }

        Flickable {
            id: scroller
            objectName: "scroller"
            anchors.fill: parent
            contentWidth: width
            contentHeight: Math.max(height, column.implicitHeight + 2 * column.endMargin)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            readonly property bool overflows: contentHeight > height
            // Shown whenever there is more below or above, not only while scrolling: a control
            // under the window's edge must not look like the end of the page.
            ScrollBar.vertical: ScrollBar {
                objectName: "scrollBar"
                policy: scroller.overflows ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            ColumnLayout {
                id: column
                objectName: "content"
                readonly property int sideMargin: 24
                readonly property int endMargin: 16
                // At most 560 wide with its margins, centred; shorter content sits in the middle.
                // The gaps are sized so that the tallest form (the reconnect button shown, a status
                // of two lines) fits a 1280 x 720 window whole.
                width: Math.min(560, scroller.width) - 2 * sideMargin
                x: (scroller.width - width) / 2
                y: Math.max(endMargin, (scroller.height - implicitHeight) / 2)
                spacing: 12

                Text {
                    objectName: "heading"
                    Layout.fillWidth: true
                    text: screen.connected ? "Bạn đang online" : "Voice chat cho Grimwold"
                    color: Theme.headingText
                    font.family: Theme.fontFamily
                    font.pixelSize: 24
                    font.weight: Font.ExtraBold
                    wrapMode: Text.WordWrap
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    objectName: "subtitle"
                    Layout.fillWidth: true
                    Layout.topMargin: -4
                    text: screen.connected ? "Voice đang hoạt động. Bạn có thể chuyển sang game bất cứ lúc nào."
                                           : "Kết nối nhanh với đồng đội và tập trung hoàn toàn vào cuộc chơi."
                    color: Theme.mutedText
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    lineHeight: 1.45
                    wrapMode: Text.WordWrap
                }
                ConnectionCard {
                    objectName: "connectionCard"
                    Layout.fillWidth: true
                    connected: screen.connected
                    statusText: screen.pageState ? screen.pageState.statusText : ""
                    playerCount: screen.pageState ? screen.pageState.playerCount : 0
                }

                // ---- players near you (connected view) --------------------------------------
                NearPlayersSection {
                    objectName: "nearPlayersSection"
                    visible: screen.connected
                    Layout.fillWidth: true
                    pageState: screen.pageState
                }

                // ---- sign-in section ---------------------------------------------------------
                ColumnLayout {
                    objectName: "signInSection"
                    visible: !screen.connected
                    Layout.fillWidth: true
                    spacing: 10

                    SectionHeading {
                        iconName: "shield"
                        text: "Thông tin người chơi"
                    }
                    TvTextField {
                        id: identityField
                        objectName: "identityField"
                        Layout.fillWidth: true
                        label: "Orvane ID"
                        hint: "123-456-789"
                        leadingIcon: "badge"
                        allowedCharacters: "[0-9-]"
                        maxChars: 11
                        inputMethodHints: Qt.ImhFormattedNumbersOnly
                        onEditedTextChanged: if (screen.pageState) screen.pageState.identityController.text = editedText
                        trailing: TvIconButton {
                            objectName: "rememberButton"
                            readonly property bool remembered: screen.pageState ? screen.pageState.rememberIdentity : false
                            iconName: remembered ? "check_circle" : "check_circle_outline"
                            iconColor: remembered ? Theme.accent : Theme.mutedText
                            tooltip: "Ghi nhớ ID"
                            Accessible.checkable: true
                            Accessible.checked: remembered
                            onClicked: screen.pageState.toggleRememberIdentity()
                        }
                    }
                    Binding {
                        target: identityField
                        property: "text"
                        value: screen.pageState ? screen.pageState.identityController.text : ""
                    }
                    TvButton {
                        objectName: "sendCodeButton"
                        Layout.fillWidth: true
                        variant: TvButton.Variant.Outlined
                        readonly property bool requesting: screen.pageState ? screen.pageState.requestingCode : false
                        enabled: !requesting
                        busy: requesting
                        iconName: "mark_email_read"
                        text: requesting ? "Đang gửi mã..."
                              : screen.pageState && screen.pageState.codeSent ? "Gửi lại mã vào trong game"
                              : "Gửi mã vào trong game"
                        onClicked: screen.pageState.requestVoiceCode()
                    }
                    TvButton {
                        objectName: "reconnectButton"
                        Layout.fillWidth: true
                        visible: screen.pageState ? screen.pageState.hasVerifiedDevice : false
                        iconName: "devices"
                        text: "Kết nối lại thiết bị đã xác minh"
                        // Stays enabled while connecting: the connect flow itself ignores a
                        // second start.
                        onClicked: screen.pageState.connectVoice(true)
                    }
                    TvTextField {
                        id: codeField
                        objectName: "codeField"
                        Layout.fillWidth: true
                        label: "Mã xác minh trong game"
                        hint: "Nhập mã được cung cấp trong game"
                        leadingIcon: "key"
                        // Asks the platform's input for capitals; what is typed stays as typed.
                        inputMethodHints: Qt.ImhPreferUppercase
                        onEditedTextChanged: if (screen.pageState) screen.pageState.codeController.text = editedText
                        // The code is the last thing typed before connecting: Enter connects.
                        Keys.onReturnPressed: (event) => event.accepted = screen.pressMainButton()
                        Keys.onEnterPressed: (event) => event.accepted = screen.pressMainButton()
                    }
                    Binding {
                        target: codeField
                        property: "text"
                        value: screen.pageState ? screen.pageState.codeController.text : ""
                    }
                    ServerIdentityCard {
                        objectName: "serverCard"
                        Layout.fillWidth: true
                        serverName: "Grimwold"
                    }
                }

                // ---- device section ----------------------------------------------------------
                ColumnLayout {
                    objectName: "deviceSection"
                    visible: screen.connected
                    Layout.fillWidth: true
                    spacing: 10

                    SectionHeading {
                        text: "Thiết bị âm thanh"
                    }
                    TvComboBox {
                        objectName: "inputDevices"
                        Layout.fillWidth: true
                        label: "Microphone"
                        leadingIcon: "mic_none"
                        model: screen.pageState ? screen.pageState.audioInputs : []
                        selectedValue: screen.pageState ? screen.pageState.selectedInputId : ""
                        onChosen: (value) => screen.pageState.selectAudioInput(value)
                    }
                    TvComboBox {
                        objectName: "outputDevices"
                        Layout.fillWidth: true
                        label: "Loa / tai nghe"
                        leadingIcon: "headphones"
                        model: screen.pageState ? screen.pageState.audioOutputs : []
                        selectedValue: screen.pageState ? screen.pageState.selectedOutputId : ""
                        onChosen: (value) => screen.pageState.selectAudioOutput(value)
                    }
                }

                // ---- main button; connected, the microphone's level and deafen beside it -------
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    TvButton {
                        id: mainButton
                        objectName: "mainButton"
                        Layout.fillWidth: true
                        readonly property bool connecting: screen.pageState ? screen.pageState.connecting : false
                        readonly property bool micBusy: screen.pageState ? screen.pageState.microphoneBusy : false
                        readonly property bool micOn: screen.pageState ? screen.pageState.microphoneEnabled : false
                        enabled: screen.connected ? !micBusy : !connecting
                        busy: !screen.connected && connecting
                        iconName: screen.connected ? (micOn ? "mic" : "mic_off") : "login"
                        text: screen.connected ? (micBusy ? "Đang xử lý..." : micOn ? "Tắt microphone" : "Bật microphone")
                                               : (connecting ? "Đang kết nối..." : "Kết nối microphone")
                        onClicked: screen.connected ? screen.pageState.toggleMicrophone()
                                                    : screen.pageState.connectVoice(false)
                        // While the microphone hears the player talk: a ring outside the focus ring's gap.
                        Rectangle {
                            objectName: "speakingRing"
                            visible: screen.connected && screen.pageState && screen.pageState.microphoneSpeaking
                            anchors.fill: parent
                            anchors.margins: -8
                            radius: Theme.filledButtonRadius + 8
                            color: "transparent"
                            border.width: 3
                            border.color: Theme.accent
                            opacity: 0.7
                        }
                    }
                    TvLevelMeter {
                        objectName: "microphoneMeter"
                        visible: screen.connected
                        Layout.preferredHeight: mainButton.height
                        value: screen.pageState ? screen.pageState.microphoneLevel : 0
                        Accessible.name: "Mức microphone"
                    }
                    TvButton {
                        objectName: "deafenButton"
                        visible: screen.connected
                        readonly property bool deafened: screen.pageState ? screen.pageState.deafened : false
                        variant: deafened ? TvButton.Variant.Filled : TvButton.Variant.Outlined
                        enabled: !mainButton.micBusy
                        iconName: deafened ? "headset_off" : "headset"
                        text: deafened ? "Bật âm thanh" : "Tắt âm thanh"
                        Accessible.checkable: true
                        Accessible.checked: deafened
                        onClicked: screen.pageState.toggleDeafen()
                    }
                }

                TvButton {
                    objectName: "leaveButton"
                    Layout.fillWidth: true
                    visible: screen.connected
                    variant: TvButton.Variant.Outlined
                    iconName: "logout"
                    text: "Rời phòng voice"
                    onClicked: screen.pageState.leaveVoice()
                }
            }
        }
    }

    HotKeyDialog {
        id: hotKeyDialog
        parent: Overlay.overlay
        // Back to the body, so the in-window hotkey works again without a click.
        // On the next turn: the popup hands the focus back to the window itself once it has closed.
        onClosed: refocusBody.start()
    }
    Timer {
        id: refocusBody
        interval: 0
        onTriggered: body.forceActiveFocus()
    }
    TvNotice {
        id: notice
        anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 24 }
        z: 10
    }
    Connections {
        target: screen.pageState
        function onHotKeyDialogOpened(model) {
            hotKeyDialog.model = model
            hotKeyDialog.open()
        }
        function onNoticeShown(text) { notice.show(text) }
    }
}
