import QtQuick

// A glyph of the Material Icons font, named by its ligature.
Text {
    property string name
    property int size: 24
    text: name
    font.family: Theme.iconFamily
    font.pixelSize: size
    renderType: Text.NativeRendering
    Accessible.ignored: true
}
