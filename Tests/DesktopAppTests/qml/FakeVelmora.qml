import QtQuick
import Velmora

// Stands in for the client object ("velmora"): the state the window reads, and a record of the calls
// it makes.
QtObject {
    id: fake

    property string status: "idle"
    property string statusText: "No phone paired yet"
    property var phoneNames: []
    property var settings: ({})
    property var connection: ({})
    property var systemStatus: ({})
    property string pairingState: ""
    property string pairingQR: ""
    property int pairingCode: 0
    property string filesFolder: ""
    property string mirrorState: ""
    property string webcamState: ""
    property string microphoneState: ""
    // What setPhoneAddress answers.
    property bool addressAccepted: true
    property var calls: []
    property int notificationsRevision: 0
    // The history the library would hold: a panel object without its "entries" filtered yet.
    property var notificationPanel: ({})
    property string lastSearch: ""
    // The searches the history model asked to read, in order.
    property var historyReads: []
    // The application's own history model, answered from notificationPanel at once (the client object
    // answers it from the library, off the GUI thread).
    readonly property NotificationHistoryModel notificationHistory: NotificationHistoryModel {
        onReadWanted: search => {
            fake.historyReads = fake.historyReads.concat([search])
            apply(search, fake.notifications(search))
        }
    }
    onNotificationPanelChanged: notificationHistory.invalidate()
    onNotificationsRevisionChanged: notificationHistory.invalidate()

    function reset() {
        status = "idle"
        statusText = "No phone paired yet"
        phoneNames = []
        settings = {}
        connection = {}
        systemStatus = {}
        pairingState = ""
        pairingQR = ""
        pairingCode = 0
        filesFolder = ""
        mirrorState = ""
        webcamState = ""
        microphoneState = ""
        addressAccepted = true
        calls = []
        notificationPanel = {}
        lastSearch = ""
        historyReads = []
    }
    function record(call) {
        calls = calls.concat([call])
    }
    // The names of the calls made so far, optionally only those named in `names`.
    function callNames(names) {
        const all = calls.map(c => c.name)
        return names === undefined ? all : all.filter(n => names.indexOf(n) >= 0)
    }

    function setSettings(section, value) {
        record({ name: "setSettings", section: section, value: JSON.parse(JSON.stringify(value)) })
        return true
    }
    function forgetPhone() { record({ name: "forgetPhone" }) }
    function connectToPhone() { record({ name: "connectToPhone" }); return true }
    function disconnectFromPhone() { record({ name: "disconnectFromPhone" }) }

    // Entries whose title or text holds the search, as the library filters them.
    function notifications(search) {
        lastSearch = search
        const panel = Object.assign({}, notificationPanel)
        if (Array.isArray(panel.entries)) {
            const needle = search.toLowerCase()
            panel.entries = panel.entries.filter(e => needle === ""
                || String(e.title || "").toLowerCase().includes(needle)
                || String(e.text || "").toLowerCase().includes(needle))
        }
        return panel
    }
    function replyToNotification(key, text) { record({ name: "replyToNotification", key: key, text: text }) }

    // The camera, the microphone and the diagnostics.
    property string cameraState: ""
    property string micState: ""
    property var cameraPanel: ({})
    property var micPanel: ({})
    property var diagnostics: ({})
    property var cameraPreviewSink: null

    function resetDevices() {
        cameraState = ""
        webcamState = ""
        microphoneState = ""
        micState = ""
        cameraPanel = {}
        micPanel = {}
        diagnostics = {}
    }
    function cameraPreview(open) { record({ name: "cameraPreview", value: open }) }
    function cameraSelect(lens, zoom) { record({ name: "cameraSelect", lens: lens, value: zoom }) }
    function cameraZoom(zoom) { record({ name: "cameraZoom", value: zoom }) }
    function cameraTorch(on) { record({ name: "cameraTorch", value: on }) }
    function cameraStabilization(on) { record({ name: "cameraStabilization", value: on }) }
    function cameraFocus(x, y) { record({ name: "cameraFocus", x: x, y: y }) }
    function cameraAutoFocus() { record({ name: "cameraAutoFocus" }) }
    function cameraRotate() { record({ name: "cameraRotate" }) }
    function cameraMirror(on) { record({ name: "cameraMirror", value: on }) }
    function setWebcamFacing(facing) { record({ name: "setWebcamFacing", value: facing }) }
    function takeOverWebcam() { record({ name: "takeOverWebcam" }) }
    function takeOverMicrophone() { record({ name: "takeOverMicrophone" }) }
    function refreshMicPanel() { record({ name: "refreshMicPanel" }) }
    function startQRPairing() { record({ name: "startQRPairing" }) }
    function cancelPairing() { record({ name: "cancelPairing" }) }
    function pairWithCode(address) { record({ name: "pairWithCode", address: address }); return true }
    function answerCode(match) { record({ name: "answerCode", match: match }) }
    function setPhoneAddress(address) {
        record({ name: "setPhoneAddress", address: address })
        return addressAccepted
    }
    function watchSystemStatus(on) { record({ name: "watchSystemStatus", on: on }) }

    // Mirroring and remote control.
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
