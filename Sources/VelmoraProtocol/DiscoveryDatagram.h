#pragma once

#include "VelmoraCore/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

/// What a discovery query looks for and what a reply answers.
enum class DiscoveryKind : std::uint8_t {
    /// A phone that is already paired with this computer.
    paired = 1,
    /// The phone that scanned this computer's pairing QR code.
    qrPairing = 2,
    /// Any phone that offers pairing by code.
    pairingMode = 3,
};

constexpr std::optional<DiscoveryKind> discoveryKindFromRaw(std::uint8_t raw) {
    if (raw < 1 || raw > 3) return std::nullopt;
    return static_cast<DiscoveryKind>(raw);
}

/// The computer's broadcast query. The tags are opaque to the codec (proofs of the discovery crypto).
struct DiscoveryQuery {
    DiscoveryKind kind = DiscoveryKind::paired;
    /// Exactly 16 bytes.
    Bytes nonce;
    /// At most 8 tags of exactly 8 bytes each.
    std::vector<Bytes> tags;

    friend bool operator==(const DiscoveryQuery&, const DiscoveryQuery&) = default;
};

/// A phone's answer to a query.
struct DiscoveryReply {
    DiscoveryKind kind = DiscoveryKind::paired;
    /// TCP port of the phone's control service; never 0 in a datagram.
    std::uint16_t controlPort = 0;
    /// Exactly 8 bytes: a proof, or for pairing mode an identifier of the phone's pairing offer.
    Bytes value;

    friend bool operator==(const DiscoveryReply&, const DiscoveryReply&) = default;
};

/// The UDP discovery datagrams. Decoders answer any malformed datagram with none and read nothing
/// outside it; encoders return none when the caller breaks a size precondition.
struct DiscoveryCodec {
    /// UDP port on which phones listen for queries.
    static constexpr std::uint16_t port = 47390;
    static constexpr std::uint8_t version = 1;
    static constexpr std::size_t nonceBytes = 16;
    static constexpr std::size_t tagBytes = 8;
    static constexpr std::size_t maxTags = 8;
    /// Shortest query; the encoder pads up to it with zeros.
    static constexpr std::size_t queryMinBytes = 48;
    static constexpr std::size_t replyBytes = 16;
    /// Longest query the decoder accepts.
    static constexpr std::size_t maxDatagramBytes = 512;

    /// None unless the nonce is 16 bytes and there are at most 8 tags of 8 bytes each. The tag
    /// count is not checked against the kind.
    static std::optional<Bytes> encode(const DiscoveryQuery& query);
    /// None unless the port is not 0 and the value is 8 bytes.
    static std::optional<Bytes> encode(const DiscoveryReply& reply);
    static std::optional<DiscoveryQuery> decodeQuery(ByteView datagram);
    static std::optional<DiscoveryReply> decodeReply(ByteView datagram);
    /// Whether `datagram` has the shape of a reply (its length, magic, version, kind and a port that
    /// is not 0), without reading its value or allocating: the check a receiver makes before it
    /// spends anything on a datagram from the network.
    static bool mayBeReply(ByteView datagram);
};

} // namespace velmora
