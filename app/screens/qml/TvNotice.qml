import QtQuick
import TesselVoice

// A transient notice at the bottom of the window: shown by `show(text)`, gone by itself after a
// few seconds. Screen readers hear it as it appears.
Rectangle {
    id: notice
    objectName: "notice"
    property alias text: label.text
    property int duration: 3000

    function show(message) {
        label.text = message
        visible = true
        hideTimer.restart()
    }

    visible: false
    width: Math.min(label.implicitWidth + 40, parent ? parent.width - 32 : label.implicitWidth + 40)
    height: label.implicitHeight + 24
    radius: 8
    color: Theme.headingText
    Accessible.role: Accessible.AlertMessage
    Accessible.name: label.text

    Text {
        id: label
        objectName: "noticeText"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, notice.width - 40)
        color: Theme.pageBackground
        font.family: Theme.fontFamily
        font.pixelSize: 14
        elide: Text.ElideRight
    }
    Timer {
        id: hideTimer
        interval: notice.duration
        onTriggered: notice.visible = false
    }
}
