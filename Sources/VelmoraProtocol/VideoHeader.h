#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/MalformedPacket.h"

#include <cstddef>
#include <cstdint>
#include <expected>

namespace velmora {

/// Bits of the video header's flags byte. Bits 0x20 to 0x80 carry no meaning.
namespace VideoFlags {
/// The access unit is a sync point: decoding can restart with it.
inline constexpr std::uint8_t sync = 0x01;
/// The access unit carries the codec's parameter sets.
inline constexpr std::uint8_t parameterSets = 0x02;
/// First access unit of an intra-refresh cycle.
inline constexpr std::uint8_t intraRefreshStart = 0x04;
/// The fragment is a resend.
inline constexpr std::uint8_t retransmission = 0x08;
/// Last access unit of an intra-refresh cycle.
inline constexpr std::uint8_t lastOfRefreshCycle = 0x10;
} // namespace VideoFlags

/// The 24-byte header in front of every video data fragment and parity fragment. No field is judged
/// here: index against count, parity group size and epoch changes are the receiver's checks.
struct VideoHeader {
    static constexpr std::size_t size = 24;
    /// Largest payload after the header in one realtime packet.
    static constexpr std::size_t maxPayload = 1'180;
    /// Data bytes of one full fragment (a parity payload is 2 bytes longer and still fits).
    static constexpr std::size_t maxFragmentData = 1'178;

    std::uint32_t frameID = 0;
    /// Data fragment: its position in the access unit. Parity fragment: the number of its group.
    std::uint16_t fragmentIndex = 0;
    std::uint16_t fragmentCount = 0;
    std::uint8_t flags = 0;
    /// Parity group size; 0 when the access unit has no parity fragments.
    std::uint8_t fecK = 0;
    std::uint16_t streamEpoch = 0;
    std::uint64_t captureTimeUs = 0;
    std::uint32_t auLength = 0;

    friend bool operator==(const VideoHeader&, const VideoHeader&) = default;

    Bytes encode() const;
    /// Reads the header from the first 24 bytes and ignores the rest (the fragment data or parity).
    static std::expected<VideoHeader, MalformedPacket> decode(ByteView bytes);
};

} // namespace velmora
