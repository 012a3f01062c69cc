#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/RealtimePacket.h"

#include <cstdint>
#include <functional>

namespace velmora {

/// The sending side of the video fragment format (what the phone runs; the simulated phone uses it):
/// one access unit is cut into fragments of at most 1,178 bytes, each behind a 24-byte video header,
/// and, when asked, every group of `fecK` fragments (1 to 16) is followed by one XOR parity packet
/// whose header carries the group's index as its fragment index. A value type without state.
class FramePacketizer {
public:
    /// Called once per packet, in sending order; the bytes are valid only during the call.
    using Emit = std::function<void(RtType type, ByteView packet)>;

    /// Emits the packets of one access unit. `flags` goes into every header; a `fecK` outside 1…16
    /// means no parity, and the headers then carry 0. A unit of 2^32 bytes or more, or of more than
    /// 65,535 fragments, cannot be described by the header: nothing is emitted and the result is
    /// false.
    bool packetize(ByteView accessUnit, std::uint32_t frameID, std::uint8_t flags, std::uint16_t epoch,
                   std::uint64_t captureUs, std::uint8_t fecK, const Emit& emit) const;
};

} // namespace velmora
