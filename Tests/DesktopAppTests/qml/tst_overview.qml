import QtQuick
import QtQuick.Controls
import QtTest
import Velmora

// The Overview page, its pairing view and the phone-address dialog over the fake client object: what
// they show for each state, the calls their controls make, and that pairing and the status watch
// follow what can be seen.
Item {
    id: stage
    width: 640
    height: 900

TestCase {
    id: test
    name: "Overview"
    when: windowShown

    Component {
        id: pageComponent
        OverviewPage {
            width: stage.width
            height: stage.height
        }
    }
    Component {
        id: mainComponent
        Main {}
    }
    SignalSpy {
        id: openSpy
        signalName: "openSection"
    }

    function init() {
        failOnWarning(/Error:|Unable to assign|Binding loop|ReferenceError|TypeError/)
        velmora.reset()
        qmlTestSetup.setClipboardInBackground(true)
        openSpy.clear()
    }

    function makePage() {
        const page = createTemporaryObject(pageComponent, stage)
        verify(page !== null)
        return page
    }
    function child(page, name) {
        const item = findChild(page, name)
        verify(item !== null, name)
        return item
    }
    function pair(name) {
        velmora.phoneNames = [name]
    }
    function connect(name) {
        pair(name)
        velmora.status = "connected " + name
        velmora.connection = { state: "connected", link: "wifi", android: "15", address: "192.168.1.20" }
    }
    function pairingCalls() {
        return velmora.callNames(["startQRPairing", "cancelPairing"])
    }
    function watchCalls() {
        return velmora.calls.filter(c => c.name === "watchSystemStatus").map(c => c.on)
    }

    // Pairing runs only while the view can be seen as an item.

    function test_pairing_follows_the_view() {
        const page = makePage()
        const view = child(page, "pairingView")
        compare(view.visible, true)
        compare(pairingCalls(), ["startQRPairing"])
        page.visible = false
        compare(pairingCalls(), ["startQRPairing", "cancelPairing"])
        page.visible = true
        compare(pairingCalls(), ["startQRPairing", "cancelPairing", "startQRPairing"])
        // A successful pairing hides the view, and that ends the pairing.
        pair("Pixel 8")
        compare(view.visible, false)
        compare(pairingCalls(), ["startQRPairing", "cancelPairing", "startQRPairing", "cancelPairing"])
        page.destroy()
        tryVerify(() => pairingCalls().length === 5)
        compare(pairingCalls()[4], "cancelPairing")
    }

    function test_paired_page_never_pairs() {
        pair("Pixel 8")
        const page = makePage()
        page.visible = false
        page.visible = true
        compare(pairingCalls(), [])
    }

    function test_pairing_stops_on_another_section_but_not_in_the_tray() {
        const main = createTemporaryObject(mainComponent, null)
        main.visible = true
        compare(pairingCalls(), ["startQRPairing"])
        main.openSection("files")
        compare(pairingCalls(), ["startQRPairing", "cancelPairing"])
        main.openSection("overview")
        compare(pairingCalls(), ["startQRPairing", "cancelPairing", "startQRPairing"])
        main.visible = false
        main.visible = true
        compare(pairingCalls(), ["startQRPairing", "cancelPairing", "startQRPairing"])
    }

    // The QR way.

    function test_qr_way_data() {
        return [
            { tag: "no code yet", qr: "", state: "starting", shown: false, again: false },
            { tag: "code shown", qr: "velmora://pair?k=a b&c=1", state: "qr", shown: true, again: false,
              source: "image://qr/velmora%3A%2F%2Fpair%3Fk%3Da b%26c%3D1",
              note: "The code changes every 2 minutes. Keep both on the same Wi-Fi." },
            { tag: "failed", qr: "", state: "qrFailed timeout", shown: false, again: true,
              note: "Couldn't pair with the phone. Show a new code to try again." },
        ]
    }
    function test_qr_way(row) {
        const page = makePage()
        velmora.pairingQR = row.qr
        velmora.pairingState = row.state
        const square = child(page, "pairingQR")
        compare(square.visible, row.shown)
        if (row.source !== undefined) {
            compare(String(child(page, "pairingQRImage").source), row.source)
            compare(child(page, "pairingQRImage").sourceSize, Qt.size(224, 224))
        }
        if (row.note !== undefined)
            compare(child(page, "pairingQRNote").text, row.note)
        const again = child(page, "newQRButton")
        compare(again.visible, row.again)
        if (row.again) {
            waitForRendering(page)
            mouseClick(again)
            compare(pairingCalls(), ["startQRPairing", "startQRPairing"])
        }
    }

    // The code way.

    function openCodeWay(page) {
        mouseClick(child(page, "pairByCodeButton"))
        const view = child(page, "pairingView")
        compare(view.byCode, true)
        compare(pairingCalls(), ["startQRPairing", "cancelPairing"])
        compare(child(page, "pairingQR").visible, false)
        return view
    }

    function test_code_way_data() {
        return [
            { tag: "address", typed: "192.168.1.20", byEnter: false, sent: "192.168.1.20" },
            { tag: "by Enter", typed: "10.0.0.7:47390", byEnter: true, sent: "10.0.0.7:47390" },
            // The client trims and reports the bad address itself.
            { tag: "only blanks", typed: "   ", byEnter: false, sent: "   " },
        ]
    }
    function test_code_way(row) {
        const page = makePage()
        openCodeWay(page)
        const field = child(page, "pairingAddressField")
        const pairButton = child(page, "pairButton")
        compare(field.visible, true)
        compare(field.placeholderText, "Phone address, e.g. 192.168.1.20")
        compare(pairButton.enabled, false)
        field.text = row.typed
        compare(pairButton.enabled, true)
        if (row.byEnter)
            field.accepted()
        else
            mouseClick(pairButton)
        compare(velmora.calls.filter(c => c.name === "pairWithCode").map(c => c.address), [row.sent])
    }

    function test_enter_in_an_empty_field_does_nothing() {
        const page = makePage()
        openCodeWay(page)
        child(page, "pairingAddressField").accepted()
        compare(velmora.callNames(["pairWithCode"]), [])
    }

    function test_code_is_shown_and_answered_data() {
        return [
            { tag: "small code", code: 42, text: "000 042", match: true },
            { tag: "full code", code: 987654, text: "987 654", match: false },
        ]
    }
    function test_code_is_shown_and_answered(row) {
        const page = makePage()
        openCodeWay(page)
        velmora.pairingState = "code"
        velmora.pairingCode = row.code
        const label = child(page, "pairingCode")
        compare(label.visible, true)
        compare(label.text, row.text)
        compare(label.Accessible.name, "Pairing code " + row.text)
        compare(child(page, "pairingAddressField").visible, false)
        compare(child(page, "pairingCodeNote").text, "Check that the phone shows the same code.")
        waitForRendering(page)
        mouseClick(child(page, row.match ? "codesMatchButton" : "codesDifferButton"))
        compare(velmora.calls.filter(c => c.name === "answerCode").map(c => c.match), [row.match])
    }

    function test_scan_instead_goes_back_to_the_qr_code() {
        const page = makePage()
        const view = openCodeWay(page)
        mouseClick(child(page, "scanInsteadButton"))
        compare(view.byCode, false)
        compare(pairingCalls(), ["startQRPairing", "cancelPairing", "startQRPairing"])
    }

    function test_showing_the_view_again_shows_the_qr_way() {
        const page = makePage()
        const view = openCodeWay(page)
        page.visible = false
        page.visible = true
        compare(view.byCode, false)
    }

    // The status watch: only while the page is seen in a shown window and the phone is connected.

    function test_status_watch_follows_page_and_connection() {
        connect("Pixel 8")
        const page = makePage()
        compare(watchCalls(), [true])
        page.visible = false
        compare(watchCalls(), [true, false])
        page.visible = true
        compare(watchCalls(), [true, false, true])
        velmora.status = "waiting"
        compare(watchCalls(), [true, false, true, false])
        velmora.status = "connected Pixel 8"
        compare(watchCalls(), [true, false, true, false, true])
        page.destroy()
        tryVerify(() => watchCalls().length === 6)
        compare(watchCalls()[5], false)
    }

    function test_status_watch_not_while_disconnected() {
        pair("Pixel 8")
        velmora.status = "waiting"
        const page = makePage()
        page.visible = false
        page.visible = true
        compare(watchCalls(), [])
    }

    function test_status_watch_stops_in_the_tray_and_on_other_sections() {
        connect("Pixel 8")
        const main = createTemporaryObject(mainComponent, null)
        compare(watchCalls(), [])
        main.visible = true
        tryVerify(() => watchCalls().length === 1)
        compare(watchCalls(), [true])
        main.visible = false
        tryVerify(() => watchCalls().length === 2)
        compare(watchCalls(), [true, false])
        main.visible = true
        tryVerify(() => watchCalls().length === 3)
        compare(watchCalls(), [true, false, true])
        main.openSection("camera")
        compare(watchCalls(), [true, false, true, false])
        main.openSection("overview")
        compare(watchCalls(), [true, false, true, false, true])
    }

    // What the page shows.

    function test_sections_by_pairing_data() {
        return [
            { tag: "nothing paired", names: [], status: "idle", pairing: true, card: false, system: false,
              features: false, summary: true },
            { tag: "paired, not connected", names: ["Pixel 8"], status: "waiting", pairing: false, card: true,
              system: false, features: true, summary: false },
            { tag: "connected", names: ["Pixel 8"], status: "connected Pixel 8", pairing: false, card: true,
              system: true, features: true, summary: false },
        ]
    }
    function test_sections_by_pairing(row) {
        velmora.phoneNames = row.names
        velmora.status = row.status
        const page = makePage()
        compare(page.objectName, "overviewPage")
        compare(page.title, "Overview")
        compare(child(page, "pairingView").visible, row.pairing)
        compare(child(page, "connectionCard").visible, row.card)
        compare(child(page, "systemStatusSection").visible, row.system)
        compare(child(page, "featureList").visible, row.features)
        compare(page.summary !== "", row.summary)
    }

    function test_connection_card_buttons_data() {
        return [
            { tag: "waiting", status: "waiting", connect: "Try again", again: false, unpair: true },
            { tag: "idle", status: "idle", connect: "Connect", again: false, unpair: true },
            { tag: "connected", status: "connected Pixel 8", connect: "", again: false, unpair: true },
            { tag: "connecting", status: "connecting", connect: "", again: false, unpair: true },
            { tag: "revoked", status: "revoked", connect: "", again: true, unpair: false },
        ]
    }
    function test_connection_card_buttons(row) {
        pair("Pixel 8")
        velmora.status = row.status
        const page = makePage()
        const unpairSpy = signalSpy.createObject(test, { target: page, signalName: "unpair" })
        const connectButton = child(page, "connectButton")
        compare(connectButton.visible, row.connect !== "")
        if (row.connect !== "") {
            compare(connectButton.text, row.connect)
            mouseClick(connectButton)
        }
        const again = child(page, "pairAgainButton")
        compare(again.visible, row.again)
        if (row.again)
            mouseClick(again)
        const unpair = child(page, "overviewUnpairButton")
        compare(unpair.visible, row.unpair)
        if (row.unpair)
            mouseClick(unpair)
        compare(velmora.callNames(["connectToPhone", "forgetPhone"]),
                (row.connect !== "" ? ["connectToPhone"] : []).concat(row.again ? ["forgetPhone"] : []))
        compare(unpairSpy.count, row.unpair ? 1 : 0)
        unpairSpy.destroy()
    }
    Component {
        id: signalSpy
        SignalSpy {}
    }

    function test_connection_title_and_detail() {
        pair("Pixel 8")
        velmora.status = "waiting"
        velmora.connection = { state: "waiting" }
        const page = makePage()
        compare(child(page, "connectionTitle").text, "Looking for Pixel 8…")
        compare(child(page, "connectionDetail").text, "Make sure it's on the same Wi-Fi as this computer.")
    }

    function test_status_rows() {
        connect("Pixel 8")
        velmora.systemStatus = { availability: "available", battery: { level: 80, state: "charging" } }
        const page = makePage()
        const rows = child(page, "statusRows")
        verify(rows.count > 0)
        compare(rows.itemAt(0).opacity, 1)
        const titles = []
        for (let i = 0; i < rows.count; ++i)
            titles.push(rows.itemAt(i).modelData.title)
        verify(titles.indexOf("Android") >= 0)
        const android = rows.itemAt(titles.indexOf("Android")).modelData
        compare(android.value, "15")
        velmora.systemStatus = { availability: "stale", battery: { level: 80 } }
        compare(child(page, "statusRows").itemAt(0).opacity, 0.6)
    }

    function test_feature_rows_data() {
        const notConnected = "When your phone is connected"
        return [
            { tag: "paired, not connected", connected: false, background: true, state: {},
              rows: {
                  notifications: [notConnected, ""], clipboard: [notConnected, ""], files: [notConnected, ""],
                  mirroring: [notConnected, ""], camera: ["Off", ""], microphone: ["Off", ""] } },
            { tag: "connected, all ready", connected: true, background: true,
              state: { filesFolder: "/home/anna/Phones/Pixel 8", mirrorState: "idle", webcamState: "ready",
                       microphoneState: "ready" },
              rows: {
                  notifications: ["Shown as this desktop's notifications", "ok"],
                  clipboard: ["In sync both ways", "ok"], files: ["~/Phones/Pixel 8", "ok"],
                  mirroring: ["Ready", "ok"], camera: ["Ready as Velmora Camera", "ok"],
                  microphone: ["Ready as Velmora Microphone", "ok"] } },
            { tag: "connected, clipboard only while focused", connected: true, background: false,
              state: { mirrorState: "live 1080x2400", webcamState: "in_use zoom", microphoneState: "in_use" },
              rows: {
                  clipboard: ["Syncs while Velmora is focused", "attention"], files: ["Opening…", ""],
                  mirroring: ["Mirroring now", "ok"], camera: ["In use", "ok"], microphone: ["In use", "ok"] } },
            { tag: "needs setup, held elsewhere", connected: true, background: true,
              state: { mirrorState: "held Laptop", webcamState: "no_device", microphoneState: "no_pipewire",
                       filesFolder: "/srv/phones/Pixel" },
              rows: {
                  files: ["/srv/phones/Pixel", "ok"], mirroring: ["Laptop is mirroring the phone.", "attention"],
                  camera: ["Needs a one-time setup", "attention"], microphone: ["Needs PipeWire", "attention"] } },
            { tag: "phone away, folder kept", connected: false, background: true,
              state: { status: "waiting", filesFolder: "/home/anna/Phones/Pixel 8" },
              rows: { files: ["Unavailable until your phone is back", "attention"] } },
            { tag: "taken over", connected: true, background: true, state: { mirrorState: "taken_over Laptop" },
              rows: { mirroring: ["Taken over by Laptop.", "attention"] } },
            { tag: "stopped, not connected", connected: false, background: true,
              state: { mirrorState: "stopped user_on_phone" },
              rows: { mirroring: ["Mirroring was stopped on the phone.", ""] } },
        ]
    }
    function test_feature_rows(row) {
        if (row.connected)
            connect("Pixel 8")
        else
            pair("Pixel 8")
        qmlTestSetup.setClipboardInBackground(row.background)
        for (const name in row.state)
            velmora[name] = row.state[name]
        const page = makePage()
        openSpy.target = page
        const keys = ["notifications", "clipboard", "files", "mirroring", "camera", "microphone"]
        for (let i = 0; i < keys.length; ++i) {
            const item = child(page, "feature_" + keys[i])
            const expected = row.rows[keys[i]]
            if (expected !== undefined) {
                compare(item.detail, expected[0], keys[i])
                compare(item.kind, expected[1], keys[i])
            }
            item.clicked()
            compare(openSpy.count, i + 1)
            compare(openSpy.signalArguments[i][0], keys[i])
        }
    }

    // The phone-address dialog.

    function openAddressDialog(page) {
        mouseClick(child(page, "phoneAddressButton"))
        const dialog = child(page, "phoneAddressDialog")
        tryCompare(dialog, "opened", true)
        return dialog
    }

    function test_address_dialog_opens_with_the_known_address() {
        connect("Pixel 8")
        const page = makePage()
        const dialog = openAddressDialog(page)
        compare(dialog.title, "Pixel 8's address")
        compare(dialog.modal, true)
        compare(dialog.width, 480)
        const field = findChild(dialog.contentItem, "phoneAddressField")
        compare(field.text, "192.168.1.20")
        compare(field.activeFocus, true)
        compare(findChild(dialog.contentItem, "phoneAddressHint").text, "The port is optional (47390).")
        compare(findChild(dialog.footer, "phoneAddressClearButton").visible, true)
        mouseClick(findChild(dialog.footer, "phoneAddressClearButton"))
        compare(field.text, "")
        compare(findChild(dialog.footer, "phoneAddressClearButton").visible, false)
        compare(dialog.opened, true)
        mouseClick(findChild(dialog.footer, "phoneAddressSaveButton"))
        // An empty address goes back to finding the phone by itself.
        compare(velmora.calls.filter(c => c.name === "setPhoneAddress").map(c => c.address), [""])
        tryCompare(dialog, "visible", false)
    }

    function test_refused_address_keeps_the_dialog_open() {
        pair("Pixel 8")
        velmora.addressAccepted = false
        const page = makePage()
        const dialog = openAddressDialog(page)
        const field = findChild(dialog.contentItem, "phoneAddressField")
        const hint = findChild(dialog.contentItem, "phoneAddressHint")
        compare(field.text, "")
        field.text = "not an address!"
        field.accepted()
        compare(velmora.calls.filter(c => c.name === "setPhoneAddress").map(c => c.address), ["not an address!"])
        compare(dialog.refused, true)
        tryCompare(dialog, "opened", true)
        compare(field.text, "not an address!")
        compare(hint.text, "That isn't an address. It looks like 192.168.1.20 or " + field.placeholderText + ".")
        // Typing restores the port hint.
        field.forceActiveFocus()
        keyClick(Qt.Key_Backspace)
        compare(dialog.refused, false)
        compare(hint.text, "The port is optional (47390).")
        // Opening it again starts afresh.
        mouseClick(findChild(dialog.footer, "phoneAddressCancelButton"))
        tryCompare(dialog, "visible", false)
        velmora.addressAccepted = true
        dialog.refused = true
        dialog.open()
        tryCompare(dialog, "opened", true)
        compare(dialog.refused, false)
        compare(field.text, "")
    }

    function test_address_dialog_title_without_a_phone() {
        const page = makePage()
        compare(child(page, "phoneAddressDialog").title, "the phone's address")
    }
}
}
