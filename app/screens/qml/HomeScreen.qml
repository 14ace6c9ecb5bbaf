import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// The home screen, drawn from the page's state object alone.
Item {
    id: screen
    property QtObject pageState: null
    readonly property bool connected: pageState ? pageState.connected : false

    Rectangle {
        anchors.fill: parent
        color: Theme.pageBackground
    }

    // Top bar.
    RowLayout {
        id: topBar
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 }
        height: 40
        spacing: 12
        Image {
            objectName: "logoTile"
            Layout.preferredWidth: 36
            Layout.preferredHeight: 36
            source: "assets/logo.svg"
            sourceSize: Qt.size(72, 72)
            fillMode: Image.PreserveAspectCrop
            cache: false // one small image; nothing to share, and no process-wide copy left at exit
            smooth: true
            antialiasing: true
        }
        Text {
            text: "Tessel Voice"
            color: Theme.headingText
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.weight: Font.ExtraBold
        }
        Item { Layout.fillWidth: true }
    }

    // Body: a focus region that takes focus when the screen is first shown, so key presses reach
    // it without a click first.
    FocusScope {
        id: body
        objectName: "body"
        anchors { left: parent.left; right: parent.right; top: topBar.bottom; bottom: parent.bottom }
        focus: true
        Component.onCompleted: forceActiveFocus()

        Flickable {
            id: scroller
            anchors.fill: parent
            contentWidth: width
            contentHeight: Math.max(height, column.implicitHeight + 48)
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            ColumnLayout {
                id: column
                width: Math.min(560, scroller.width) - 48
                x: (scroller.width - width) / 2
                y: Math.max(24, (scroller.height - implicitHeight) / 2)
                spacing: 18

                Text {
                    objectName: "heading"
                    Layout.fillWidth: true
                    text: screen.connected ? "Bạn đang online" : "Voice chat cho Grimwold"
                    color: Theme.headingText
                    font.family: Theme.fontFamily
                    font.pixelSize: 24
                    font.weight: Font.ExtraBold
                    wrapMode: Text.WordWrap
                }
                Text {
                    objectName: "subtitle"
                    Layout.fillWidth: true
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
            }
        }
    }
}
