#pragma once

// Hand-made video packets for the receive-path tests: one fragment or parity block with exactly the
// header fields a case needs, and the packets the packetizer makes of a whole access unit.

#include "FeatureMirroring/FramePacketizer.h"
#include "VelmoraProtocol/VideoHeader.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace velmora::test {

struct VideoPacket {
    RtType type;
    Bytes bytes;
};

struct FragmentSpec {
    std::uint32_t frameID = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 1;
    std::uint8_t flags = 0;
    std::uint8_t fecK = 0;
    std::uint16_t epoch = 0;
    std::uint64_t captureUs = 0;
    std::uint32_t auLength = 0;
};

inline Bytes videoPacket(const FragmentSpec& spec, ByteView payload) {
    VideoHeader header{spec.frameID, spec.index, spec.count,     spec.flags,
                       spec.fecK,    spec.epoch, spec.captureUs, spec.auLength};
    auto bytes = header.encode();
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

/// A payload of `size` bytes whose content names its frame and index, so joins can be checked.
inline Bytes fragmentPayload(std::uint32_t frameID, std::uint16_t index, std::size_t size = 8) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i)
        payload[i] = static_cast<std::uint8_t>(frameID * 31 + index * 7 + i);
    return payload;
}

/// Every packet the packetizer emits for one access unit, in sending order.
inline std::vector<VideoPacket> packetize(ByteView unit, std::uint32_t frameID, std::uint8_t flags,
                                          std::uint8_t fecK, std::uint16_t epoch = 0,
                                          std::uint64_t captureUs = 0) {
    std::vector<VideoPacket> packets;
    FramePacketizer{}.packetize(unit, frameID, flags, epoch, captureUs, fecK,
                                [&](RtType type, ByteView packet) {
                                    packets.push_back({type, Bytes(packet.begin(), packet.end())});
                                });
    return packets;
}

inline Bytes patternUnit(std::size_t size, std::uint8_t seed = 1) {
    Bytes unit(size);
    for (std::size_t i = 0; i < size; ++i)
        unit[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
    return unit;
}

} // namespace velmora::test
