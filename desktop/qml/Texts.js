.pragma library

// The sentences the window shows for the client object's state words and for the connection and
// system-status objects: what happened and what to do. Every function returns "" when there is
// nothing to say, so that a Note bound to it hides itself. Rules are tried in order; the first that
// matches wins.

function startsWith(text, prefix) {
    return typeof text === "string" && text.startsWith(prefix)
}

function rest(text, prefix) {
    return text.substring(prefix.length)
}

function connected(status) {
    return startsWith(status, "connected ")
}

function mirroring(m) {
    return startsWith(m, "live ") || m === "waiting" || m === "paused"
}

function pairing(p) {
    if (p === "qr")
        return qsTr("The code changes every 2 minutes. Keep both on the same Wi-Fi.")
    if (p === "confirming")
        return qsTr("Allow the pairing on your phone…")
    if (p === "localNetworkBlocked")
        return qsTr("This computer couldn't reach the phone. Allow Velmora through the firewall on private networks, then scan again.")
    if (p === "qrFailed declinedOnPhone")
        return qsTr("Pairing was declined on the phone.")
    if (p === "qrFailed phoneFull")
        return qsTr("Your phone is already paired with 5 computers. Forget one on the phone, then show a new code.")
    if (startsWith(p, "qrFailed"))
        return qsTr("Couldn't pair with the phone. Show a new code to try again.")
    if (p === "badAddress")
        return qsTr("That isn't a phone address. It looks like 192.168.1.20.")
    if (p === "contacting")
        return qsTr("Contacting the phone… Keep Velmora open on it, on Pair with a code.")
    if (p === "code")
        return qsTr("Check that the phone shows the same code.")
    if (p === "failed declinedOnMac")
        return qsTr("Pairing cancelled.")
    if (p === "failed declinedOnPhone")
        return qsTr("The codes didn't match on the phone. Try again.")
    if (startsWith(p, "failed"))
        return qsTr("Couldn't pair with the phone. Check the address, and that the phone is on Pair with a code.")
    return ""
}

function mirror(m) {
    if (m === "waiting")
        return qsTr("Allow screen sharing on your phone…")
    if (startsWith(m, "held "))
        return qsTr("%1 is mirroring the phone.").arg(rest(m, "held "))
    if (startsWith(m, "taken_over "))
        return qsTr("Taken over by %1.").arg(rest(m, "taken_over "))
    if (m === "stopped consent_denied")
        return qsTr("The phone didn't allow screen sharing.")
    if (m === "stopped user_on_phone")
        return qsTr("Mirroring was stopped on the phone.")
    if (startsWith(m, "stopped "))
        return qsTr("Mirroring stopped.")
    return ""
}

// Why the phone cannot be controlled.
function control(c) {
    if (c === "accessibility_off")
        return qsTr("To control the phone, turn on Velmora's accessibility service on it.")
    if (c === "restricted_settings")
        return qsTr("To control the phone, allow restricted settings for Velmora in the phone's App info.")
    if (c === "advanced_protection")
        return qsTr("Android's Advanced Protection doesn't allow controlling the phone; mirroring still works.")
    if (c === "disabled_by_user")
        return qsTr("Control is turned off on the phone.")
    return ""
}

// d: the virtual microphone's state; m: the phone microphone's stream.
function microphone(d, m) {
    if (d === "no_pipewire")
        return qsTr("Velmora Microphone needs PipeWire, the sound system of current Linux desktops.")
    if (startsWith(m, "held "))
        return qsTr("%1 is using the phone's microphone.").arg(rest(m, "held "))
    if (startsWith(m, "taken_over "))
        return qsTr("Microphone taken over by %1.").arg(rest(m, "taken_over "))
    if (m === "waiting")
        return qsTr("Tap Allow on your phone to use its microphone.")
    if (m === "paused call")
        return qsTr("The phone's microphone is paused during a call on the phone.")
    if (m === "paused other_app")
        return qsTr("Another app on the phone is using its microphone.")
    if (m === "stopped permission_denied")
        return qsTr("Velmora can't use the phone's microphone: allow it in the phone's settings.")
    if (d === "in_use")
        return qsTr("Velmora Microphone is in use: your phone's microphone is on.")
    if (d === "ready")
        return qsTr("Velmora Microphone is ready: choose it in any app to use your phone's microphone.")
    return ""
}

// What the webcam page and the camera preview both say of the phone camera's state c when another
// app holds it, the phone asks for consent or refuses it; "" for any other state.
function cameraHeldOrRefused(c) {
    if (startsWith(c, "held "))
        return qsTr("%1 is using the phone's camera.").arg(rest(c, "held "))
    if (startsWith(c, "taken_over "))
        return qsTr("Taken over by %1.").arg(rest(c, "taken_over "))
    if (c === "waiting")
        return qsTr("Tap Allow on your phone to use its camera.")
    if (c === "stopped camera_in_use")
        return qsTr("Another app on the phone is using its camera.")
    if (c === "stopped permission_denied")
        return qsTr("Velmora can't use the phone's camera: allow it in the phone's settings.")
    return ""
}

// w: the virtual camera's state; c: the phone camera's. The virtual camera's in-use word carries the
// number of readers, so the bare word matches nothing.
function webcam(w, c) {
    if (w === "no_device")
        return qsTr("Set up Velmora Camera once, in a terminal, to use your phone as a webcam:")
    const told = cameraHeldOrRefused(c)
    if (told !== "")
        return told
    if (startsWith(w, "in_use "))
        return qsTr("Velmora Camera is in use: your phone's camera is on.")
    if (w === "ready")
        return qsTr("Velmora Camera is ready: choose it in a video app to use your phone's camera.")
    return ""
}

// What the camera preview shows while it has no picture (c = cameraState): why the phone's camera is
// not there, in the words of the camera's own sentences, or that it is on its way.
function cameraPreview(c) {
    // The pictures are on their way (the panel says live a moment later).
    if (startsWith(c, "live "))
        return ""
    const told = cameraHeldOrRefused(c)
    if (told !== "")
        return told
    if (c === "stopped stopped_on_phone")
        return qsTr("The camera was stopped on the phone.")
    if (c === "stopped camera_error")
        return qsTr("The phone's camera failed.")
    if (c === "stopped unavailable")
        return qsTr("The phone can't provide its camera.")
    if (startsWith(c, "stopped "))
        return qsTr("The camera stopped.")
    return qsTr("Starting your phone's camera…")
}

function member(object, name) {
    return object && object[name] !== undefined && object[name] !== null ? object[name] : undefined
}

function connectionState(c) {
    const s = member(c, "state")
    return s === undefined ? "" : String(s)
}

function connectionTitle(c, phone) {
    const s = connectionState(c)
    if (s === "connected") {
        const link = member(c, "link")
        if (link === "usb")
            return qsTr("Connected · USB")
        if (link === "tailscale")
            return qsTr("Connected · Tailscale")
        if (link === "wifi")
            return qsTr("Connected · Wi-Fi")
        return qsTr("Connected")
    }
    if (s === "connecting" || s === "waiting")
        return qsTr("Looking for %1…").arg(phone)
    if (s === "revoked")
        return qsTr("%1 is no longer paired").arg(phone)
    if (s === "update-required")
        return qsTr("Update Velmora on %1").arg(phone)
    if (s === "busy")
        return qsTr("%1 is connected to another computer").arg(phone)
    if (s === "switched-away")
        return qsTr("%1 switched to another computer").arg(phone)
    return qsTr("Not connected")
}

function connectionDetail(c) {
    const s = connectionState(c)
    if (s === "waiting")
        return qsTr("Make sure it's on the same Wi-Fi as this computer.")
    if (s === "revoked")
        return qsTr("Pair again to keep using Velmora with this phone.")
    if (s === "update-required")
        return qsTr("The two apps can't talk to each other until both are up to date.")
    if (s === "busy")
        return qsTr("Choose Switch on your phone to use it with this computer.")
    return ""
}

function statusCaption(s, phone) {
    const a = member(s, "availability")
    const availability = a === undefined ? "loading" : String(a)
    if (availability === "loading")
        return qsTr("Reading %1's status…").arg(phone)
    if (availability === "stale")
        return qsTr("Updating…")
    if (availability === "unsupported")
        return qsTr("Update Velmora on %1 to see its status.").arg(phone)
    return ""
}

function bars(n) {
    return qsTr("%1 of 4 bars").arg(Math.min(n, 4))
}

function joined(parts) {
    return parts.filter(function (part) { return part !== "" }).join(" · ")
}

function number(value) {
    const n = Number(value)
    return isFinite(n) ? n : 0
}

function batteryValue(battery) {
    const state = member(battery, "state")
    let activity = ""
    if (state === "charging") {
        const sources = {
            "ac": qsTr("power adapter"),
            "usb": qsTr("USB"),
            "wireless": qsTr("wireless"),
            "dock": qsTr("dock")
        }
        const source = member(battery, "source")
        activity = sources.hasOwnProperty(source) ? qsTr("Charging (%1)").arg(sources[source]) : qsTr("Charging")
    } else if (state === "full") {
        activity = qsTr("Full")
    } else if (state === "discharging") {
        activity = qsTr("On battery")
    } else if (state === "not_charging") {
        activity = qsTr("Plugged in, not charging")
    }
    return joined([number(member(battery, "level")) + "%", activity])
}

function wifiValue(wifi) {
    if (member(wifi, "connected") !== true)
        return qsTr("Not connected")
    const ssid = member(wifi, "ssid")
    const linkMbps = number(member(wifi, "linkMbps"))
    return joined([ssid ? String(ssid) : qsTr("Connected"),
                   member(wifi, "band") ? String(wifi.band) : "",
                   number(member(wifi, "rssiDbm")) + " dBm",
                   bars(number(member(wifi, "bars"))),
                   linkMbps > 0 ? linkMbps + " Mb/s" : ""])
}

function cellularValue(cellular) {
    if (member(cellular, "sim") !== true)
        return qsTr("No SIM")
    const generation = member(cellular, "generation")
    if (!generation)
        return qsTr("No service")
    const dbm = number(member(cellular, "dbm"))
    return joined([member(cellular, "operator") ? String(cellular.operator) : "",
                   String(generation),
                   dbm !== 0 ? dbm + " dBm" : "",
                   bars(number(member(cellular, "bars")))])
}

function bluetoothValue(word) {
    if (word === "on")
        return qsTr("On")
    if (word === "off")
        return qsTr("Off")
    if (word === "absent")
        return qsTr("Not available")
    return qsTr("Unknown")
}

function gigabytes(bytes) {
    return (number(bytes) / 1e9).toFixed(1) + " GB"
}

function cpuValue(cpu) {
    const percent = Math.floor(number(member(cpu, "permille")) / 10)
    const measure = member(cpu, "measure")
    let load
    if (measure === "utilization")
        load = percent + "%"
    else if (measure === "clock_speed")
        load = qsTr("%1% of max clock speed").arg(percent)
    else
        load = qsTr("Not available")
    const cores = number(member(cpu, "cores"))
    if (cores <= 0)
        return load
    return load + " · " + (cores === 1 ? qsTr("1 core") : qsTr("%1 cores").arg(cores))
}

function uptimeValue(uptimeMs) {
    const minutes = Math.floor(number(uptimeMs) / 60000)
    const d = Math.floor(minutes / 1440)
    const h = Math.floor(minutes / 60) % 24
    const m = minutes % 60
    if (d > 0)
        return qsTr("%1 d %2 h").arg(d).arg(h)
    if (h > 0)
        return qsTr("%1 h %2 min").arg(h).arg(m)
    if (m > 0)
        return qsTr("%1 min").arg(m)
    return qsTr("Less than a minute")
}

// The rows of the System Status list, each {icon, title, value}; s is the system-status object and
// android the Android version from the connection object. The list tints its icons with the text's
// colour, so each is a symbolic icon (a full-colour one would become a silhouette); Adwaita and Breeze
// both have these.
function statusRows(s, android) {
    const battery = member(s, "battery")
    if (battery === undefined)
        return []
    const rows = []
    rows.push({
        icon: member(battery, "state") === "charging" ? "battery-good-charging-symbolic" : "battery-good-symbolic",
        title: qsTr("Battery"),
        value: batteryValue(battery)
    })
    const temperature = member(battery, "temperatureC")
    if (temperature !== undefined)
        rows.push({
            icon: "battery",
            title: qsTr("Battery temperature"),
            value: number(temperature).toFixed(1) + " °C"
        })
    rows.push({ icon: "network-wireless-symbolic", title: qsTr("Wi-Fi"), value: wifiValue(member(s, "wifi")) })
    rows.push({ icon: "phone-symbolic", title: qsTr("Mobile network"), value: cellularValue(member(s, "cellular")) })
    rows.push({
        icon: "preferences-system-bluetooth",
        title: qsTr("Bluetooth"),
        value: bluetoothValue(member(s, "bluetooth"))
    })
    rows.push({ icon: "help-about-symbolic", title: qsTr("Android"), value: android ? String(android) : qsTr("Unknown") })
    const memory = member(s, "memory")
    // A phone that did not say how much memory it has reads as unknown, not as "0.0 GB of 0.0 GB".
    rows.push({
        icon: "media-flash-symbolic",
        title: qsTr("Memory"),
        value: number(member(memory, "totalBytes")) > 0
               ? qsTr("%1 available of %2").arg(gigabytes(member(memory, "availableBytes")))
                                           .arg(gigabytes(member(memory, "totalBytes")))
               : qsTr("Unknown")
    })
    rows.push({ icon: "computer-symbolic", title: qsTr("CPU"), value: cpuValue(member(s, "cpu")) })
    rows.push({ icon: "document-open-recent-symbolic", title: qsTr("Up time"), value: uptimeValue(member(s, "uptimeMs")) })
    return rows
}
