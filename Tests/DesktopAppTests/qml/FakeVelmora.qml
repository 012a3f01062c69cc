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
}
