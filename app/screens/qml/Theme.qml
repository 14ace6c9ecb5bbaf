pragma Singleton
import QtQuick

// The one dark theme: palette roles, and the shapes of fields and buttons.
QtObject {
    readonly property color accent: "#41E6B0"
    readonly property color pageBackground: "#070B14"
    readonly property color surface: "#111827"
    readonly property color outline: "#263244"
    readonly property color headingText: "#E6FFF8"
    readonly property color mutedText: "#9AA9B8"
    readonly property color waiting: "#B7791F"
    readonly property color serverSurface: "#0F1E2A"
    readonly property color serverOutline: "#1E3A4B"

    // Derived from the accent for a dark scheme: text on accent fills, disabled fills and texts.
    readonly property color accentContent: "#00382A"
    readonly property color disabledFill: Qt.rgba(0.90, 1.0, 0.97, 0.12)
    readonly property color disabledText: Qt.rgba(0.90, 1.0, 0.97, 0.38)
    readonly property color errorColor: "#FFB4AB"

    readonly property int fieldRadius: 14
    readonly property int filledButtonRadius: 16
    readonly property int outlinedButtonRadius: 20

    readonly property string fontFamily: "Noto Sans"
    readonly property string iconFamily: "Material Icons"
}
