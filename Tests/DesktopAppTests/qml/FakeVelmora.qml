import QtQuick

// Stands in for the client object ("velmora"): the state the window reads, and a record of the calls
// it makes.
QtObject {
    property string status: "idle"
    property string statusText: "No phone paired yet"
    property var phoneNames: []
    property var settings: ({})
    property var calls: []
    property int notificationsRevision: 0
    // The history the library would hold: a panel object without its "entries" filtered yet.
    property var notificationPanel: ({})
    property string lastSearch: ""
    property string filesFolder: ""

    function reset() {
        status = "idle"
        statusText = "No phone paired yet"
        phoneNames = []
        settings = {}
        calls = []
        notificationPanel = {}
        lastSearch = ""
        filesFolder = ""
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
    property string webcamState: ""
    property string microphoneState: ""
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
}
