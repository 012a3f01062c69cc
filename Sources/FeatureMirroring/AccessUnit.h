#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstdint>

namespace velmora {

/// One coded video frame (an H.264 or HEVC access unit) rebuilt from its fragments, as the
/// depacketizer hands it to the decoder.
struct AccessUnit {
    std::uint32_t frameID = 0;
    /// The fragments' payloads joined in fragment order.
    Bytes data;
    /// `VideoFlags` bits of the first packet received for the frame.
    std::uint8_t flags = 0;
    /// Stream epoch of the first packet received for the frame.
    std::uint16_t epoch = 0;
    /// Capture time on the phone's clock, microseconds.
    std::uint64_t captureUs = 0;
    /// False while the decoder rebuilds its references after a loss: decode the unit, show nothing.
    bool presentable = true;
    /// At least one fragment was rebuilt from parity.
    bool fecRecovered = false;
    /// At least one fragment arrived as a retransmission.
    bool retransmitted = false;

    friend bool operator==(const AccessUnit&, const AccessUnit&) = default;
};

} // namespace velmora
