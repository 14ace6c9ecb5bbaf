import QtQuick

// A section heading of the home screen: an optional icon, then the title.
Row {
    id: heading
    property string iconName
    property alias text: title.text
    spacing: 8

    TvIcon {
        visible: heading.iconName.length > 0
        name: heading.iconName
        size: 19
        color: Theme.accent
        anchors.verticalCenter: parent.verticalCenter
    }
    Text {
        id: title
        color: Theme.headingText
        font.family: Theme.fontFamily
        font.pixelSize: 16
        font.weight: Font.ExtraBold
        anchors.verticalCenter: parent.verticalCenter
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
}
