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
}
