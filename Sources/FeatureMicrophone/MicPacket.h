#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstdint>
#include <optional>

namespace velmora {

/// One received 10 ms audio frame as the jitter buffer takes it.
struct MicPacket {
    /// One number per frame; wraps at 2^32.
    std::uint32_t seq = 0;
    /// A new value means the phone restarted its numbering.
    std::uint16_t epoch = 0;
    /// The phone marks a break in the stream at this frame.
    bool discontinuity = false;
    /// Muted on the phone: the payload is not played.
    bool muted = false;
    /// The encoded frame (an Opus packet or 16-bit PCM).
    Bytes payload;
    /// The encoded previous frame (seq - 1), sent again for loss recovery.
    std::optional<Bytes> redundant;

    friend bool operator==(const MicPacket&, const MicPacket&) = default;
};

} // namespace velmora
