import QtQuick
import QtQuick.Controls
import QtTest
import Velmora

// The window and its shared elements over a fake client object and notification bridge (the context
// properties "velmora" and "notifier" the test program sets).
Item {
    // TestCase itself is never visible; the elements under test go on this stage so that clicks reach
    // them.
    id: stage
    width: 400
    height: 300

TestCase {
    id: test
    name: "Window"
    when: windowShown

    // The main window the running test made.
    property var made: null

    Component {
        id: mainComponent
        Main {}
    }

    function init() {
        // A binding that throws or assigns a wrong type only warns; here it fails the test.
        failOnWarning(/Error:|Unable to assign|Binding loop/)
        velmora.reset()
        notifier.replies = []
    }

    // A temporary object's deletion is deferred: the windows the tests had shown stayed on, their
    // contexts already cleared, until later tests' events re-ran their style's bindings with no
    // control to read. The window a test made is deleted before the next test begins.
    function cleanup() {
        if (!made)
            return
        made.destroy()
        made = null
        wait(0)
    }

    function makeMain() {
        made = mainComponent.createObject(null)
        verify(made !== null)
        return made
    }

    function test_sections_follow_the_shown_page() {
        const main = makeMain()
        const sidebar = findChild(main.contentItem, "sidebar")
        const pages = findChild(main.contentItem, "pages")
        compare(main.section, "overview")
        compare(sidebar.count, 9)
        compare(main.sections.map(s => s.key), ["overview", "notifications", "clipboard", "files", "mirroring",
                                                "camera", "microphone", "diagnostics", "settings"])
        // Only the shown page is made at first; another is made when it is first shown, then kept.
        compare(pages.children[0].item.title, "Overview")
        for (let i = 1; i < pages.children.length; ++i)
            compare(pages.children[i].item, null, main.sections[i].key)
        main.openSection("files")
        compare(main.sectionIndex, 3)
        compare(sidebar.currentIndex, 3)
        compare(pages.currentIndex, 3)
        compare(pages.children[3].item.title, "Files")
        main.openSection("overview")
        compare(pages.children[3].item.title, "Files")
        verify(!pages.children[3].item.visible)
    }

    function test_unknown_section_shows_the_overview() {
        const main = makeMain()
        const sidebar = findChild(main.contentItem, "sidebar")
        const pages = findChild(main.contentItem, "pages")
        main.openSection("camera")
        main.openSection("nowhere")
        compare(main.sectionIndex, 0)
        compare(sidebar.currentIndex, 0)
        compare(sidebar.currentItem.highlighted, true)
        compare(pages.currentIndex, 0)
    }

    function test_keys_in_the_sidebar_open_sections() {
        const main = makeMain()
        const sidebar = findChild(main.contentItem, "sidebar")
        sidebar.incrementCurrentIndex()
        sidebar.incrementCurrentIndex()
        compare(main.section, "clipboard")
        sidebar.decrementCurrentIndex()
        compare(main.section, "notifications")
    }

    function test_unpair_title_data() {
        return [
            { tag: "no phone paired", names: [], expected: "Unpair the phone?" },
            { tag: "one phone", names: ["Pixel 8"], expected: "Unpair Pixel 8?" },
        ]
    }
    function test_unpair_title(row) {
        velmora.phoneNames = row.names
        const main = makeMain()
        const dialog = findChild(main, "forgetDialog")
        compare(dialog.title, row.expected)
    }

    // Only a connected phone hears that it was unpaired; one that is away keeps listing this computer.
    function test_unpair_text_data() {
        return [
            { tag: "connected", status: "connected Pixel 8", phoneForgets: true },
            { tag: "not connected", status: "idle", phoneForgets: false },
            { tag: "looking for the phone", status: "waiting", phoneForgets: false },
        ]
    }
    function test_unpair_text(row) {
        velmora.phoneNames = ["Pixel 8"]
        velmora.status = row.status
        const main = makeMain()
        const text = findChild(main, "forgetText").text
        compare(text.startsWith("This computer and the phone forget each other."), row.phoneForgets, text)
        compare(text.includes("the phone still lists this computer"), !row.phoneForgets, text)
    }

    function test_unpair_forgets_the_phone() {
        velmora.phoneNames = ["Pixel 8"]
        const main = makeMain()
        main.visible = true
        const dialog = findChild(main, "forgetDialog")
        dialog.open()
        tryCompare(dialog, "opened", true)
        mouseClick(findChild(dialog.footer, "unpairButton"))
        compare(velmora.calls.map(c => c.name), ["forgetPhone"])
        tryCompare(dialog, "visible", false)
    }

    function openReply(main) {
        notifier.replyWanted("n1", 2, "Reply to Ann")
        const box = findChild(main, "replyBox")
        tryCompare(box, "opened", true)
        return box
    }

    function test_reply_request_brings_the_hidden_window_up() {
        const main = makeMain()
        compare(main.visible, false)
        const box = openReply(main)
        compare(main.visible, true)
        const field = findChild(box.contentItem, "replyField")
        compare(field.text, "")
        compare(field.placeholderText, "Reply to Ann")
        compare(box.notificationId, "n1")
        compare(box.actionIndex, 2)

        // A second request empties what was typed for the first.
        field.text = "half a reply"
        box.close()
        tryCompare(box, "visible", false)
        notifier.replyWanted("n2", 0, "Reply")
        tryCompare(box, "opened", true)
        compare(field.text, "")
        compare(box.notificationId, "n2")
    }

    function test_empty_reply_is_never_sent() {
        const main = makeMain()
        const box = openReply(main)
        const field = findChild(box.contentItem, "replyField")
        const send = findChild(box.footer, "sendButton")
        compare(send.enabled, false)
        mouseClick(send)
        field.accepted() // what Enter in the field emits (keys go to the test's own window)
        compare(box.opened, true)
        compare(notifier.replies, [])
    }

    function test_reply_is_sent_data() {
        return [
            { tag: "Send", byEnter: false },
            { tag: "Enter", byEnter: true },
        ]
    }
    function test_reply_is_sent(row) {
        const main = makeMain()
        const box = openReply(main)
        const field = findChild(box.contentItem, "replyField")
        const send = findChild(box.footer, "sendButton")
        field.text = "On my way"
        compare(send.enabled, true)
        if (row.byEnter)
            field.accepted()
        else
            mouseClick(send)
        compare(notifier.replies, [{ id: "n1", index: 2, text: "On my way" }])
        tryCompare(box, "visible", false)
    }

    // The card names the phone once: under the name, the connection alone.
    function test_device_card_data() {
        return [
            { tag: "nothing paired", names: [], status: "idle", text: "No phone paired yet", add: true, menu: false },
            { tag: "paired", names: ["Pixel 8"], status: "connected Pixel 8", text: "Connected to Pixel 8",
              shown: "Connected", add: false, menu: true },
            { tag: "looking", names: ["Pixel 8"], status: "waiting", text: "Looking for your phone…",
              shown: "Looking for your phone…", add: false, menu: true },
        ]
    }
    function test_device_card(row) {
        velmora.phoneNames = row.names
        velmora.status = row.status
        velmora.statusText = row.text
        const main = makeMain()
        compare(findChild(main.contentItem, "addPhoneButton").visible, row.add)
        compare(findChild(main.contentItem, "phoneMenuButton").visible, row.menu)
        if (row.shown !== undefined)
            compare(findChild(main.contentItem, "cardStatus").text, row.shown)
    }

    Component {
        id: switchComponent
        SettingSwitch {}
    }

    function test_setting_switch_data() {
        return [
            { tag: "absent section", settings: {}, group: "", checked: false,
              sent: { enabled: true } },
            { tag: "field off, others kept", settings: { clipboard: { enabled: false, images: true } }, group: "",
              checked: false, sent: { enabled: true, images: true } },
            { tag: "field on", settings: { clipboard: { enabled: true, images: true } }, group: "",
              checked: true, sent: { enabled: false, images: true } },
            { tag: "truthy but not true", settings: { clipboard: { enabled: 1 } }, group: "",
              checked: false, sent: { enabled: true } },
            { tag: "in a group", settings: { clipboard: { rules: { enabled: true, other: 3 }, top: "x" } },
              group: "rules", checked: true, sent: { rules: { enabled: false, other: 3 }, top: "x" } },
            { tag: "absent group", settings: { clipboard: { top: "x" } }, group: "rules",
              checked: false, sent: { rules: { enabled: true }, top: "x" } },
        ]
    }
    function test_setting_switch(row) {
        velmora.settings = row.settings
        const control = createTemporaryObject(switchComponent, stage,
                                              { section: "clipboard", group: row.group, field: "enabled" })
        compare(control.checked, row.checked)
        mouseClick(control)
        compare(velmora.calls, [{ name: "setSettings", section: "clipboard", value: row.sent }])
    }

    Component {
        id: choiceComponent
        SettingChoice {
            boxName: "choiceBox"
            label: "Quality"
            section: "mirroring"
            field: "quality"
            model: [{ text: "Low", value: "low" }, { text: "High", value: "high" }, { text: "Best", value: 3 }]
        }
    }

    function test_setting_choice_data() {
        return [
            { tag: "matching value", settings: { mirroring: { quality: "high", fps: 60 } }, index: 1 },
            { tag: "number value", settings: { mirroring: { quality: 3 } }, index: 2 },
            { tag: "no match", settings: { mirroring: { quality: "medium" } }, index: 0 },
            { tag: "absent section", settings: {}, index: 0 },
        ]
    }
    function test_setting_choice(row) {
        velmora.settings = row.settings
        const choice = createTemporaryObject(choiceComponent, stage)
        const box = findChild(choice, "choiceBox")
        compare(box.currentIndex, row.index)
        compare(box.Accessible.name, "Quality")
        box.activated(2)
        const expected = Object.assign({}, row.settings.mirroring || {})
        expected.quality = 3
        compare(velmora.calls, [{ name: "setSettings", section: "mirroring", value: expected }])
    }

    Component {
        id: dotComponent
        StatusDot {}
    }

    function test_status_dot_data() {
        return [
            { tag: "ok, light", window: "#f0f0f0", kind: "ok", color: "#1e8e3e", border: 0 },
            { tag: "ok, dark", window: "#202020", kind: "ok", color: "#5fd37a", border: 0 },
            { tag: "attention, light", window: "#f0f0f0", kind: "attention", color: "#b26a00", border: 0 },
            { tag: "attention, dark", window: "#202020", kind: "attention", color: "#ffb74d", border: 0 },
            { tag: "anything else", window: "#f0f0f0", kind: "", color: "#00000000", border: 1 },
        ]
    }
    function test_status_dot(row) {
        const dot = createTemporaryObject(dotComponent, stage, { kind: row.kind })
        dot.palette.window = row.window
        compare(dot.width, 10)
        verify(Qt.colorEqual(dot.background.color, row.color), String(dot.background.color))
        compare(dot.background.border.width, row.border)
    }

    Component {
        id: rowComponent
        FeatureRow {
            title: "Clipboard"
            detail: "Shared both ways"
            kind: "ok"
        }
    }

    function test_feature_row_data() {
        return [
            { tag: "left to right", mirrored: false, chevron: "›" },
            { tag: "right to left", mirrored: true, chevron: "‹" },
        ]
    }
    function test_feature_row(row) {
        const item = createTemporaryObject(rowComponent, stage)
        item.LayoutMirroring.enabled = row.mirrored
        compare(item.Accessible.name, "Clipboard: Shared both ways")
        const labels = item.contentItem.children
        compare(labels[labels.length - 1].text, row.chevron)
    }

    Component {
        id: noteComponent
        Note {}
    }

    function test_note_hides_without_text() {
        const note = createTemporaryObject(noteComponent, stage)
        compare(note.visible, false)
        note.text = "Something to say"
        compare(note.visible, true)
        compare(note.Accessible.name, "Something to say")
    }
}
}
