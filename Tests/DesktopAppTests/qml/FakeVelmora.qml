import QtQuick

// Stands in for the client object ("velmora"): the state the window reads, and a record of the calls
// it makes.
QtObject {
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
    function startQRPairing() { record({ name: "startQRPairing" }) }
    function cancelPairing() { record({ name: "cancelPairing" }) }
    function pairWithCode(address) { record({ name: "pairWithCode", address: address }); return true }
    function answerCode(match) { record({ name: "answerCode", match: match }) }
    function setPhoneAddress(address) {
        record({ name: "setPhoneAddress", address: address })
        return addressAccepted
    }
    function watchSystemStatus(on) { record({ name: "watchSystemStatus", on: on }) }
}
