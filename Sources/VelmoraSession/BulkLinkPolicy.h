#pragma once

#include "VelmoraSession/UsbLinkSpeed.h"

#include <optional>

namespace velmora {

/// Whether bulk transfers should go over Wi-Fi although a USB link exists: only when both the USB
/// speed and a positive Wi-Fi transmit rate are known and 0.4 x that rate exceeds what the USB link
/// carries in practice (12.5 Mbit/s at full speed, 350 at high speed, 1000 for every USB 3 speed).
struct BulkLinkPolicy {
    static bool prefersWifi(std::optional<UsbLinkSpeed> usb, std::optional<double> wifiTxMbps);
};

/// Sizing of writes to the phone's USB accessory endpoint.
struct AccessoryTransfers {
    /// The phone's read size in bytes.
    static constexpr int phoneRead = 16'384;
    /// A write of 1 to 16,383 bytes that is a whole number of packets must be followed by a
    /// zero-length packet, so the phone's read ends there.
    static bool needsZeroLengthPacket(int length, int packetSize);
};

} // namespace velmora
