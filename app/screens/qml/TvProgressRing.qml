import QtQuick
import QtQuick.Shapes

// An indeterminate progress ring: a three-quarter arc turning once a second.
Item {
    id: ring
    property color color: Theme.accent
    property real lineWidth: 2
    property bool running: visible

    implicitWidth: 18
    implicitHeight: 18
    Accessible.ignored: true

    Shape {
        id: arc
        anchors.fill: parent
        // Curves are tessellated with multisampling off; the arc is thin, so ask for smoothing. The
        // software scene graph paints the arc itself with antialiasing, and its layer would be
        // made at the logical size: at a scale of 1.5 it kept two thirds of the ring.
        antialiasing: true
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
        layer.samples: 4
        ShapePath {
            strokeColor: ring.color
            strokeWidth: ring.lineWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: ring.width / 2
                centerY: ring.height / 2
                radiusX: (ring.width - ring.lineWidth) / 2
                radiusY: (ring.height - ring.lineWidth) / 2
                startAngle: 0
                sweepAngle: 270
            }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: ring.running
        }
    }
}
