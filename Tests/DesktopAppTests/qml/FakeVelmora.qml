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
