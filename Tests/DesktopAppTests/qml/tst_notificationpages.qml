import QtQuick
import QtQuick.Controls
import QtTest
import Velmora

// The Notifications, Clipboard and Files pages over the fake client object.
Item {
    id: stage
    width: 700
    height: 900

TestCase {
    name: "NotificationPages"
    when: windowShown

    Component {
        id: notificationsComponent
        NotificationsPage { width: stage.width; height: stage.height }
    }
    Component {
        id: clipboardComponent
        ClipboardPage { width: stage.width; height: stage.height }
    }
    Component {
        id: filesComponent
        FilesPage { width: stage.width; height: stage.height }
    }

    // The pages on a background of their palette's window colour, for the pictures.
    Component {
        id: pictureComponent
        Loader {
            id: loader
            property var page
            property bool dark
            width: stage.width
            height: stage.height
            sourceComponent: Rectangle {
                color: shown.palette.window
                Loader {
                    id: shown
                    anchors.fill: parent
                    sourceComponent: loader.page
                    readonly property var palette: item ? item.palette : null
                    onLoaded: {
                        if (!loader.dark)
                            return
                        item.palette.window = "#2b2b2b"
                        item.palette.windowText = "#eeeeee"
                        item.palette.base = "#1e1e1e"
                        item.palette.text = "#eeeeee"
                        item.palette.placeholderText = "#999999"
                        item.palette.button = "#3c3c3c"
                        item.palette.buttonText = "#eeeeee"
                        item.palette.mid = "#555555"
                        item.palette.light = "#505050"
                        item.palette.dark = "#202020"
                    }
                }
            }
        }
    }

    function init() {
        failOnWarning(/Error:|Unable to assign|Binding loop|TypeError|ReferenceError/)
        velmora.reset()
        qmlTestSetup.setClipboardInBackground(true)
    }

    function entry(key, app, title, extra) {
        return Object.assign({ key: key, "package": "com." + app.toLowerCase(), app: app, title: title,
                               text: "text of " + title, at: 1700000000000 }, extra || {})
    }

    function type(text) {
        for (const character of text)
            keyClick(character)
    }

    function makePage(component) {
        const page = createTemporaryObject(component, stage)
        verify(page !== null)
        return page
    }

    // The history's blocks in order: the list's delegates, laid out now, top to bottom.
    function blocks(page) {
        const history = findChild(page, "notificationHistory")
        history.forceLayout()
        const list = []
        for (let i = 0; i < history.contentItem.children.length; ++i) {
            const child = history.contentItem.children[i]
            if (child.objectName === "notificationBlock" && child.visible)
                list.push(child)
        }
        return list.sort((a, b) => a.y - b.y)
    }

    // The client reads the settings back after every write: when the library refused it, what comes
    // back is what was stored, and the switch shows that instead of the toggle.
    function test_a_refused_settings_write_shows_the_stored_value() {
        velmora.settings = { clipboard: { macToPhone: true } }
        const page = makePage(clipboardComponent)
        const toPhone = findChild(page, "clipToPhone")
        verify(toPhone.checked)
        mouseClick(toPhone)
        compare(velmora.calls.filter(c => c.name === "setSettings").length, 1)
        verify(!toPhone.checked)
        velmora.settings = { clipboard: { macToPhone: true } } // read back: refused
        verify(toPhone.checked)
        mouseClick(toPhone)
        velmora.settings = { clipboard: { macToPhone: false } } // read back: taken
        verify(!toPhone.checked)
    }

    function test_access_frame_data() {
        return [
            { tag: "absent", panel: { entries: [] }, shown: false },
            { tag: "true", panel: { entries: [], phoneHasAccess: true }, shown: false },
            { tag: "falsy but not false", panel: { entries: [], phoneHasAccess: 0 }, shown: false },
            { tag: "false", panel: { entries: [], phoneHasAccess: false }, shown: true },
        ]
    }
    function test_access_frame(row) {
        velmora.notificationPanel = row.panel
        const page = makePage(notificationsComponent)
        compare(findChild(page, "notificationAccess").visible, row.shown)
    }

    function test_settings_note_data() {
        return [
            { tag: "no section", settings: {}, text: "Your phone's notifications show as this desktop's own, and here for 24 hours. Replying, opening or dismissing one does it on the phone." },
            { tag: "hour", settings: { notifications: { retention: "hour" } }, text: "Your phone's notifications show as this desktop's own, and here for 1 hour. Replying, opening or dismissing one does it on the phone." },
            { tag: "week", settings: { notifications: { retention: "week" } }, text: "Your phone's notifications show as this desktop's own, and here for 7 days. Replying, opening or dismissing one does it on the phone." },
            { tag: "off", settings: { notifications: { retention: "off", showOnMac: true } }, text: "Your phone's notifications show as this desktop's own, and here for this session only. Replying, opening or dismissing one does it on the phone." },
            { tag: "unknown word", settings: { notifications: { retention: "month" } }, text: "Your phone's notifications show as this desktop's own, and here for 24 hours. Replying, opening or dismissing one does it on the phone." },
            { tag: "not shown here", settings: { notifications: { showOnMac: false, retention: "week" } }, text: "Your phone's notifications are off on this computer (App settings)." },
        ]
    }
    function test_settings_note(row) {
        velmora.settings = row.settings
        const page = makePage(notificationsComponent)
        compare(findChild(page, "notificationsNote").text, row.text)
    }

    function test_search_reads_the_history_again() {
        velmora.notificationPanel = { entries: [entry("a", "Chat", "Ana"), entry("b", "Mail", "Bills")] }
        const page = makePage(notificationsComponent)
        const empty = findChild(page, "notificationsEmpty")
        compare(blocks(page).length, 2)
        compare(empty.visible, false)

        const search = findChild(page, "notificationSearch")
        compare(search.Accessible.name, "Search notifications")
        search.forceActiveFocus()
        keyClick("b")
        compare(velmora.lastSearch, "b")
        compare(blocks(page).length, 1)
        keyClick("x")
        compare(blocks(page).length, 0)
        compare(empty.text, "No notifications match.")
        search.text = ""
        compare(empty.text, "")

        // A change of the history is read again without any keystroke.
        velmora.notificationPanel = { entries: [] }
        ++velmora.notificationsRevision
        compare(blocks(page).length, 0)
        compare(empty.text, "No notifications")
    }

    function test_history_is_read_only_while_the_page_shows() {
        velmora.notificationPanel = { entries: [entry("a", "Chat", "Ana")] }
        const page = makePage(notificationsComponent)
        compare(velmora.historyReads, [""])
        page.visible = false
        for (let i = 0; i < 3; ++i)
            ++velmora.notificationsRevision
        compare(velmora.historyReads, [""])
        page.visible = true
        compare(velmora.historyReads, ["", ""])
        compare(blocks(page).length, 1)
    }

    function test_a_reply_being_typed_survives_a_new_notification() {
        velmora.notificationPanel = { entries: [entry("k1", "Chat", "Ana", { canReply: true })] }
        let page = makePage(notificationsComponent)
        const field = findChild(blocks(page)[0], "notificationReply")
        field.forceActiveFocus()
        type("on my w")
        velmora.notificationPanel = { entries: [entry("k2", "Mail", "Bills"), entry("k1", "Chat", "Ana", { canReply: true })] }
        const list = blocks(page)
        compare(list.length, 2)
        compare(findChild(list[1], "notificationReply"), field) // the same row, not a new one
        compare(field.text, "on my w")
        verify(field.activeFocus)
        // Kept by key in the client's model, also for a page made again.
        page.destroy()
        wait(0)
        page = makePage(notificationsComponent)
        compare(findChild(blocks(page)[1], "notificationReply").text, "on my w")
    }

    function test_app_name_heads_each_run_of_one_app() {
        velmora.notificationPanel = { entries: [entry("a", "Chat", "One"), entry("b", "Chat", "Two"),
                                                entry("c", "Mail", "Three"), entry("d", "Chat", "Four")] }
        const page = makePage(notificationsComponent)
        const shown = blocks(page).map(b => findChild(b, "notificationApp"))
        compare(shown.map(label => label.visible), [true, false, true, true])
        compare(shown.map(label => label.text), ["Chat", "Chat", "Mail", "Chat"])
        compare(shown[0].topPadding, 0)
        compare(shown[2].topPadding, 10)
    }

    function test_entry_text() {
        velmora.notificationPanel = { entries: [entry("a", "Chat", "<b>Ana</b>", { text: "hidden", redacted: true }),
                                                entry("b", "Chat", "Ben")] }
        const page = makePage(notificationsComponent)
        const list = blocks(page)
        const title = findChild(list[0], "notificationTitle")
        compare(title.textFormat, Text.PlainText)
        compare(title.text, "<b>Ana</b>")
        const redacted = findChild(list[0], "notificationText")
        compare(redacted.font.italic, true)
        compare(redacted.opacity, 0.7)
        const plain = findChild(list[1], "notificationText")
        compare(plain.font.italic, false)
        compare(plain.opacity, 1)
    }

    function test_reply_only_where_the_phone_takes_one() {
        velmora.notificationPanel = { entries: [entry("a", "Chat", "Ana", { canReply: true }), entry("b", "Chat", "Ben")] }
        const page = makePage(notificationsComponent)
        const list = blocks(page)
        compare(findChild(list[0], "notificationReply").visible, true)
        compare(findChild(list[0], "notificationReply").Accessible.name, "Reply to Ana")
        compare(findChild(list[1], "notificationReply").visible, false)
    }

    function test_reply_data() {
        return [
            { tag: "blanks only, Send", typed: "   ", byEnter: false, sent: [] },
            { tag: "blanks only, Enter", typed: "   ", byEnter: true, sent: [] },
            { tag: "trimmed, Send", typed: "  on my way ", byEnter: false, sent: ["on my way"] },
            { tag: "trimmed, Enter", typed: " ok", byEnter: true, sent: ["ok"] },
        ]
    }
    function test_reply(row) {
        velmora.notificationPanel = { entries: [entry("k1", "Chat", "Ana", { canReply: true })] }
        const page = makePage(notificationsComponent)
        const block = blocks(page)[0]
        const field = findChild(block, "notificationReply")
        const send = findChild(block, "notificationSend")
        field.forceActiveFocus()
        type(row.typed)
        compare(field.text, row.typed)
        compare(send.enabled, row.sent.length > 0)
        if (row.byEnter)
            keyClick(Qt.Key_Return)
        else
            mouseClick(send)
        compare(velmora.calls, row.sent.map(text => ({ name: "replyToNotification", key: "k1", text: text })))
        compare(field.text, row.sent.length > 0 ? "" : row.typed)
    }

    function test_keyboard_reaches_every_control() {
        velmora.notificationPanel = { entries: [entry("k1", "Chat", "Ana", { canReply: true })] }
        const page = makePage(notificationsComponent)
        const block = blocks(page)[0]
        const search = findChild(page, "notificationSearch")
        search.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        const settingsButton = findChild(page, "appSettingsButton")
        verify(settingsButton.activeFocus)
        keyClick(Qt.Key_Tab)
        verify(findChild(block, "notificationReply").activeFocus)
        type("hi")
        keyClick(Qt.Key_Tab)
        const send = findChild(block, "notificationSend")
        verify(send.activeFocus)
        keyClick(Qt.Key_Space)
        compare(velmora.calls, [{ name: "replyToNotification", key: "k1", text: "hi" }])

        settingsButton.forceActiveFocus()
        keyClick(Qt.Key_Space)
        const dialog = findChild(page, "notificationSettings")
        tryCompare(dialog, "opened", true)
        keyClick(Qt.Key_Escape)
        tryCompare(dialog, "visible", false)

        // Enter presses the focused control inside the dialog (a popup, above the window's own key
        // handler): a switch toggles, Close closes.
        settingsButton.forceActiveFocus()
        keyClick(Qt.Key_Space)
        tryCompare(dialog, "opened", true)
        const writes = velmora.calls.filter(c => c.name === "setSettings").length
        findChild(dialog, "showOnComputer").forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(velmora.calls.filter(c => c.name === "setSettings").length, writes + 1)
        findChild(dialog, "notificationSettingsClose").forceActiveFocus()
        keyClick(Qt.Key_Return)
        tryCompare(dialog, "visible", false)
    }

    function openSettings(page) {
        const dialog = findChild(page, "notificationSettings")
        mouseClick(findChild(page, "appSettingsButton"))
        tryCompare(dialog, "opened", true)
        return dialog
    }

    function appRows(dialog) {
        const rows = []
        const column = findChild(dialog.contentItem, "showOnComputer").parent
        for (let i = 0; i < column.children.length; ++i) {
            if (column.children[i].objectName === "appRow")
                rows.push(column.children[i])
        }
        return rows
    }

    function test_app_list_merges_history_and_settings() {
        // The page's search does not narrow the app list.
        velmora.notificationPanel = { entries: [entry("a", "Mail", "One"),
                                                entry("b", "Old", "Two", { "package": "com.talk" }),
                                                entry("c", "Chat", "Three", { "package": "com.talk" })] }
        velmora.settings = { notifications: { apps: { "org.quiet": "silent", "com.mail": "off" }, retention: "week" } }
        const page = makePage(notificationsComponent)
        findChild(page, "notificationSearch").text = "Three"
        const dialog = openSettings(page)
        compare(findChild(dialog.contentItem, "noAppsNote").visible, false)
        const rows = appRows(dialog)
        compare(rows.map(r => r.modelData.label), ["Chat", "Mail", "org.quiet"])
        compare(rows.map(r => findChild(r, "appMode").currentText), ["Show", "Off", "Silent"])
        compare(findChild(rows[0], "appMode").Accessible.name, "Chat")
        compare(findChild(dialog.contentItem, "historyRetention").currentText, "7 days")
    }

    function test_app_mode_sends_a_copy_of_the_section() {
        velmora.notificationPanel = { entries: [entry("a", "Chat", "One")] }
        const before = { apps: { "com.quiet": "silent" }, retention: "week" }
        velmora.settings = { notifications: before }
        const page = makePage(notificationsComponent)
        const dialog = openSettings(page)
        const box = findChild(appRows(dialog)[0], "appMode")
        compare(box.currentText, "Show")
        box.activated(2)
        compare(velmora.calls, [{ name: "setSettings", section: "notifications",
                                  value: { apps: { "com.quiet": "silent", "com.chat": "off" }, retention: "week" } }])
        compare(before, { apps: { "com.quiet": "silent" }, retention: "week" })
    }

    function test_no_apps_yet() {
        const page = makePage(notificationsComponent)
        const dialog = openSettings(page)
        const note = findChild(dialog.contentItem, "noAppsNote")
        compare(note.visible, true)
        compare(note.text, "Apps show here once their notifications have come.")
        compare(appRows(dialog).length, 0)
        compare(dialog.width, 500)
    }

    function test_clipboard_largest_image_data() {
        return [
            { tag: "no section", settings: {}, images: false, enabled: true, choice: "5 MB" },
            { tag: "images absent", settings: { clipboard: { maxImageBytes: 20971520 } }, images: false, enabled: true, choice: "20 MB" },
            { tag: "images off", settings: { clipboard: { includeImages: false, maxImageBytes: 20971520 } }, images: false, enabled: false, choice: "20 MB" },
            { tag: "images on, odd size", settings: { clipboard: { includeImages: true, maxImageBytes: 1000 } }, images: true, enabled: true, choice: "5 MB" },
        ]
    }
    function test_clipboard_largest_image(row) {
        velmora.settings = row.settings
        const page = makePage(clipboardComponent)
        compare(findChild(page, "clipImages").checked, row.images)
        const box = findChild(page, "clipLargestImage")
        compare(box.enabled, row.enabled)
        compare(box.currentText, row.choice)
    }

    function test_clipboard_switch_sends_the_section() {
        velmora.settings = { clipboard: { macToPhone: true, phoneToMac: true, includeImages: true, maxImageBytes: 5242880 } }
        const page = makePage(clipboardComponent)
        const toPhone = findChild(page, "clipToPhone")
        compare(toPhone.checked, true)
        mouseClick(toPhone)
        compare(velmora.calls, [{ name: "setSettings", section: "clipboard",
                                  value: { macToPhone: false, phoneToMac: true, includeImages: true, maxImageBytes: 5242880 } }])
        const box = findChild(page, "clipLargestImage")
        box.activated(1)
        compare(velmora.calls[1].value.maxImageBytes, 20971520)
    }

    function test_clipboard_by_keyboard() {
        velmora.settings = { clipboard: { includeImages: true } }
        const page = makePage(clipboardComponent)
        const order = ["clipToPhone", "clipFromPhone", "clipImages", "clipLargestImage"].map(name => findChild(page, name))
        order[0].forceActiveFocus()
        for (let i = 1; i < order.length; ++i) {
            keyClick(Qt.Key_Tab)
            verify(order[i].activeFocus, order[i].objectName)
        }
        keyClick(Qt.Key_Backtab)
        keyClick(Qt.Key_Space)
        compare(velmora.calls, [{ name: "setSettings", section: "clipboard", value: { includeImages: false } }])
    }

    function test_clipboard_notes_data() {
        return [
            { tag: "not connected", status: "idle", offline: true },
            { tag: "connected", status: "connected Pixel 8", offline: false },
        ]
    }
    function test_clipboard_notes(row) {
        velmora.status = row.status
        // The clipboard syncs only while the window is focused.
        qmlTestSetup.setClipboardInBackground(false)
        const page = makePage(clipboardComponent)
        compare(findChild(page, "clipboardNote").visible, true)
        compare(findChild(page, "clipboardOfflineNote").visible, row.offline)
        compare(findChild(page, "clipboardOfflineNote").text,
                row.offline ? "The clipboard syncs once your phone is connected." : "")
    }

    function test_files_data() {
        return [
            { tag: "not connected", status: "idle", folder: "", note: "Connect your phone to open its files.", button: false },
            { tag: "mounting", status: "connected Pixel 8", folder: "", note: "Opening the phone's files…", button: false },
            { tag: "mounted", status: "connected Pixel 8", folder: "/home/a/Phones/Pixel 8", note: "/home/a/Phones/Pixel 8", button: true },
            { tag: "phone away, folder kept", status: "waiting", folder: "/home/a/Phones/Pixel 8",
              note: "Your phone is away: its files in /home/a/Phones/Pixel 8 can't be opened until it's back.", button: false },
        ]
    }
    function test_files(row) {
        velmora.status = row.status
        velmora.filesFolder = row.folder
        const page = makePage(filesComponent)
        compare(findChild(page, "filesNote").text, row.note)
        compare(findChild(page, "openFilesButton").visible, row.button)
    }

    // Pictures of the states only the fake client reaches (the phone refusing notification access,
    // the app settings), kept in the test's working folder for people to look at.
    function test_pictures_data() {
        const rows = []
        for (const dark of [false, true]) {
            const scheme = dark ? "dark" : "light"
            rows.push({ tag: "notifications-refused-" + scheme, dark: dark, page: notificationsComponent, dialog: false })
            rows.push({ tag: "notifications-settings-" + scheme, dark: dark, page: notificationsComponent, dialog: true })
            rows.push({ tag: "clipboard-images-off-" + scheme, dark: dark, page: clipboardComponent, dialog: false })
        }
        return rows
    }
    function test_pictures(row) {
        velmora.status = "connected Pixel 8"
        velmora.settings = { notifications: { retention: "week", apps: { "org.quiet": "silent" } },
                             clipboard: { macToPhone: true, phoneToMac: true, includeImages: false } }
        velmora.notificationPanel = { phoneHasAccess: false, entries: [
            entry("a", "Chat", "Ana", { canReply: true, text: "Lunch at one? The place on the corner has a table for us." }),
            entry("b", "Chat", "Ben", { text: "Hidden", redacted: true }),
            entry("c", "Mail", "A very long subject line that goes on and on well past the width of the window", { text: "Bills" })] }
        const picture = createTemporaryObject(pictureComponent, stage, { page: row.page, dark: row.dark })
        verify(picture !== null)
        if (row.dialog) {
            const dialog = findChild(picture, "notificationSettings")
            // A popup sits in the window's overlay and takes the window's palette, which in the program
            // is the application's: here the page holds it.
            dialog.palette = picture.item.children[0].item.palette
            dialog.open()
            tryCompare(dialog, "opened", true)
        }
        waitForRendering(picture)
        grabImage(stage).save("pages-" + row.tag + ".png")
    }
}
}
