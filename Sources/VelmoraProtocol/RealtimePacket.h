#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/MalformedPacket.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

namespace velmora {

/// The type of a realtime packet, one byte on the wire.
enum class RtType : std::uint8_t {
    videoFragment = 0x01,
    videoFEC = 0x02,
    audioFrame = 0x03,
    inputBatch = 0x10,
    inputAck = 0x11,
    rtFeedback = 0x20,
    nack = 0x21,
    refreshRequest = 0x22,
    clockSyncPing = 0x30,
    clockSyncPong = 0x31,
    rtHello = 0x40,
    rtHelloAck = 0x41,
    /// Defined for the phone; the computer neither sends nor reads it.
    rtKeepalive = 0x50,
};

/// Every type, in declaration order.
inline constexpr std::array<RtType, 13> allRtTypes{
    RtType::videoFragment, RtType::videoFEC,      RtType::audioFrame, RtType::inputBatch,
    RtType::inputAck,      RtType::rtFeedback,    RtType::nack,       RtType::refreshRequest,
    RtType::clockSyncPing, RtType::clockSyncPong, RtType::rtHello,    RtType::rtHelloAck,
    RtType::rtKeepalive,
};

/// The type whose code is `code`, or none for a byte that is not a type code.
constexpr std::optional<RtType> rtTypeFromRaw(std::uint8_t code) {
    for (const auto type : allRtTypes)
        if (static_cast<std::uint8_t>(type) == code) return type;
    return std::nullopt;
}

/// Which video stream a datagram belongs to: bit 0 of the outer header's flags.
enum class RtStream : std::uint8_t { mirror = 0, camera = 1 };

/// The types that belong to one video stream; only they may carry the camera flag.
inline constexpr std::array<RtType, 5> streamTypes{RtType::videoFragment, RtType::videoFEC,
                                                   RtType::rtFeedback, RtType::nack, RtType::refreshRequest};

constexpr bool isStreamType(RtType type) {
    return std::ranges::find(streamTypes, type) != streamTypes.end();
}

/// The 12-byte header in the clear at the start of every realtime datagram; it is the additional
/// authenticated data of the seal.
struct RtOuterHeader {
    static constexpr std::size_t size = 12;
    static constexpr std::uint8_t magicVersion = 0xD1;
    /// Length of the authentication tag that ends every datagram.
    static constexpr std::size_t tagSize = 16;
    /// Largest datagram, header and tag included.
    static constexpr std::size_t maxDatagram = 1'232;
    /// Smallest datagram: header and tag around an empty payload.
    static constexpr std::size_t minDatagram = size + tagSize;
    /// Largest sealed payload.
    static constexpr std::size_t maxPayload = maxDatagram - size - tagSize;

    RtType type;
    std::uint64_t counter;
    RtStream stream;

    friend bool operator==(const RtOuterHeader&, const RtOuterHeader&) = default;

    /// The 12 header bytes. The stream is not checked against the type: the camera flag on a shared
    /// type yields a header that `parse` refuses.
    static Bytes write(RtType type, std::uint64_t counter, RtStream stream);
    /// The same 12 bytes, written to the start of `out` (which must hold at least 12).
    static void writeTo(std::span<std::uint8_t> out, RtType type, std::uint64_t counter, RtStream stream);
    /// Checks the length of the whole datagram, then reads its first 12 bytes.
    static std::expected<RtOuterHeader, MalformedPacket> parse(ByteView datagram);
};

} // namespace velmora
