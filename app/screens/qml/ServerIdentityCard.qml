import QtQuick
import QtQuick.Layouts

// The server card: which game server this program speaks for.
Rectangle {
    id: card
    property string serverName

    implicitHeight: row.implicitHeight + 24
    color: Theme.serverSurface
    border.width: 1
    border.color: Theme.serverOutline
    radius: 16

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 14

        TvIcon {
            name: "sports_esports"
            color: Theme.accent
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                text: "SERVER"
                color: Theme.mutedText
                font.family: Theme.fontFamily
                font.pixelSize: 11
                font.letterSpacing: 1.2
            }
            Text {
                objectName: "serverName"
                Layout.fillWidth: true
                text: card.serverName
                color: Theme.headingText
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.weight: Font.Bold
                elide: Text.ElideRight
            }
        }
        TvIcon {
            name: "verified"
            size: 19
            color: Theme.accent
        }
    }
}
