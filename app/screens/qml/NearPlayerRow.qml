import QtQuick
import QtQuick.Layouts

// One player in hearing range: their avatar (ringed in accent while they talk), their name, the
// distance step as a small level, their own volume from 0 % to 200 % and a mute toggle. The row
// is bound to the list's row; a pass changes it in place, so a slider being dragged keeps its
// value.
Rectangle {
    id: row
    required property int index
    required property string identity
    required property string name
    required property bool speaking
    required property real step
    required property real gain
    required property bool muted
    property QtObject pageState

    implicitHeight: content.implicitHeight + 24
    // One entry of the list for assistive technology, named after the player; its controls are
    // its children.
    Accessible.role: Accessible.ListItem
    Accessible.name: row.name
    radius: 16
    color: Theme.surface
    border.width: 1
    border.color: Theme.outline

    // Keys (or assistive technology) that move the slider store the volume once it has been still
    // for a moment; a drag stores it when let go.
    Timer {
        id: storeAfterKeys
        interval: 400
        onTriggered: if (row.pageState) row.pageState.storePlayerAudio(row.identity)
    }

    RowLayout {
        id: content
        anchors { fill: parent; margins: 12 }
        spacing: 10

        Item {
            implicitWidth: 44
            implicitHeight: 44
            Rectangle {
                objectName: "avatar"
                anchors.centerIn: parent
                width: 36
                height: 36
                radius: 18
                color: Theme.serverSurface
                Text {
                    anchors.centerIn: parent
                    text: row.name.length > 0 ? row.name.charAt(0).toUpperCase() : ""
                    color: Theme.headingText
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.weight: Font.ExtraBold
                    Accessible.ignored: true
                }
            }
            Rectangle {
                objectName: "speakingRing"
                visible: row.speaking
                anchors.fill: parent
                radius: width / 2
                color: "transparent"
                border.width: 2
                border.color: Theme.accent
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.minimumWidth: 80
            spacing: 4
            Text {
                objectName: "playerName"
                Layout.fillWidth: true
                text: row.name
                color: Theme.headingText
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.weight: Font.Bold
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: row.speaking ? row.name + " (đang nói)" : row.name
            }
            // The distance step: four bars, all lit at 1.0, three at 0.7, two at 0.4, one at 0.1.
            Row {
                id: stepLevel
                objectName: "stepLevel"
                readonly property int lit: row.step >= 1.0 ? 4 : row.step >= 0.7 ? 3 : row.step >= 0.4 ? 2 : row.step > 0 ? 1 : 0
                spacing: 3
                Accessible.role: Accessible.Indicator
                Accessible.name: "Khoảng cách: " + lit + "/4"
                Repeater {
                    model: 4
                    // The bars refer to the level by its id; qmllint 6.4 cannot follow an id into a
                    // delegate.
                    // qmllint disable unqualified
                    Rectangle {
                        required property int index
                        width: 6
                        height: 6 + index * 3
                        anchors.bottom: parent.bottom
                        radius: 1
                        color: index < stepLevel.lit ? Theme.accent : Theme.outline
                    }
                    // qmllint enable unqualified
                }
            }
        }

        TvSlider {
            id: gainSlider
            objectName: "gainSlider"
            Layout.preferredWidth: 120
            from: 0
            to: 2
            stepSize: 0.05
            value: row.gain
            Accessible.name: "Âm lượng của " + row.name
            Accessible.description: Math.round(value * 100) + " %"
            // Any change that is not the row's own gain coming back: a drag, a key, or a value set
            // through the accessibility interface (which moves no handle and sends no moved()).
            onValueChanged: {
                if (!row.pageState || value === row.gain)
                    return
                row.pageState.setPlayerGain(row.identity, value)
                if (!pressed)
                    storeAfterKeys.restart()
            }
            onPressedChanged: if (!pressed && row.pageState) row.pageState.storePlayerAudio(row.identity)
        }
        Text {
            objectName: "gainText"
            Layout.preferredWidth: 40
            text: Math.round(gainSlider.value * 100) + " %"
            horizontalAlignment: Text.AlignRight
            color: Theme.mutedText
            font.family: Theme.fontFamily
            font.pixelSize: 13
            Accessible.ignored: true
        }
        TvButton {
            objectName: "muteButton"
            variant: TvButton.Variant.Outlined
            // Both labels fit with a narrower margin than a full-width button's.
            Layout.preferredWidth: 124
            implicitHeight: 40
            iconName: row.muted ? "volume_off" : "volume_up"
            text: row.muted ? "Bật tiếng" : "Tắt tiếng"
            Accessible.checkable: true
            Accessible.checked: row.muted
            onClicked: if (row.pageState) row.pageState.setPlayerMuted(row.identity, !row.muted)
        }
    }
}
