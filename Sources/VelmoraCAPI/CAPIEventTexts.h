#pragma once

// The texts of the host events that only the C interface sends: the posted-notification JSON, the
// virtual-device words, the pairing texts and the one event each pairing phase gives. The state words
// of mirroring, remote control, camera and microphone stream, the status line, the error reasons and
// the connection and system-status JSON are the desktop client's own (StateWords.h,
// DesktopShellTexts.h). Pure functions, callable from any thread.

#include "VelmoraDesktop/DesktopNotifications.h"
#include "VelmoraSession/PairedPhone.h"
#include "VelmoraSession/PairingCoordinator.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

/// One event as a watcher hands it to the host: its kind, text and number.
struct EventText {
    std::uint32_t kind = 0;
    std::string text;
    std::uint32_t code = 0;
    friend bool operator==(const EventText&, const EventText&) = default;
};

namespace NotificationJSON {
/// The posted notification as compact JSON with the keys of every object in ascending order:
/// "actions" (objects "index", "reply" when the action has a reply label, "title"), "app", "body",
/// "icon" (the cached icon's path, only when there is one), "id", "silent", "title". "/" is written
/// as it is. "{}" when writing fails.
std::string encode(const DesktopNotification& notification);
} // namespace NotificationJSON

namespace DeviceText {
/// The virtual webcam's word for its reader count: "in_use <count>" while read, "ready" otherwise.
std::string webcamReaders(int count);
/// The virtual microphone's word: "in_use" while an application records from it, "ready" otherwise.
std::string microphoneReading(bool reading);
/// Sent when the device cannot be opened or created, and when an open one is closed.
inline constexpr const char* noDevice = "no_device";
inline constexpr const char* noPipeWire = "no_pipewire";
inline constexpr const char* off = "off";
} // namespace DeviceText

namespace PairingText {
/// The code of a code comparison as six decimal digits with leading zeros ("000042").
std::string code(std::uint32_t code);
/// "<device id> <name>" of a paired phone.
std::string paired(const PairedPhone& phone);
/// The event a QR pairing's phase gives the host, if any: "qr <uri>" (number: the seconds the code
/// lives, 0 when not positive), "local_network_blocked", "confirming", the paired phone, or the
/// failure's case name. No phase, choosing a phone and comparing a code give none.
std::optional<EventText> of(const std::optional<PairingCoordinator::Phase>& phase);
} // namespace PairingText

} // namespace velmora
