import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The connection card: connected flag, status line and (when connected) the player count.
Rectangle {
    id: card
    property bool connected: false
    property string statusText
    property int playerCount: 0
    readonly property color stateColor: connected ? Theme.accent : Theme.waiting

    implicitHeight: row.implicitHeight + 28
    color: Theme.surface
    border.width: 1
    border.color: Theme.outline
    radius: 20

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 14
        spacing: 14

        Rectangle {
            Layout.preferredWidth: 46
            Layout.preferredHeight: 46
            radius: 15
            color: Qt.rgba(card.stateColor.r, card.stateColor.g, card.stateColor.b, 24 / 255)
            TvIcon {
                objectName: "stateIcon"
                anchors.centerIn: parent
                name: card.connected ? "graphic_eq" : "wifi_tethering"
                color: card.stateColor
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            Text {
                objectName: "cardTitle"
                text: card.connected ? "Đang kết nối" : "Sẵn sàng kết nối"
                color: Theme.headingText
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.weight: Font.ExtraBold
            }
            Text {
                objectName: "statusLine"
                Layout.fillWidth: true
                text: card.statusText
                color: Theme.mutedText
                font.family: Theme.fontFamily
                font.pixelSize: 14
                // A failure's useful part comes last ("…, hãy gửi mã mới"): two lines before the
                // ellipsis, and the whole text on hover and for assistive technology.
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                maximumLineCount: 2
                // The line the flows report through: its accessible name follows the text, so each
                // change reaches assistive technology as a name change of this label.
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.description: text
                HoverHandler {
                    id: statusHover
                }
                ToolTip.visible: statusHover.hovered && truncated
                ToolTip.text: text
                ToolTip.delay: 300
            }
        }
        ColumnLayout {
            objectName: "playerCountColumn"
            visible: card.connected
            spacing: 0
            Text {
                objectName: "playerCount"
                Layout.alignment: Qt.AlignRight
                text: String(card.playerCount)
                color: Theme.accent
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.weight: Font.ExtraBold
            }
            Text {
                Layout.alignment: Qt.AlignRight
                text: "người chơi"
                color: Theme.mutedText
                font.family: Theme.fontFamily
                font.pixelSize: 11
            }
        }
    }
}
