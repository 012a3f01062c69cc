import QtQuick
import QtQuick.Controls
import QtTest
import Velmora

// The mirroring page and the mirror window over the fake client object: which buttons show in which
// state, recording a phone shortcut from the keyboard, and what the window passes to the client.
Item {
    id: stage
    width: 600
    height: 1400

TestCase {
    id: test
    name: "Mirroring"
    when: windowShown

    Component {
        id: pageComponent
        MirroringPage {
            width: stage.width
            height: stage.height
        }
    }
    Component {
        id: windowComponent
        MirrorWindow {}
    }

    function init() {
        failOnWarning(/Error:|Unable to assign|Binding loop/)
        velmora.reset()
        velmora.resetMirroring()
    }

    function makePage() {
        const page = createTemporaryObject(pageComponent, stage)
        verify(page !== null)
        return page
    }
    function callsNamed(name) {
        return velmora.calls.filter(c => c.name === name)
    }

    function test_buttons_follow_the_state_data() {
        return [
            { tag: "not connected", status: "idle", m: "", mirror: false, stop: false, take: "" },
            { tag: "connected, idle", status: "connected wifi", m: "", mirror: true, stop: false, take: "" },
            { tag: "waiting", status: "connected wifi", m: "waiting", mirror: false, stop: true, take: "" },
            { tag: "live", status: "connected wifi", m: "live h264 1080x2400", mirror: false, stop: true, take: "" },
            { tag: "paused", status: "connected wifi", m: "paused", mirror: false, stop: true, take: "" },
            { tag: "held", status: "connected wifi", m: "held Office PC", mirror: true, stop: false, take: "Take over" },
            { tag: "taken over", status: "connected wifi", m: "taken_over Office PC", mirror: true, stop: false,
              take: "Take back" },
            { tag: "held, not connected", status: "idle", m: "held Office PC", mirror: false, stop: false, take: "" }
        ]
    }
    function test_buttons_follow_the_state(data) {
        velmora.status = data.status
        velmora.mirrorState = data.m
        const page = makePage()
        const mirrorButton = findChild(page, "mirrorButton")
        const stop = findChild(page, "stopMirrorButton")
        const take = findChild(page, "takeOverButton")
        compare(mirrorButton.visible, data.mirror)
        compare(stop.visible, data.stop)
        compare(take.visible, data.take !== "")
        if (data.take !== "") {
            compare(take.text, data.take)
            mouseClick(take)
            compare(callsNamed("startMirror"), [{ name: "startMirror", takeOver: true }])
        }
        if (data.mirror) {
            velmora.calls = []
            mouseClick(mirrorButton)
            compare(callsNamed("startMirror"), [{ name: "startMirror", takeOver: false }])
        }
        if (data.stop) {
            mouseClick(stop)
            compare(callsNamed("stopMirror").length, 1)
        }
    }

    function test_notes() {
        velmora.status = "idle"
        velmora.mirrorState = "stopped consent_denied"
        velmora.controlState = "accessibility_off"
        const page = makePage()
        compare(findChild(page, "mirrorNote").text, "The phone didn't allow screen sharing.")
        compare(findChild(page, "controlNote").text,
                "To control the phone, turn on Velmora's accessibility service on it.")
        velmora.controlState = "available"
        verify(!findChild(page, "controlNote").visible)
    }

    function test_video_choices_write_the_section() {
        velmora.settings = { mirroring: { profile: 2, maxFps: 60, bitrate: 8 } }
        const page = makePage()
        const fps = findChild(page, "mirrorFps")
        compare(fps.currentText, "60 fps")
        compare(findChild(page, "mirrorProfile").currentText, "Balanced")
        fps.activated(4)
        compare(callsNamed("setSettings"), [{ name: "setSettings", section: "mirroring",
                                               value: { profile: 2, maxFps: 120, bitrate: 8 } }])
    }

    function test_shortcut_rows_show_the_bindings() {
        velmora.settings = { shortcuts: { bindings: [
            { action: 2, key: 72, modifiers: 2 },
            { action: 1, key: 1, modifiers: 0 },
            { action: 2, key: 3, modifiers: 4 }
        ] } }
        const page = makePage()
        compare(findChild(page, "shortcutHomeKeys").text, "2+72  4+3")
        compare(findChild(page, "shortcutBackKeys").text, "0+1")
        compare(findChild(page, "shortcutPowerKeys").text, "—")
        page.record(7)
        compare(findChild(page, "shortcutPowerKeys").text, "Press keys…")
        compare(findChild(page, "shortcutPowerChange").text, "Cancel")
        compare(findChild(page, "shortcutHomeChange").text, "Change…")
        compare(findChild(page, "shortcutHomeChange").Accessible.name, "Change the shortcut for Home")
        mouseClick(findChild(page, "shortcutPowerChange"))
        compare(page.recording, 0)
        compare(findChild(page, "shortcutPowerKeys").text, "—")
    }

    // Each step is a key press given to the page while it records the Home shortcut; the library's
    // answer to setShortcut is "accepted".
    function test_recording_keys_data() {
        const refusal = "That one is typing or editing on the phone: use Ctrl, Alt or a named key."
        return [
            { tag: "Ctrl alone waits, then Ctrl+H records",
              keys: [[Qt.Key_Control, Qt.ControlModifier], [Qt.Key_H, Qt.ControlModifier]], accepted: true,
              sent: [[Qt.Key_H, Qt.ControlModifier]], recording: 0, refused: "" },
            { tag: "a key the library refuses keeps recording", keys: [[Qt.Key_A, Qt.NoModifier]], accepted: false,
              sent: [[Qt.Key_A, Qt.NoModifier]], recording: 2, refused: refusal },
            { tag: "plain Escape cancels", keys: [[Qt.Key_Escape, Qt.NoModifier]], accepted: true, sent: [],
              recording: 0, refused: "" },
            { tag: "Shift+Escape is a shortcut", keys: [[Qt.Key_Escape, Qt.ShiftModifier]], accepted: true,
              sent: [[Qt.Key_Escape, Qt.ShiftModifier]], recording: 0, refused: "" },
            { tag: "modifiers alone wait",
              keys: [[Qt.Key_Shift, Qt.ShiftModifier], [Qt.Key_Alt, Qt.AltModifier], [Qt.Key_Meta, Qt.MetaModifier]],
              accepted: true, sent: [], recording: 2, refused: "" }
        ]
    }
    function test_recording_keys(data) {
        velmora.shortcutAccepted = data.accepted
        const page = makePage()
        mouseClick(findChild(page, "shortcutHomeChange"))
        compare(page.recording, 2)
        verify(findChild(page, "keyCapture").activeFocus)
        for (const k of data.keys)
            keyPress(k[0], k[1])
        compare(callsNamed("setShortcut").map(c => [c.key, c.modifiers]), data.sent)
        for (const c of callsNamed("setShortcut"))
            compare(c.action, 2)
        compare(page.recording, data.recording)
        compare(page.refused, data.refused)
        compare(findChild(page, "shortcutRefused").visible, data.refused !== "")
    }

    function test_keys_without_recording_do_nothing() {
        const page = makePage()
        findChild(page, "keyCapture").forceActiveFocus()
        keyClick(Qt.Key_H, Qt.ControlModifier)
        compare(callsNamed("setShortcut"), [])
    }

    function test_restore_defaults_ends_recording() {
        velmora.shortcutAccepted = false
        const page = makePage()
        page.record(3)
        keyClick(Qt.Key_B)
        compare(page.recording, 3)
        mouseClick(findChild(page, "restoreShortcuts"))
        compare(page.recording, 0)
        compare(callsNamed("restoreDefaultShortcuts").length, 1)
        // A new recording starts without the old refusal.
        page.record(1)
        compare(page.refused, "")
    }

    // Recording by keyboard alone: Tab to a row's button, Space starts, the chord records, and the
    // focus comes back to the button so that Tab goes on to the next row.
    function test_recording_with_the_keyboard() {
        velmora.status = "connected wifi"
        const page = makePage()
        const home = findChild(page, "shortcutHomeChange")
        findChild(page, "shortcutBackChange").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Tab)
        verify(home.activeFocus)
        keyClick(Qt.Key_Space)
        compare(page.recording, 2)
        keyPress(Qt.Key_Control, Qt.ControlModifier)
        keyClick(Qt.Key_H, Qt.ControlModifier)
        keyRelease(Qt.Key_Control, Qt.NoModifier)
        compare(callsNamed("setShortcut").map(c => [c.action, c.key, c.modifiers]), [[2, Qt.Key_H, Qt.ControlModifier]])
        compare(page.recording, 0)
        verify(home.activeFocus)
        keyClick(Qt.Key_Tab)
        verify(findChild(page, "shortcutRecentsChange").activeFocus)
        // Escape ends a recording the same way.
        keyClick(Qt.Key_Space)
        compare(page.recording, 3)
        keyClick(Qt.Key_Escape)
        compare(page.recording, 0)
        verify(findChild(page, "shortcutRecentsChange").activeFocus)
    }

    function test_every_control_is_reached_with_tab() {
        velmora.status = "connected wifi"
        const page = makePage()
        const names = ["mirrorButton", "mirrorInTray", "mirrorProfile", "mirrorFps", "shortcutBackChange",
                       "shortcutPowerChange", "restoreShortcuts"]
        const reached = {}
        findChild(page, "mirrorButton").forceActiveFocus(Qt.TabFocusReason)
        for (let i = 0; i < 30; ++i) {
            for (const name of names) {
                if (findChild(page, name).activeFocus)
                    reached[name] = true
            }
            keyClick(Qt.Key_Tab)
        }
        compare(Object.keys(reached).sort(), names.slice().sort())
    }

    // Keys typed by the test go to the focused window.
    function activate(w) {
        w.requestActivate()
        tryVerify(() => w.active)
        waitForRendering(w.contentItem)
    }

    Component {
        id: framedPage
        Pane {
            id: frame
            property bool dark: false
            width: stage.width
            height: 1100
            padding: 0
            palette.window: dark ? "#2a2e32" : "#efefef"
            palette.windowText: dark ? "#fcfcfc" : "#232629"
            palette.base: dark ? "#1b1e20" : "#ffffff"
            palette.text: dark ? "#fcfcfc" : "#232629"
            palette.button: dark ? "#31363b" : "#fcfcfc"
            palette.buttonText: dark ? "#fcfcfc" : "#232629"
            palette.highlight: "#3daee9"
            palette.highlightedText: "#ffffff"
            palette.mid: dark ? "#25282b" : "#a0a0a0"
            palette.light: dark ? "#40454a" : "#ffffff"
            palette.dark: dark ? "#181a1c" : "#6a6a6a"
            MirroringPage {
                anchors.fill: parent
            }
        }
    }

    // Pictures of the page for people to look at, kept in the test's working folder: the phone
    // refusing screen sharing and control while a shortcut the library refused is being recorded.
    function test_pictures_data() {
        return [
            { tag: "refused-light", dark: false, status: "connected wifi", m: "stopped consent_denied" },
            { tag: "refused-dark", dark: true, status: "connected wifi", m: "stopped consent_denied" },
            { tag: "held-light", dark: false, status: "connected wifi", m: "held Office PC" },
            { tag: "not-connected-dark", dark: true, status: "idle", m: "" }
        ]
    }
    function test_pictures(data) {
        velmora.status = data.status
        velmora.mirrorState = data.m
        velmora.controlState = "accessibility_off"
        velmora.phoneNames = ["Pixel 8"]
        velmora.shortcutAccepted = false
        velmora.settings = { mirroring: { profile: 1, maxFps: 0 }, desktop: { showMirrorInTray: true },
                             shortcuts: { bindings: [{ action: 1, key: 5, modifiers: 0 }, { action: 2, key: 72, modifiers: 2 }] } }
        const frame = createTemporaryObject(framedPage, stage, { dark: data.dark })
        const page = findChild(frame, "mirroringPage")
        page.record(3)
        keyClick(Qt.Key_B)
        waitForRendering(frame)
        grabImage(frame).save("mirroring-" + data.tag + ".png")
    }

    function test_window_picture() {
        velmora.controlState = "restricted_settings"
        const w = makeWindow()
        velmora.mirrorState = "waiting"
        waitForRendering(w.contentItem)
        grabImage(w.contentItem).save("mirror-window-waiting.png")
    }

    function makeWindow() {
        const w = createTemporaryObject(windowComponent, null)
        verify(w !== null)
        return w
    }

    function test_window_follows_the_state() {
        velmora.phoneNames = ["Pixel"]
        const w = makeWindow()
        compare(w.title, "Pixel")
        verify(!w.visible)
        // The video output (and the media framework behind it) is made when the window first shows.
        compare(findChild(w.contentItem, "mirrorVideo"), null)
        velmora.mirrorState = "waiting"
        verify(w.visible)
        verify(findChild(w.contentItem, "mirrorVideo") !== null)
        verify(velmora.videoSink !== null)
        velmora.mirrorState = "stopped user_on_phone"
        verify(!w.visible)
        velmora.mirrorState = "live h264 1080x2400"
        verify(w.visible)
        velmora.mirrorState = "paused"
        verify(w.visible)
        velmora.mirrorState = "idle"
        verify(!w.visible)
    }

    // The size the window takes for the states given, one after another: the picture's shape (w x h)
    // within 85% of the screen's available area, the toolbar included; "kept" when the size the
    // person gave it (300 x 500, set after the first state) stays.
    function test_window_size_data() {
        return [
            { tag: "opened by a live stream", states: ["live h264 1080x2400"], picture: [1080, 2400] },
            { tag: "opened while the phone asks for consent, shaped by the first picture",
              states: ["waiting", "live h264 1080x2400"], picture: [1080, 2400] },
            { tag: "a small phone keeps its own size", states: ["live h265 200x400"], picture: [200, 400],
              exact: true },
            { tag: "a wide picture is held by the screen's width", states: ["live h264 2400x1080"],
              picture: [2400, 1080] },
            { tag: "a later picture keeps the size the person gave",
              states: ["live h264 1080x2400", "live h264 2400x1080"], kept: true },
            { tag: "a new run is shaped again",
              states: ["live h264 1080x2400", "idle", "waiting", "live h264 2400x1080"], picture: [2400, 1080] },
        ]
    }
    function test_window_size(row) {
        const w = makeWindow()
        const toolbar = w.footer.height
        for (let i = 0; i < row.states.length; ++i) {
            velmora.mirrorState = row.states[i]
            if (i === 0 && row.kept) {
                w.width = 300
                w.height = 500
            }
        }
        verify(w.visible)
        if (row.kept) {
            compare(w.width, 300)
            compare(w.height, 500)
            return
        }
        const screenWidth = w.screen.desktopAvailableWidth, screenHeight = w.screen.desktopAvailableHeight
        verify(w.height <= Math.round(screenHeight * 0.85), w.height + " of " + screenHeight)
        verify(w.width <= Math.round(screenWidth * 0.85), w.width + " of " + screenWidth)
        // The picture's shape, to the pixel's rounding.
        const shown = w.height - toolbar
        verify(Math.abs(w.width - shown * row.picture[0] / row.picture[1]) <= 1, w.width + " x " + shown)
        if (row.exact) {
            compare(shown, row.picture[1])
            compare(w.width, row.picture[0])
        }
    }

    function test_closing_stops_mirroring() {
        const w = makeWindow()
        velmora.mirrorState = "waiting"
        verify(w.visible)
        w.close()
        compare(callsNamed("stopMirror").length, 1)
    }

    function test_buttons_send_actions() {
        const w = makeWindow()
        velmora.mirrorState = "live h264 1080x2400"
        waitForRendering(w.contentItem)
        mouseClick(findChild(w.footer, "backButton"))
        mouseClick(findChild(w.footer, "homeButton"))
        mouseClick(findChild(w.footer, "recentsButton"))
        compare(callsNamed("action").map(c => c.action), [1, 2, 3])
        // A click on a button leaves the keyboard with the phone: Space is then a key for the phone,
        // not another press of the button.
        activate(w)
        keyClick(Qt.Key_Space)
        compare(callsNamed("action").length, 3)
        compare(callsNamed("keyPressed").map(c => [c.key, c.down]), [[Qt.Key_Space, true], [Qt.Key_Space, false]])
        verify(findChild(w.contentItem, "phoneScreen").activeFocus)
    }

    function test_pointer_and_keys() {
        velmora.controlState = "available"
        const w = makeWindow()
        velmora.mirrorState = "live h264 1080x2400"
        activate(w)
        const area = findChild(w.contentItem, "controlArea")
        const views = velmora.controlViews
        verify(views.length > 0)
        compare(views[views.length - 1].width, area.width)
        compare(views[views.length - 1].height, area.height)
        velmora.calls = []
        mousePress(area, 10, 20, Qt.LeftButton)
        mouseMove(area, 15, 30, -1, Qt.LeftButton)
        mouseRelease(area, 15, 30, Qt.LeftButton)
        mouseClick(area, 5, 6, Qt.RightButton)
        mouseClick(area, 7, 8, Qt.MiddleButton)
        compare(callsNamed("pointer").map(c => [c.action, c.x, c.y, c.button]),
                [[1, 10, 20, 1], [2, 15, 30, 1], [3, 15, 30, 1], [1, 5, 6, 2], [3, 5, 6, 2], [1, 7, 8, 3], [3, 7, 8, 3]])
        verify(findChild(w.contentItem, "phoneScreen").activeFocus)
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_Tab)
        compare(callsNamed("keyPressed").map(c => [c.key, c.text, c.down]),
                [[Qt.Key_A, "a", true], [Qt.Key_A, "a", false], [Qt.Key_Tab, "\t", true], [Qt.Key_Tab, "\t", false]])
        // Tab went to the phone, not to the toolbar.
        verify(findChild(w.contentItem, "phoneScreen").activeFocus)
    }

    // A click before the phone said whether it can be controlled does nothing on the phone, and the
    // window says why; a phone that cannot be controlled says why without a click.
    function test_click_before_control_is_known_data() {
        return [
            { tag: "not known yet", control: "unknown", hint: "The phone hasn't said yet" },
            { tag: "not known, empty word", control: "", hint: "The phone hasn't said yet" },
            { tag: "accessibility off", control: "accessibility_off", hint: "To control the phone, turn on" },
        ]
    }
    function test_click_before_control_is_known(row) {
        velmora.controlState = row.control
        const w = makeWindow()
        velmora.mirrorState = "live h264 1080x2400"
        activate(w)
        const note = findChild(w.contentItem, "mirrorControlNote")
        compare(note.visible, row.control === "accessibility_off")
        mouseClick(findChild(w.contentItem, "noControlArea"), 20, 30)
        compare(callsNamed("pointer"), [])
        verify(note.visible)
        verify(note.text.startsWith(row.hint), note.text)
        verify(findChild(w.contentItem, "phoneScreen").activeFocus)
        // Once the phone can be controlled, the hint goes and clicks reach it.
        velmora.controlState = "available"
        verify(!note.visible)
        mouseClick(findChild(w.contentItem, "controlArea"), 20, 30)
        compare(callsNamed("pointer").length, 2)
    }

    Component {
        id: appShortcut
        Shortcut {
            property int fired: 0
            sequence: "Ctrl+H"
            context: Qt.ApplicationShortcut
            onActivated: ++fired
        }
    }

    function test_keys_go_to_the_phone_before_application_shortcuts() {
        velmora.controlState = "available"
        const shortcut = createTemporaryObject(appShortcut, stage)
        const w = makeWindow()
        velmora.mirrorState = "live h264 1080x2400"
        activate(w)
        keyClick(Qt.Key_H, Qt.ControlModifier)
        compare(shortcut.fired, 0)
        // The Control key itself goes to the phone too.
        compare(callsNamed("keyPressed").map(c => [c.key, c.modifiers, c.down]),
                [[Qt.Key_Control, Qt.ControlModifier, true], [Qt.Key_H, Qt.ControlModifier, true],
                 [Qt.Key_H, Qt.ControlModifier, false], [Qt.Key_Control, Qt.NoModifier, false]])
    }

    function test_recording_goes_before_application_shortcuts() {
        const shortcut = createTemporaryObject(appShortcut, stage)
        const page = makePage()
        activate(stage.Window.window)
        page.record(4)
        keyClick(Qt.Key_H, Qt.ControlModifier)
        compare(shortcut.fired, 0)
        compare(callsNamed("setShortcut").map(c => [c.action, c.key, c.modifiers]), [[4, Qt.Key_H, Qt.ControlModifier]])
    }

    function test_view_size_is_given_again_when_control_becomes_available() {
        const w = makeWindow()
        velmora.mirrorState = "live h264 1080x2400"
        waitForRendering(w.contentItem)
        const area = findChild(w.contentItem, "controlArea")
        velmora.controlViews = []
        velmora.controlState = "accessibility_off"
        compare(velmora.controlViews, [])
        velmora.controlState = "available"
        compare(velmora.controlViews, [{ width: area.width, height: area.height }])
    }

    function test_wheel_data() {
        return [
            { tag: "wheel notch down", pixel: Qt.point(0, 0), angle: Qt.point(0, -120), dx: 0, dy: -1, precise: false },
            { tag: "wheel notch sideways", pixel: Qt.point(0, 0), angle: Qt.point(120, 0), dx: 1, dy: 0, precise: false },
            { tag: "touchpad", pixel: Qt.point(3, -17), angle: Qt.point(0, -120), dx: 3, dy: -17, precise: true }
        ]
    }
    function test_wheel(data) {
        const w = makeWindow()
        w.scrollAt(40, 50, data.pixel, data.angle)
        compare(callsNamed("scroll"), [{ name: "scroll", x: 40, y: 50, dx: data.dx, dy: data.dy, precise: data.precise }])
    }

    function test_wheel_event_is_one_step_a_notch() {
        velmora.controlState = "available"
        const w = makeWindow()
        velmora.mirrorState = "live h264 1080x2400"
        waitForRendering(w.contentItem)
        mouseWheel(findChild(w.contentItem, "controlArea"), 30, 40, 0, -120)
        compare(callsNamed("scroll"), [{ name: "scroll", x: 30, y: 40, dx: 0, dy: -1, precise: false }])
    }

    function test_without_control_clicks_do_nothing_but_keys_pass() {
        velmora.controlState = "accessibility_off"
        const w = makeWindow()
        velmora.mirrorState = "live h264 1080x2400"
        waitForRendering(w.contentItem)
        const note = findChild(w.contentItem, "mirrorControlNote")
        verify(note.visible)
        compare(note.text, "To control the phone, turn on Velmora's accessibility service on it.")
        activate(w)
        mouseClick(findChild(w.contentItem, "controlArea"), 10, 10)
        compare(callsNamed("pointer"), [])
        findChild(w.contentItem, "phoneScreen").forceActiveFocus()
        keyClick(Qt.Key_B)
        compare(callsNamed("keyPressed").length, 2)
    }
}
}
