#pragma once

#include <optional>
#include <string_view>

namespace velmora {

/// The negotiated speed of a USB link to the phone, as its nominal signalling rate in Mbit/s. Ordered
/// by that rate (full < high < super5 < super10 < super20).
enum class UsbLinkSpeed : int {
    full = 12,
    high = 480,
    super5 = 5000,
    super10 = 10000,
    super20 = 20000,
};

/// The speed of exactly one of the five rates; nothing for any other number.
std::optional<UsbLinkSpeed> usbLinkSpeedFromRaw(int raw);

/// The speed from the bulk endpoint's maximum packet size and the host USB stack's optional speed
/// code: 64 is full speed, 512 high speed, 1024 SuperSpeed (10 Gb/s with code 5, 20 Gb/s with code
/// 6, otherwise 5 Gb/s); any other packet size gives nothing, whatever the code.
std::optional<UsbLinkSpeed> usbLinkSpeed(int bulkMaxPacket, std::optional<int> registry);

/// "12 Mb/s (USB 1.1)", "480 Mb/s (USB 2.0)", "5 Gb/s (USB 3)", "10 Gb/s (USB 3)", "20 Gb/s (USB 3)".
std::string_view label(UsbLinkSpeed speed);

} // namespace velmora
