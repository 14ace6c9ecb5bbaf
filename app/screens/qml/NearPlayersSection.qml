import QtQuick
import QtQuick.Layouts

// The players in hearing range, nearest first, with a volume and a mute for each; a line saying
// nobody is near when the list is empty.
ColumnLayout {
    id: section
    property QtObject pageState
    readonly property QtObject players: pageState ? pageState.nearPlayers : null
    spacing: 10

    SectionHeading {
        text: "Người chơi gần bạn"
    }
    Text {
        objectName: "nobodyNear"
        visible: !section.players || section.players.count === 0
        text: "Chưa có ai ở gần"
        color: Theme.mutedText
        font.family: Theme.fontFamily
        font.pixelSize: 14
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // The list as assistive technology sees it: the section's rows are its entries.
    Accessible.role: Accessible.List
    Accessible.name: "Người chơi gần bạn"
    Repeater {
        objectName: "nearPlayerRows"
        model: section.players
        // The rows refer to the section by its id; qmllint 6.4 cannot follow an id into a delegate.
        // qmllint disable unqualified
        NearPlayerRow {
            objectName: "nearPlayerRow"
            Layout.fillWidth: true
            pageState: section.pageState
        }
        // qmllint enable unqualified
    }
}
