import QtQuick
import QtQuick.Controls

// A small state light. The two fills are the application's only colours of its own; everything
// else comes from the desktop's palette.
Control {
    id: dot

    // "ok", "attention", or anything else for a hollow dot.
    property string kind

    readonly property bool darkPalette: palette.window.hslLightness < 0.5
    readonly property bool filled: kind === "ok" || kind === "attention"

    implicitWidth: 10
    implicitHeight: 10
    padding: 0
    Accessible.ignored: true

    background: Rectangle {
        radius: width / 2
        color: dot.kind === "ok" ? (dot.darkPalette ? "#5fd37a" : "#1e8e3e")
             : dot.kind === "attention" ? (dot.darkPalette ? "#ffb74d" : "#b26a00")
             : "transparent"
        border.width: dot.filled ? 0 : 1
        border.color: Qt.rgba(dot.palette.windowText.r, dot.palette.windowText.g, dot.palette.windowText.b, 0.5)
    }
}
