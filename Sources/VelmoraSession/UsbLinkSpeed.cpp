/*
 * Maps raw rates and USB packet sizes to link speeds, and speeds to display text.
 */
#include "VelmoraSession/UsbLinkSpeed.h"

namespace velmora {

// The cast accepts any int, so the switch lets just the named rates reach it: 5000 gives super5,
// 1000 nothing.
std::optional<UsbLinkSpeed> usbLinkSpeedFromRaw(int raw) {
    switch (raw) {
    case 12:
    case 480:
    case 5000:
    case 10000:
    case 20000:
        return static_cast<UsbLinkSpeed>(raw);
    default:
        return std::nullopt;
    }
}

std::optional<UsbLinkSpeed> usbLinkSpeed(int bulkMaxPacket, std::optional<int> registry) {
    switch (bulkMaxPacket) {
    case 64:
        return UsbLinkSpeed::full;
    case 512:
        return UsbLinkSpeed::high;
    case 1024:
        // An empty registry compares unequal to both codes, so 1024 without a code gives super5.
        if (registry == 5) return UsbLinkSpeed::super10;
        if (registry == 6) return UsbLinkSpeed::super20;
        return UsbLinkSpeed::super5;
    default:
        return std::nullopt;
    }
}

std::string_view label(UsbLinkSpeed speed) {
    switch (speed) {
    case UsbLinkSpeed::full:
        return "12 Mb/s (USB 1.1)";
    case UsbLinkSpeed::high:
        return "480 Mb/s (USB 2.0)";
    case UsbLinkSpeed::super5:
        return "5 Gb/s (USB 3)";
    case UsbLinkSpeed::super10:
        return "10 Gb/s (USB 3)";
    case UsbLinkSpeed::super20:
        return "20 Gb/s (USB 3)";
    }
    // Reached only by a value outside the enum's five names.
    return "";
}

} // namespace velmora
