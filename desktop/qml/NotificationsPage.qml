import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Keyboard.js" as Keyboard

// The phone's notification history with search and inline replies, and the per-app settings. The
// history is the client's model: it is read (off the GUI thread) only while this page or its settings
// dialog is on screen, and updated in place, so a reply being typed stays where it is.
SectionPage {
    id: page
    objectName: "notificationsPage"
    title: qsTr("Notifications")

    readonly property var s: velmora.settings["notifications"] || ({})
    readonly property var history: velmora.notificationHistory
    property string searchText: ""
    // On screen: the page is the shown section of a window that is itself shown.
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible

    Binding {
        target: page.history
        property: "listShown"
        value: page.onScreen
    }
    Binding {
        target: page.history
        property: "appsShown"
        value: settingsDialog.visible
    }
    Binding {
        target: page.history
        property: "search"
        value: page.searchText
    }

    // A list the library sent, as a JavaScript array; anything else as an empty one.
    function listOf(value) {
        return value && typeof value === "object" && typeof value.length === "number" ? Array.from(value) : []
    }

    function retentionText(value) {
        switch (value) {
        case "hour": return qsTr("1 hour")
        case "week": return qsTr("7 days")
        case "off": return qsTr("this session only")
        default: return qsTr("24 hours")
        }
    }

    // Every app the history or the settings know of, as {pkg, label}, sorted by label. A later entry
    // of the same package wins; a package known only from the settings is labelled by its name.
    function appList(allEntries, settings) {
        const labels = {}
        for (const entry of allEntries) {
            if (entry && typeof entry["package"] === "string" && entry["package"] !== "")
                labels[entry["package"]] = String(entry.app === undefined ? entry["package"] : entry.app)
        }
        const apps = settings && settings.apps && typeof settings.apps === "object" ? settings.apps : {}
        for (const pkg of Object.keys(apps)) {
            if (!(pkg in labels))
                labels[pkg] = pkg
        }
        return Object.keys(labels).map(pkg => ({ pkg: pkg, label: labels[pkg] }))
            .sort((a, b) => a.label.localeCompare(b.label))
    }

    function setAppMode(pkg, mode) {
        const copy = Object.assign({}, s)
        const apps = Object.assign({}, copy.apps || {})
        apps[pkg] = mode
        copy.apps = apps
        velmora.setSettings("notifications", copy)
    }

    Frame {
        objectName: "notificationAccess"
        width: parent.width
        visible: !page.history.phoneHasAccess

        Column {
            width: parent.width
            spacing: 4
            Heading {
                topPadding: 0
                text: qsTr("Turn on notification access on your phone")
            }
            Note {
                text: qsTr("Open Velmora on your phone → Notifications → Turn on. If the switch is greyed out: Settings → Apps → Velmora → ⋮ → Allow restricted settings, then try again.")
            }
        }
    }

    RowLayout {
        width: parent.width
        spacing: 8

        TextField {
            objectName: "notificationSearch"
            Layout.fillWidth: true
            placeholderText: qsTr("Search notifications")
            Accessible.name: placeholderText
            onTextChanged: page.searchText = text
        }
        Button {
            objectName: "appSettingsButton"
            text: qsTr("App settings…")
            icon.name: "preferences-system"
            onClicked: settingsDialog.open()
        }
    }

    Note {
        objectName: "notificationsNote"
        opacity: 0.8
        text: page.s.showOnMac === false
              ? qsTr("Your phone's notifications are off on this computer (App settings).")
              : qsTr("Your phone's notifications show as this desktop's own, and here for %1. Replying, opening or dismissing one does it on the phone.")
                .arg(page.retentionText(page.s.retention))
    }

    Note {
        objectName: "notificationsEmpty"
        text: page.history.count > 0 ? "" : (page.searchText !== "" ? qsTr("No notifications match.")
                                                                      : qsTr("No notifications"))
    }

    // Virtualised: only the rows in view exist; the list scrolls within the page's height.
    ListView {
        id: historyList
        objectName: "notificationHistory"
        width: parent.width
        height: Math.max(240, page.availableHeight - parent.y - y - 24)
        clip: true
        spacing: 2
        model: page.history
        // No current row: the list would hand the focus to it whenever a notification comes on top,
        // taking it from the reply being typed. Tab and the rows' own fields move between rows.
        currentIndex: -1
        keyNavigationEnabled: false
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        delegate: Column {
            id: block
            required property int index
            required property string key
            required property string app
            required property string title
            required property string text
            required property double at
            required property bool redacted
            required property bool canReply
            required property bool firstOfApp
            required property string draft

            objectName: "notificationBlock"
            width: ListView.view.width
            spacing: 4

            Label {
                objectName: "notificationApp"
                width: parent.width
                visible: block.firstOfApp
                topPadding: block.index === 0 ? 0 : 10
                text: block.app
                font.weight: Font.DemiBold
                opacity: 0.7
                elide: Text.ElideRight
            }
            RowLayout {
                width: parent.width
                spacing: 8
                Label {
                    objectName: "notificationTitle"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: block.title
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                }
                Label {
                    text: block.at >= 0 ? new Date(block.at).toLocaleTimeString(Qt.locale(), Locale.ShortFormat) : ""
                    opacity: 0.7
                }
            }
            Label {
                objectName: "notificationText"
                width: parent.width
                visible: text !== ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                text: block.text
                font.italic: block.redacted
                opacity: block.redacted ? 0.7 : 1
            }
            RowLayout {
                width: parent.width
                spacing: 8
                visible: block.canReply

                function send() {
                    const reply = replyField.text.trim()
                    if (reply === "")
                        return
                    velmora.replyToNotification(block.key, reply)
                    page.history.setDraft(block.key, "")
                    replyField.clear()
                }

                TextField {
                    id: replyField
                    objectName: "notificationReply"
                    Layout.fillWidth: true
                    placeholderText: qsTr("Reply")
                    // What was being typed for this notification, also after it scrolled out of view.
                    text: block.draft
                    Accessible.name: qsTr("Reply to %1").arg(block.title)
                    onTextEdited: page.history.setDraft(block.key, text)
                    onAccepted: parent.send()
                }
                Button {
                    objectName: "notificationSend"
                    text: qsTr("Send")
                    enabled: replyField.text.trim() !== ""
                    onClicked: parent.send()
                }
            }
            ToolSeparator {
                orientation: Qt.Horizontal
                width: parent.width
            }
        }
    }

    Dialog {
        id: settingsDialog
        objectName: "notificationSettings"
        title: qsTr("App settings")
        modal: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: parent ? Math.min(parent.width - 80, 500) : 500

        footer: DialogButtonBox {
            // The dialog is a popup, above the window's own key handler: Enter presses its buttons here.
            Keys.onPressed: event => Keyboard.pressFocused(event, Window.activeFocusItem)

            Button {
                objectName: "notificationSettingsClose"
                text: qsTr("Close")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }

        // Every app of the whole history, whatever the page's search.
        readonly property var apps: page.appList(page.listOf(page.history.apps), page.s)

        ScrollView {
            id: settingsScroll
            anchors.fill: parent
            Keys.onPressed: event => Keyboard.pressFocused(event, Window.activeFocusItem)
            implicitHeight: Math.min(settingsColumn.implicitHeight, 420)
            contentWidth: availableWidth
            clip: true

            Column {
                id: settingsColumn
                width: settingsScroll.availableWidth
                spacing: 8

                SettingSwitch {
                    objectName: "showOnComputer"
                    text: qsTr("Show phone notifications on this computer")
                    section: "notifications"
                    field: "showOnMac"
                }
                SettingSwitch {
                    objectName: "followPhoneDND"
                    text: qsTr("Follow phone's Do Not Disturb")
                    section: "notifications"
                    field: "followPhoneDND"
                }
                SettingChoice {
                    label: qsTr("Keep history for")
                    boxName: "historyRetention"
                    section: "notifications"
                    field: "retention"
                    model: [
                        { text: qsTr("1 hour"), value: "hour" },
                        { text: qsTr("24 hours"), value: "day" },
                        { text: qsTr("7 days"), value: "week" },
                        { text: qsTr("this session only"), value: "off" },
                    ]
                }
                Heading {
                    text: qsTr("Apps")
                }
                Note {
                    objectName: "noAppsNote"
                    opacity: 0.8
                    text: settingsDialog.apps.length === 0 ? qsTr("Apps show here once their notifications have come.") : ""
                }
                Repeater {
                    model: settingsDialog.apps

                    delegate: RowLayout {
                        id: appRow
                        required property var modelData
                        readonly property var modes: [
                            { text: qsTr("Show"), value: "show" },
                            { text: qsTr("Silent"), value: "silent" },
                            { text: qsTr("Off"), value: "off" },
                        ]
                        readonly property string mode: {
                            const apps = page.s.apps || {}
                            return typeof apps[modelData.pkg] === "string" ? apps[modelData.pkg] : "show"
                        }
                        objectName: "appRow"
                        width: parent ? parent.width : 0
                        spacing: 12

                        Label {
                            Layout.fillWidth: true
                            text: appRow.modelData.label
                            elide: Text.ElideRight
                        }
                        ComboBox {
                            objectName: "appMode"
                            Layout.minimumWidth: 140
                            textRole: "text"
                            valueRole: "value"
                            model: appRow.modes
                            currentIndex: Math.max(0, appRow.modes.findIndex(m => m.value === appRow.mode))
                            Accessible.name: appRow.modelData.label
                            onActivated: index => page.setAppMode(appRow.modelData.pkg, appRow.modes[index].value)
                        }
                    }
                }
            }
        }
    }
}
