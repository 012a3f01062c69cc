import QtQuick
import QtQuick.Controls
import QtTest
import Velmora

// The camera, microphone, diagnostics and settings pages over the fake client object: what they show
// for the library's panels, and the calls they make.
Item {
    id: stage
    width: 640
    height: 900

    Component {
        id: cameraComponent
        CameraPage { width: 640; height: 900 }
    }
    Component {
        id: microphoneComponent
        MicrophonePage { width: 640; height: 900 }
    }
    Component {
        id: diagnosticsComponent
        DiagnosticsPage { width: 640; height: 900 }
    }
    Component {
        id: settingsComponent
        SettingsPage { width: 640; height: 900 }
    }
    Component {
        id: pasteTarget
        TextEdit {}
    }

    // A back lens with three stops and a torch, and a front lens with a single stop.
    readonly property var lenses: [
        { id: "0", facing: "back", minZoom: 1, maxZoom: 10, stops: [1, 2, 5], torch: true },
        { id: "1", facing: "front", minZoom: 1, maxZoom: 1, stops: [1], torch: false }
    ]

    TestCase {
        name: "DevicePages"
        when: windowShown

        function init() {
            failOnWarning(/Error:|Unable to assign|Binding loop/)
            velmora.reset()
            velmora.resetDevices()
            autostart.enabled = false
            about.shown = 0
        }

        function make(component) {
            const page = createTemporaryObject(component, stage)
            verify(page !== null)
            return page
        }
        function calls(name) {
            return velmora.calls.filter(call => call.name === name)
        }
        function livePanel(controls) {
            return { live: true, width: 320, height: 180, lenses: stage.lenses, controls: controls }
        }

        function test_setup_commands_show_only_without_the_device() {
            const page = make(cameraComponent)
            const area = findChild(page, "setupCommands")
            const copy = findChild(page, "copySetupCommands")
            verify(!area.visible)
            verify(!copy.visible)
            velmora.webcamState = "no_device"
            verify(area.visible)
            compare(area.text,
                    "sudo apt install v4l2loopback-dkms\n" +
                    "echo 'options v4l2loopback devices=1 video_nr=10 card_label=\"Velmora Camera\" exclusive_caps=1' | sudo tee /etc/modprobe.d/velmora-camera.conf\n" +
                    "echo v4l2loopback | sudo tee /etc/modules-load.d/velmora-camera.conf\n" +
                    "sudo modprobe v4l2loopback")
            compare(findChild(page, "webcamStatus").text,
                    "Set up Velmora Camera once, in a terminal, to use your phone as a webcam:")
            mouseClick(copy)
            compare(area.selectedText, "")
            const target = createTemporaryObject(pasteTarget, stage)
            target.paste()
            compare(target.text, area.text)
        }

        function test_preview_geometry_data() {
            return [
                { tag: "no shown: upright", panel: { width: 320, height: 180 }, aspect: 320 / 180, rotation: 0, mirrored: false },
                { tag: "sideways", panel: { width: 320, height: 180, shown: { rotation: 90 } }, aspect: 180 / 320, rotation: 90, mirrored: false },
                { tag: "upside down, mirrored", panel: { width: 320, height: 180, shown: { rotation: 180, mirrored: true } }, aspect: 320 / 180, rotation: 180, mirrored: true },
                { tag: "no size", panel: { shown: { rotation: 270 } }, aspect: 9 / 16, rotation: 270, mirrored: false }
            ]
        }
        function test_preview_geometry(data) {
            velmora.status = "connected Pixel"
            velmora.cameraPanel = data.panel
            const page = make(cameraComponent)
            page.previewWanted = true
            const box = findChild(page, "cameraPreviewBox")
            const picture = findChild(page, "cameraPicture")
            const video = findChild(page, "cameraVideo")
            verify(box.visible)
            compare(box.width, 520)
            fuzzyCompare(box.height, Math.min(520 / data.aspect, 420), 0.01)
            fuzzyCompare(picture.width / picture.height, data.aspect, 0.01)
            verify(picture.width <= box.width + 0.01 && picture.height <= box.height + 0.01)
            compare(video.rotation, data.rotation)
            const sideways = data.rotation % 180 !== 0
            fuzzyCompare(video.width, sideways ? picture.height : picture.width, 0.01)
            compare(picture.transform[0].xScale, data.mirrored ? -1 : 1)
            verify(velmora.cameraPreviewSink !== null)
        }

        function test_preview_runs_only_while_wanted_and_shown() {
            velmora.status = "connected Pixel"
            const page = make(cameraComponent)
            const toggle = findChild(page, "cameraPreviewSwitch")
            verify(toggle.enabled)
            compare(calls("cameraPreview").length, 0)
            mouseClick(toggle)
            verify(page.previewWanted)
            page.visible = false
            page.visible = true
            toggle.toggle()
            toggle.toggled()
            compare(calls("cameraPreview").map(c => c.value), [true, false, true, false])
            velmora.status = "idle"
            verify(!toggle.enabled)
        }

        function test_preview_ends_with_the_page() {
            velmora.status = "connected Pixel"
            const page = make(cameraComponent)
            page.previewWanted = true
            page.destroy()
            wait(0)
            const asked = calls("cameraPreview").map(c => c.value)
            compare(asked[0], true)
            compare(asked.indexOf(true, 1), -1)
            compare(asked[asked.length - 1], false)
        }

        function test_controls_follow_the_lens_data() {
            return [
                { tag: "back lens, zoom 2", controls: { lensID: "0", zoom: 2, torch: true }, facing: 1, lensRow: true, zoomRow: true, torch: true, checkedStop: 1, zoomText: "2×" },
                { tag: "front lens: one stop, no zoom", controls: { lensID: "1" }, facing: 2, lensRow: false, zoomRow: false, torch: false, checkedStop: -1, zoomText: "1×" },
                { tag: "unknown lens", controls: { lensID: "9", zoom: 1.26 }, facing: 2, lensRow: false, zoomRow: false, torch: false, checkedStop: -1, zoomText: "1.3×" },
                { tag: "near a stop", controls: { lensID: "0", zoom: 4.96 }, facing: 1, lensRow: true, zoomRow: true, torch: true, checkedStop: 2, zoomText: "5×" }
            ]
        }
        function test_controls_follow_the_lens(data) {
            velmora.cameraPanel = livePanel(data.controls)
            const page = make(cameraComponent)
            compare(findChild(page, "webcamBack").checked, data.facing === 1)
            compare(findChild(page, "webcamFront").checked, data.facing === 2)
            compare(findChild(page, "lensRow").visible, data.lensRow)
            compare(findChild(page, "zoomRow").visible, data.zoomRow)
            compare(findChild(page, "cameraTorch").visible, data.torch)
            compare(page.zoomText(page.zoom), data.zoomText)
            if (data.lensRow) {
                for (let i = 0; i < 3; ++i)
                    compare(findChild(page, "lensStop" + i).checked, i === data.checkedStop)
                compare(findChild(page, "lensStop2").text, "5×")
            }
        }

        // While the preview has no picture, it says why: each stop of the phone's camera in its own
        // words, and that the camera is starting otherwise.
        function test_preview_says_why_there_is_no_picture_data() {
            return [
                { tag: "starting", camera: "starting", text: "Starting your phone's camera…" },
                { tag: "idle", camera: "idle", text: "Starting your phone's camera…" },
                { tag: "waiting", camera: "waiting", text: "Tap Allow on your phone to use its camera." },
                { tag: "held", camera: "held Laptop", text: "Laptop is using the phone's camera." },
                { tag: "taken over", camera: "taken_over Laptop", text: "Taken over by Laptop." },
                { tag: "in use", camera: "stopped camera_in_use", text: "Another app on the phone is using its camera." },
                { tag: "permission", camera: "stopped permission_denied",
                  text: "Velmora can't use the phone's camera: allow it in the phone's settings." },
                { tag: "stopped on the phone", camera: "stopped stopped_on_phone", text: "The camera was stopped on the phone." },
                { tag: "camera error", camera: "stopped camera_error", text: "The phone's camera failed." },
                { tag: "unavailable", camera: "stopped unavailable", text: "The phone can't provide its camera." },
                { tag: "session lost", camera: "stopped session_lost", text: "The camera stopped." },
                { tag: "timed out", camera: "stopped timed_out", text: "The camera stopped." },
                { tag: "live, before the panel says so", camera: "live h264 1280x720 back", text: "" },
            ]
        }
        function test_preview_says_why_there_is_no_picture(data) {
            velmora.status = "connected Pixel"
            velmora.cameraState = data.camera
            velmora.cameraPanel = { live: false }
            const page = make(cameraComponent)
            page.previewWanted = true
            const note = findChild(page, "cameraPreviewNote")
            compare(note.visible, data.text !== "")
            compare(note.text, data.text)
        }

        // The chosen camera and lens stop stand out as highlighted buttons, not as pressed-down ones
        // that read as disabled.
        function test_chosen_buttons_are_highlighted() {
            velmora.cameraPanel = livePanel({ lensID: "0", zoom: 2 })
            const page = make(cameraComponent)
            compare([findChild(page, "webcamBack").highlighted, findChild(page, "webcamFront").highlighted], [true, false])
            compare([0, 1, 2].map(i => findChild(page, "lensStop" + i).highlighted), [false, true, false])
            velmora.cameraPanel = livePanel({ lensID: "1" })
            compare([findChild(page, "webcamBack").highlighted, findChild(page, "webcamFront").highlighted], [false, true])
        }

        function test_not_live_hides_the_live_controls() {
            velmora.cameraPanel = { live: false, lenses: stage.lenses, controls: { lensID: "0", focus: { x: 0.5, y: 0.5 } } }
            const page = make(cameraComponent)
            for (const name of ["lensRow", "zoomRow", "cameraTorch", "cameraStabilization", "cameraAutoFocus", "cameraFocusArea"])
                verify(!findChild(page, name).visible, name)
            verify(findChild(page, "cameraRotate").visible)
        }

        function test_camera_controls_call_the_client() {
            velmora.status = "connected Pixel"
            velmora.cameraPanel = livePanel({ lensID: "0", zoom: 1, focus: { x: 0.5, y: 0.5 } })
            const page = make(cameraComponent)
            mouseClick(findChild(page, "lensStop1"))
            compare(calls("cameraSelect"), [{ name: "cameraSelect", lens: "0", value: 2 }])
            mouseClick(findChild(page, "webcamFront"))
            compare(calls("setWebcamFacing")[0].value, 2)
            mouseClick(findChild(page, "cameraTorch"))
            compare(calls("cameraTorch")[0].value, true)
            mouseClick(findChild(page, "cameraStabilization"))
            compare(calls("cameraStabilization")[0].value, true)
            mouseClick(findChild(page, "cameraAutoFocus"))
            compare(calls("cameraAutoFocus").length, 1)
            mouseClick(findChild(page, "cameraRotate"))
            compare(calls("cameraRotate").length, 1)
            mouseClick(findChild(page, "cameraMirror"))
            compare(calls("cameraMirror")[0].value, true)
            const slider = findChild(page, "cameraZoom")
            slider.forceActiveFocus()
            keyClick(Qt.Key_Right)
            verify(calls("cameraZoom").length === 1 && calls("cameraZoom")[0].value > 1)
        }

        function test_click_on_the_preview_focuses_there_data() {
            return [{ tag: "as the phone sends it", mirrored: false }, { tag: "mirrored", mirrored: true }]
        }

        // The point sent is where the click lands on screen, mirrored preview or not (the library
        // maps it back through the orientation shown).
        function test_click_on_the_preview_focuses_there(data) {
            velmora.status = "connected Pixel"
            const panel = livePanel({ lensID: "0", zoom: 1 })
            panel.shown = { rotation: 0, mirrored: data.mirrored }
            velmora.cameraPanel = panel
            const page = make(cameraComponent)
            page.previewWanted = true
            const area = findChild(page, "cameraFocusArea")
            verify(area.visible)
            // The page's column places the preview when it is next drawn.
            waitForRendering(page)
            const picture = findChild(page, "cameraPicture")
            const a = picture.mapToItem(page, 0, 0)
            const b = picture.mapToItem(page, picture.width, picture.height)
            compare(a.x > b.x, data.mirrored)
            const left = Math.min(a.x, b.x)
            mouseClick(page, left + Math.abs(b.x - a.x) / 4, (a.y + b.y) / 2)
            const focus = calls("cameraFocus")[0]
            fuzzyCompare(focus.x, 0.25, 0.01)
            fuzzyCompare(focus.y, 0.5, 0.01)
        }

        function test_camera_orientation_shows_on_the_rotate_button() {
            velmora.cameraPanel = { orientation: { rotation: 270, mirrored: true } }
            const page = make(cameraComponent)
            compare(findChild(page, "cameraRotate").text, "270°")
            verify(findChild(page, "cameraMirror").checked)
            velmora.cameraPanel = {}
            compare(findChild(page, "cameraRotate").text, "0°")
            verify(!findChild(page, "cameraMirror").checked)
        }

        function test_take_over_buttons_data() {
            return [
                { tag: "camera held", page: cameraComponent, state: "cameraState", value: "held Laptop", button: "webcamTakeOver", text: "Take over", call: "takeOverWebcam" },
                { tag: "camera taken over", page: cameraComponent, state: "cameraState", value: "taken_over Laptop", button: "webcamTakeOver", text: "Take back", call: "takeOverWebcam" },
                { tag: "camera live", page: cameraComponent, state: "cameraState", value: "live", button: "webcamTakeOver", text: "", call: "" },
                { tag: "microphone held", page: microphoneComponent, state: "micState", value: "held Laptop", button: "micTakeOver", text: "Use the phone's microphone here", call: "takeOverMicrophone" },
                { tag: "microphone taken over", page: microphoneComponent, state: "micState", value: "taken_over Laptop", button: "micTakeOver", text: "Take the microphone back", call: "takeOverMicrophone" },
                { tag: "microphone waiting", page: microphoneComponent, state: "micState", value: "waiting", button: "micTakeOver", text: "", call: "" }
            ]
        }
        function test_take_over_buttons(data) {
            velmora[data.state] = data.value
            const page = make(data.page)
            const button = findChild(page, data.button)
            compare(button.visible, data.text !== "")
            if (data.text === "")
                return
            compare(button.text, data.text)
            mouseClick(button)
            compare(calls(data.call).length, 1)
        }

        function test_level_bar_data() {
            return [
                { tag: "-60 dB", level: 0.001, value: 0 },
                { tag: "0 dB", level: 1.0, value: 1 },
                { tag: "-20 dB", level: 0.1, value: 2 / 3 },
                { tag: "silence", level: 0, value: 0 },
                { tag: "below -60 dB", level: 0.0001, value: 0 },
                { tag: "no level", level: undefined, value: 0 }
            ]
        }
        function test_level_bar(data) {
            velmora.micPanel = { live: true, level: data.level }
            const page = make(microphoneComponent)
            const bar = findChild(page, "micLevel")
            verify(bar.visible)
            fuzzyCompare(bar.value, data.value, 0.001)
            compare(bar.Accessible.name, "Microphone level")
            const label = findChild(page, "micLevelLabel")
            verify(label.visible)
            compare(label.text, "Level")
        }

        function test_level_is_polled_only_while_shown_and_live() {
            velmora.micPanel = { live: true, level: 0.5 }
            const page = make(microphoneComponent)
            const poll = findChild(page, "micPoll")
            verify(poll.running)
            tryVerify(() => calls("refreshMicPanel").length >= 2, 5000)
            page.visible = false
            verify(!poll.running)
            page.visible = true
            velmora.micPanel = { live: false }
            verify(!poll.running)
            verify(!findChild(page, "micLevel").visible)
        }

        function test_input_chooser() {
            velmora.settings = { microphone: { keepInSync: true, settings: { muted: true, inputID: "b" } } }
            velmora.micPanel = { live: true, inputs: [{ id: "a", name: "Bottom" }], settings: { inputID: "b" } }
            const page = make(microphoneComponent)
            const row = findChild(page, "micInput")
            verify(!row.visible)
            velmora.micPanel = { live: true, inputs: [{ id: "a", name: "Bottom" }, { id: "b", name: "Top" }, { id: "c", name: "Back" }],
                                 settings: { inputID: "b" } }
            verify(row.visible)
            const box = findChild(page, "micInputBox")
            compare(box.currentIndex, 1)
            compare(box.currentText, "Top")
            box.activated(2)
            compare(calls("setSettings"), [{ name: "setSettings", section: "microphone",
                                             value: { keepInSync: true, settings: { muted: true, inputID: "c" } } }])
            velmora.micPanel = { live: true, inputs: [{ id: "a", name: "Bottom" }, { id: "b", name: "Top" }], settings: { inputID: "z" } }
            compare(box.currentIndex, 0)
        }

        function test_microphone_switches() {
            velmora.settings = { microphone: { keepInSync: false, settings: { muted: true, voiceIsolation: false } } }
            const page = make(microphoneComponent)
            verify(findChild(page, "micMute").checked)
            verify(!findChild(page, "micVoiceIsolation").checked)
            mouseClick(findChild(page, "micKeepInSync"))
            compare(calls("setSettings")[0].value, { keepInSync: true, settings: { muted: true, voiceIsolation: false } })
        }

        function test_diagnostics_data() {
            return [
                { tag: "nothing", diagnostics: {}, reconnects: "0", rows: 0 },
                { tag: "events", diagnostics: { reconnects: 3, events: [{ at: 1700000000000, text: "<b>Connected</b>" }, { at: 1699999990000, text: "Lost" }] },
                  reconnects: "3", rows: 2 }
            ]
        }
        function test_diagnostics(data) {
            velmora.diagnostics = data.diagnostics
            const page = make(diagnosticsComponent)
            compare(findChild(page, "reconnects").text, data.reconnects)
            compare(findChild(page, "noEvents").visible, data.rows === 0)
            compare(findChild(page, "diagnosticEvents").count, data.rows)
            if (data.rows > 0) {
                const first = findChild(page, "diagnosticEvents").itemAt(0)
                compare(first.children[1].text, "<b>Connected</b>")
                compare(first.children[1].textFormat, Text.PlainText)
                compare(first.children[0].text, Qt.formatTime(new Date(1700000000000), Locale.ShortFormat))
            }
        }

        function test_settings_autostart_and_about() {
            autostart.enabled = true
            const page = make(settingsComponent)
            const box = findChild(page, "autostartBox")
            verify(box.checked)
            mouseClick(box)
            verify(!autostart.enabled)
            mouseClick(findChild(page, "aboutQt"))
            compare(about.shown, 1)
        }

        function test_settings_unpair() {
            const page = make(settingsComponent)
            const unpair = findChild(page, "unpairPhone")
            verify(!unpair.visible)
            velmora.phoneNames = ["Pixel", "Tablet"]
            verify(unpair.visible)
            compare(findChild(page, "pairedPhones").text, "Pixel, Tablet")
            compare(unpair.Accessible.name, "Unpair Pixel, Tablet")
            const forgets = createTemporaryObject(spyComponent, stage, { target: page, signalName: "forget" })
            mouseClick(unpair)
            compare(forgets.count, 1)
        }

        function test_keyboard_reaches_every_control_data() {
            return [
                { tag: "settings", page: settingsComponent, order: ["autostartBox", "unpairPhone", "aboutQt"] },
                { tag: "microphone", page: microphoneComponent, order: ["micTakeOver", "micMute", "micVoiceIsolation", "micInputBox", "micKeepInSync"] },
                { tag: "camera", page: cameraComponent, order: ["webcamTakeOver", "setupCommands", "copySetupCommands", "cameraPreviewSwitch", "webcamBack", "webcamFront",
                                                                "lensStop0", "lensStop1", "lensStop2", "cameraZoom", "cameraTorch", "cameraStabilization",
                                                                "cameraAutoFocus", "cameraRotate", "cameraMirror"] }
            ]
        }
        function test_keyboard_reaches_every_control(data) {
            velmora.phoneNames = ["Pixel"]
            velmora.status = "connected Pixel"
            velmora.cameraState = "held Laptop"
            velmora.webcamState = "no_device"
            velmora.cameraPanel = livePanel({ lensID: "0", zoom: 1, focus: { x: 0.5, y: 0.5 } })
            velmora.micState = "held Laptop"
            velmora.micPanel = { live: true, level: 0.5, inputs: [{ id: "a", name: "Bottom" }, { id: "b", name: "Top" }] }
            const page = make(data.page)
            const first = findChild(page, data.order[0])
            first.forceActiveFocus()
            for (let i = 1; i < data.order.length; ++i) {
                keyClick(Qt.Key_Tab)
                verify(findChild(page, data.order[i]).activeFocus, data.order[i])
            }
            // Space works the focused control.
            const last = findChild(page, data.order[data.order.length - 1])
            const before = last.checked
            keyClick(Qt.Key_Space)
            verify(last.checked !== before || velmora.calls.length > 0 || about.shown > 0)
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }
}
