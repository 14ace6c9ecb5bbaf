import QtQuick
import QtQuick.Templates as T

// A small upright level meter, 0.0 to 1.0: an accent fill that rises with the level in a
// rounded track. A progress bar for assistive technology, its level in percent as the
// description (Qt 6.4 gives a progress bar no value interface).
T.ProgressBar {
    id: meter
    from: 0
    to: 1
    implicitWidth: 12
    implicitHeight: 48
    Accessible.role: Accessible.ProgressBar
    Accessible.description: Math.round(position * 100) + " %"

    background: Rectangle {
        radius: width / 2
        color: Theme.surface
        border.width: 1
        border.color: Theme.outline
    }
    contentItem: Item {
        Rectangle {
            objectName: "meterFill"
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: 2 }
            height: Math.round((parent.height - 4) * meter.position)
            radius: width / 2
            color: Theme.accent
            visible: height > 0
        }
    }
}
