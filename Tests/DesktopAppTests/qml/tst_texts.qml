import QtQuick
import QtTest
import Velmora

// The window's sentences for the client object's state words, as tables: each row is one rule, in
// the order the rules are tried, plus the words that must fall through to "".
TestCase {
    name: "Texts"

    function test_predicates_data() {
        return [
            { tag: "connected with a name", f: "connected", args: ["connected Pixel"], expected: true },
            { tag: "connected without the blank", f: "connected", args: ["connected"], expected: false },
            { tag: "connecting", f: "connected", args: ["connecting"], expected: false },
            { tag: "live mirroring", f: "mirroring", args: ["live 1080x2400"], expected: true },
            { tag: "waiting for consent", f: "mirroring", args: ["waiting"], expected: true },
            { tag: "paused", f: "mirroring", args: ["paused"], expected: true },
            { tag: "held elsewhere", f: "mirroring", args: ["held Desk"], expected: false },
            { tag: "idle", f: "mirroring", args: ["idle"], expected: false },
        ]
    }
    function test_predicates(row) {
        compare(Texts[row.f].apply(null, row.args), row.expected)
    }

    function test_pairing_data() {
        return [
            { p: "qr", expected: "The code changes every 2 minutes. Keep both on the same Wi-Fi." },
            { p: "confirming", expected: "Allow the pairing on your phone…" },
            { p: "localNetworkBlocked", expected: "This computer couldn't reach the phone. Allow Velmora through the firewall on private networks, then scan again." },
            { p: "qrFailed declinedOnPhone", expected: "Pairing was declined on the phone." },
            { p: "qrFailed phoneFull", expected: "Your phone is already paired with 5 computers. Forget one on the phone, then show a new code." },
            { p: "qrFailed timedOut", expected: "Couldn't pair with the phone. Show a new code to try again." },
            { p: "qrFailed declinedOnMac", expected: "Couldn't pair with the phone. Show a new code to try again." },
            { p: "badAddress", expected: "That isn't a phone address. It looks like 192.168.1.20." },
            { p: "contacting", expected: "Contacting the phone… Keep Velmora open on it, on Pair with a code." },
            { p: "code", expected: "Check that the phone shows the same code." },
            { p: "failed declinedOnMac", expected: "Pairing cancelled." },
            { p: "failed declinedOnPhone", expected: "The codes didn't match on the phone. Try again." },
            { p: "failed unreachable", expected: "Couldn't pair with the phone. Check the address, and that the phone is on Pair with a code." },
            { p: "failed phoneFull", expected: "Couldn't pair with the phone. Check the address, and that the phone is on Pair with a code." },
            { p: "starting", expected: "" },
            { p: "", expected: "" },
            { p: "QR", expected: "" },
        ].map(row => Object.assign({ tag: JSON.stringify(row.p) }, row))
    }
    function test_pairing(row) {
        compare(Texts.pairing(row.p), row.expected)
    }

    function test_mirror_data() {
        return [
            { m: "waiting", expected: "Allow screen sharing on your phone…" },
            { m: "held Office PC", expected: "Office PC is mirroring the phone." },
            { m: "taken_over Laptop", expected: "Taken over by Laptop." },
            { m: "stopped consent_denied", expected: "The phone didn't allow screen sharing." },
            { m: "stopped user_on_phone", expected: "Mirroring was stopped on the phone." },
            { m: "stopped encoder_failed", expected: "Mirroring stopped." },
            { m: "live 1080x2400", expected: "" },
            { m: "paused", expected: "" },
            { m: "idle", expected: "" },
            { m: "stopped", expected: "" },
        ].map(row => Object.assign({ tag: JSON.stringify(row.m) }, row))
    }
    function test_mirror(row) {
        compare(Texts.mirror(row.m), row.expected)
    }

    function test_control_data() {
        return [
            { c: "accessibility_off", expected: "To control the phone, turn on Velmora's accessibility service on it." },
            { c: "restricted_settings", expected: "To control the phone, allow restricted settings for Velmora in the phone's App info." },
            { c: "advanced_protection", expected: "Android's Advanced Protection doesn't allow controlling the phone; mirroring still works." },
            { c: "disabled_by_user", expected: "Control is turned off on the phone." },
            { c: "ready", expected: "" },
            { c: "unknown", expected: "" },
        ].map(row => Object.assign({ tag: row.c }, row))
    }
    function test_control(row) {
        compare(Texts.control(row.c), row.expected)
    }

    function test_microphone_data() {
        return [
            { tag: "no PipeWire wins over a held stream", d: "no_pipewire", m: "held Desk",
              expected: "Velmora Microphone needs PipeWire, the sound system of current Linux desktops." },
            { tag: "held", d: "ready", m: "held Desk", expected: "Desk is using the phone's microphone." },
            { tag: "taken over", d: "ready", m: "taken_over Laptop", expected: "Microphone taken over by Laptop." },
            { tag: "waiting wins over ready", d: "ready", m: "waiting", expected: "Tap Allow on your phone to use its microphone." },
            { tag: "paused by a call", d: "in_use", m: "paused call", expected: "The phone's microphone is paused during a call on the phone." },
            { tag: "paused by another app", d: "ready", m: "paused other_app", expected: "Another app on the phone is using its microphone." },
            { tag: "permission denied", d: "ready", m: "stopped permission_denied", expected: "Velmora can't use the phone's microphone: allow it in the phone's settings." },
            { tag: "in use", d: "in_use", m: "live", expected: "Velmora Microphone is in use: your phone's microphone is on." },
            { tag: "ready", d: "ready", m: "idle", expected: "Velmora Microphone is ready: choose it in any app to use your phone's microphone." },
            { tag: "off", d: "off", m: "idle", expected: "" },
        ]
    }
    function test_microphone(row) {
        compare(Texts.microphone(row.d, row.m), row.expected)
    }

    function test_webcam_data() {
        return [
            { tag: "no device wins over a held camera", w: "no_device", c: "held Desk",
              expected: "Set up Velmora Camera once, in a terminal, to use your phone as a webcam:" },
            { tag: "held", w: "ready", c: "held Desk", expected: "Desk is using the phone's camera." },
            { tag: "taken over", w: "ready", c: "taken_over Laptop", expected: "Taken over by Laptop." },
            { tag: "waiting", w: "in_use 1", c: "waiting", expected: "Tap Allow on your phone to use its camera." },
            { tag: "camera in use on the phone", w: "ready", c: "stopped camera_in_use", expected: "Another app on the phone is using its camera." },
            { tag: "permission denied", w: "ready", c: "stopped permission_denied", expected: "Velmora can't use the phone's camera: allow it in the phone's settings." },
            { tag: "in use with readers", w: "in_use 2", c: "live", expected: "Velmora Camera is in use: your phone's camera is on." },
            { tag: "bare in_use", w: "in_use", c: "live", expected: "" },
            { tag: "ready", w: "ready", c: "idle", expected: "Velmora Camera is ready: choose it in a video app to use your phone's camera." },
            { tag: "off", w: "off", c: "idle", expected: "" },
        ]
    }
    function test_webcam(row) {
        compare(Texts.webcam(row.w, row.c), row.expected)
    }

    function test_connectionTitle_data() {
        return [
            { tag: "usb", c: { state: "connected", link: "usb" }, expected: "Connected · USB" },
            { tag: "tailscale", c: { state: "connected", link: "tailscale" }, expected: "Connected · Tailscale" },
            { tag: "wifi", c: { state: "connected", link: "wifi" }, expected: "Connected · Wi-Fi" },
            { tag: "other link", c: { state: "connected", link: "" }, expected: "Connected" },
            { tag: "connecting", c: { state: "connecting" }, expected: "Looking for Pixel…" },
            { tag: "waiting", c: { state: "waiting" }, expected: "Looking for Pixel…" },
            { tag: "revoked", c: { state: "revoked" }, expected: "Pixel is no longer paired" },
            { tag: "update required", c: { state: "update-required" }, expected: "Update Velmora on Pixel" },
            { tag: "busy", c: { state: "busy" }, expected: "Pixel is connected to another computer" },
            { tag: "switched away", c: { state: "switched-away" }, expected: "Pixel switched to another computer" },
            { tag: "idle", c: { state: "idle" }, expected: "Not connected" },
            { tag: "no state", c: { phone: "Pixel" }, expected: "Not connected" },
            { tag: "empty object", c: {}, expected: "Not connected" },
        ]
    }
    function test_connectionTitle(row) {
        compare(Texts.connectionTitle(row.c, "Pixel"), row.expected)
    }

    function test_connectionDetail_data() {
        return [
            { s: "waiting", expected: "Make sure it's on the same Wi-Fi as this computer." },
            { s: "revoked", expected: "Pair again to keep using Velmora with this phone." },
            { s: "update-required", expected: "The two apps can't talk to each other until both are up to date." },
            { s: "busy", expected: "Choose Switch on your phone to use it with this computer." },
            { s: "connected", expected: "" },
            { s: "connecting", expected: "" },
        ].map(row => Object.assign({ tag: row.s }, row))
    }
    function test_connectionDetail(row) {
        compare(Texts.connectionDetail({ state: row.s }), row.expected)
    }

    function test_statusCaption_data() {
        return [
            { tag: "no availability", s: {}, expected: "Reading Pixel's status…" },
            { tag: "loading", s: { availability: "loading" }, expected: "Reading Pixel's status…" },
            { tag: "stale", s: { availability: "stale" }, expected: "Updating…" },
            { tag: "unsupported", s: { availability: "unsupported" }, expected: "Update Velmora on Pixel to see its status." },
            { tag: "live", s: { availability: "live" }, expected: "" },
        ]
    }
    function test_statusCaption(row) {
        compare(Texts.statusCaption(row.s, "Pixel"), row.expected)
    }

    function test_bars_data() {
        return [
            { n: 0, expected: "0 of 4 bars" },
            { n: 3, expected: "3 of 4 bars" },
            { n: 4, expected: "4 of 4 bars" },
            { n: 7, expected: "4 of 4 bars" },
        ].map(row => Object.assign({ tag: String(row.n) }, row))
    }
    function test_bars(row) {
        compare(Texts.bars(row.n), row.expected)
    }

    // A full reading as the client object hands it over; each row of the next table changes one part.
    function reading() {
        return {
            availability: "live",
            battery: { level: 80, source: "usb", state: "charging", temperatureC: 31.5 },
            bluetooth: "on",
            cellular: { bars: 3, dbm: -95, generation: "5G", operator: "Carrier", sim: true },
            cpu: { cores: 8, measure: "utilization", permille: 257 },
            memory: { availableBytes: 3500000000, totalBytes: 8000000000 },
            uptimeMs: 3 * 86400000 + 5 * 3600000 + 17 * 60000,
            wifi: { band: "5 GHz", bars: 4, connected: true, linkMbps: 866, rssiDbm: -55, ssid: "Home" }
        }
    }

    function rowsByTitle(s, android) {
        const byTitle = {}
        for (const row of Texts.statusRows(s, android))
            byTitle[row.title] = row
        return byTitle
    }

    function test_statusRows_full_reading() {
        const rows = Texts.statusRows(reading(), "14")
        compare(rows.map(row => row.title), ["Battery", "Battery temperature", "Wi-Fi", "Mobile network",
                                             "Bluetooth", "Android", "Memory", "CPU", "Up time"])
        compare(rows.map(row => row.icon), ["battery-good-charging-symbolic", "battery", "network-wireless-symbolic",
                                            "phone-symbolic", "preferences-system-bluetooth", "help-about-symbolic",
                                            "media-flash-symbolic", "computer-symbolic",
                                            "document-open-recent-symbolic"])
        compare(rows.map(row => row.value), ["80% · Charging (USB)", "31.5 °C",
                                             "Home · 5 GHz · -55 dBm · 4 of 4 bars · 866 Mb/s",
                                             "Carrier · 5G · -95 dBm · 3 of 4 bars", "On", "14",
                                             "3.5 GB available of 8.0 GB", "25% · 8 cores", "3 d 5 h"])
    }

    function test_statusRows_without_battery() {
        compare(Texts.statusRows(undefined, "14"), [])
        compare(Texts.statusRows({ availability: "loading" }, "14"), [])
        const noBattery = reading()
        delete noBattery.battery
        compare(Texts.statusRows(noBattery, "14"), [])
    }

    function test_statusRows_values_data() {
        return [
            { tag: "charging from the mains", title: "Battery", change: s => { s.battery.source = "ac" }, expected: "80% · Charging (power adapter)" },
            { tag: "charging wirelessly", title: "Battery", change: s => { s.battery.source = "wireless" }, expected: "80% · Charging (wireless)" },
            { tag: "charging in a dock", title: "Battery", change: s => { s.battery.source = "dock" }, expected: "80% · Charging (dock)" },
            { tag: "charging from an unknown source", title: "Battery", change: s => { s.battery.source = "" }, expected: "80% · Charging" },
            { tag: "full", title: "Battery", change: s => { s.battery.state = "full" }, expected: "80% · Full" },
            { tag: "discharging", title: "Battery", change: s => { s.battery.state = "discharging" }, expected: "80% · On battery" },
            { tag: "not charging", title: "Battery", change: s => { s.battery.state = "not_charging" }, expected: "80% · Plugged in, not charging" },
            { tag: "unknown battery state", title: "Battery", change: s => { s.battery.state = "" }, expected: "80%" },
            { tag: "negative temperature", title: "Battery temperature", change: s => { s.battery.temperatureC = -0.5 }, expected: "-0.5 °C" },
            { tag: "whole temperature", title: "Battery temperature", change: s => { s.battery.temperatureC = 30 }, expected: "30.0 °C" },
            { tag: "no temperature", title: "Battery temperature", change: s => { delete s.battery.temperatureC }, expected: undefined },
            { tag: "null temperature", title: "Battery temperature", change: s => { s.battery.temperatureC = null }, expected: undefined },
            { tag: "Wi-Fi off", title: "Wi-Fi", change: s => { s.wifi.connected = false }, expected: "Not connected" },
            { tag: "Wi-Fi link speed 0", title: "Wi-Fi", change: s => { s.wifi.linkMbps = 0 }, expected: "Home · 5 GHz · -55 dBm · 4 of 4 bars" },
            { tag: "hidden SSID, no band", title: "Wi-Fi", change: s => { s.wifi.ssid = ""; s.wifi.band = "" }, expected: "Connected · -55 dBm · 4 of 4 bars · 866 Mb/s" },
            { tag: "no SIM", title: "Mobile network", change: s => { s.cellular.sim = false }, expected: "No SIM" },
            { tag: "no service", title: "Mobile network", change: s => { s.cellular.generation = "" }, expected: "No service" },
            { tag: "no signal reading", title: "Mobile network", change: s => { s.cellular.dbm = 0; s.cellular.operator = "" }, expected: "5G · 3 of 4 bars" },
            { tag: "Bluetooth off", title: "Bluetooth", change: s => { s.bluetooth = "off" }, expected: "Off" },
            { tag: "Bluetooth absent", title: "Bluetooth", change: s => { s.bluetooth = "absent" }, expected: "Not available" },
            { tag: "Bluetooth unknown", title: "Bluetooth", change: s => { s.bluetooth = "" }, expected: "Unknown" },
            { tag: "clock speed, one core", title: "CPU", change: s => { s.cpu = { cores: 1, measure: "clock_speed", permille: 999 } }, expected: "99% of max clock speed · 1 core" },
            { tag: "no CPU measure, no cores", title: "CPU", change: s => { s.cpu = { cores: 0, measure: "", permille: 0 } }, expected: "Not available" },
            { tag: "memory not reported", title: "Memory", change: s => { delete s.memory }, expected: "Unknown" },
            { tag: "no total memory", title: "Memory", change: s => { s.memory = { availableBytes: 0, totalBytes: 0 } }, expected: "Unknown" },
            { tag: "up 150 seconds", title: "Up time", change: s => { s.uptimeMs = 150000 }, expected: "2 min" },
            { tag: "up 59 seconds", title: "Up time", change: s => { s.uptimeMs = 59000 }, expected: "Less than a minute" },
            { tag: "up 2 hours 5 minutes", title: "Up time", change: s => { s.uptimeMs = 125 * 60000 + 59000 }, expected: "2 h 5 min" },
            { tag: "up exactly a day", title: "Up time", change: s => { s.uptimeMs = 86400000 }, expected: "1 d 0 h" },
        ]
    }
    function test_statusRows_values(row) {
        const s = reading()
        row.change(s)
        const found = rowsByTitle(s, "14")[row.title]
        compare(found === undefined ? undefined : found.value, row.expected)
    }

    function test_statusRows_android_data() {
        return [
            { tag: "known", android: "14", expected: "14" },
            { tag: "empty", android: "", expected: "Unknown" },
        ]
    }
    function test_statusRows_android(row) {
        compare(rowsByTitle(reading(), row.android)["Android"].value, row.expected)
    }

    function test_statusRows_discharging_icon() {
        const s = reading()
        s.battery.state = "discharging"
        compare(Texts.statusRows(s, "14")[0].icon, "battery-good-symbolic")
    }
}
