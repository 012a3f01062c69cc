import QtQuick

// Stands in for the client object ("velmora"): the state the window reads, and a record of the calls
// it makes.
QtObject {
    property string status: "idle"
    property string statusText: "No phone paired yet"
    property var phoneNames: []
    property var settings: ({})
    property var calls: []

    function reset() {
        status = "idle"
        statusText = "No phone paired yet"
        phoneNames = []
        settings = {}
        calls = []
    }
    function record(call) {
        calls = calls.concat([call])
    }

    function setSettings(section, value) {
        record({ name: "setSettings", section: section, value: JSON.parse(JSON.stringify(value)) })
        return true
    }
    function forgetPhone() { record({ name: "forgetPhone" }) }
    function connectToPhone() { record({ name: "connectToPhone" }); return true }
    function disconnectFromPhone() { record({ name: "disconnectFromPhone" }) }

    // Mirroring and remote control.
    property string mirrorState: ""
    property string controlState: ""
    property var videoSink: null
    // What setShortcut answers: false stands for a key the library will not take.
    property bool shortcutAccepted: true
    // The control view sizes, kept apart from the calls: the mirror window gives one whenever its
    // size changes.
    property var controlViews: []

    function resetMirroring() {
        mirrorState = ""
        controlState = ""
        shortcutAccepted = true
        controlViews = []
    }
    function startMirror(takeOver) { record({ name: "startMirror", takeOver: takeOver }); return true }
    function stopMirror() { record({ name: "stopMirror" }) }
    function setShortcut(action, key, modifiers) {
        record({ name: "setShortcut", action: action, key: key, modifiers: modifiers })
        return shortcutAccepted
    }
    function restoreDefaultShortcuts() { record({ name: "restoreDefaultShortcuts" }) }
    function shortcutText(key, modifiers) { return modifiers + "+" + key }
    function setControlView(width, height) { controlViews = controlViews.concat([{ width: width, height: height }]) }
    function pointer(action, x, y, button) { record({ name: "pointer", action: action, x: x, y: y, button: button }) }
    function scroll(x, y, dx, dy, precise) { record({ name: "scroll", x: x, y: y, dx: dx, dy: dy, precise: precise }) }
    function keyPressed(key, modifiers, text, down) {
        record({ name: "keyPressed", key: key, modifiers: modifiers, text: text, down: down })
    }
    function action(n) { record({ name: "action", action: n }) }
}
