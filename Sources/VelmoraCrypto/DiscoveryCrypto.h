#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstddef>
#include <cstdint>

namespace velmora {

/// Tags of UDP discovery queries and proofs of their replies, 8 bytes each: keyed by the pairing key
/// for a paired phone, by the QR secret for a phone being paired. Pure; safe on any thread.
class DiscoveryCrypto {
public:
    DiscoveryCrypto() = delete;

    static constexpr std::size_t size = 8;

    /// Tag of a query for a paired phone: mac(kPair, query-tag label, hour (8 bytes BE), nonce).
    static Bytes queryTag(ByteView kPair, std::int64_t hour, ByteView nonce);
    /// Proof in a paired phone's reply: mac(kPair, reply-proof label, nonce, control port (2 bytes BE)).
    static Bytes replyProof(ByteView kPair, ByteView nonce, std::uint16_t controlPort);
    /// Constant-time test of a reply value against replyProof of the same inputs.
    static bool replyProofMatches(ByteView value, ByteView kPair, ByteView nonce, std::uint16_t controlPort);
    /// Tag of a QR pairing query: mac(secret, pairing-tag label, nonce).
    static Bytes pairTag(ByteView secret, ByteView nonce);
    /// Proof in a QR pairing reply: mac(secret, pairing-reply-proof label, nonce, control port (2 bytes BE)).
    /// Not the 32-byte PairingCrypto::pairProof of the QR exchange.
    static Bytes pairProof(ByteView secret, ByteView nonce, std::uint16_t controlPort);
    /// Constant-time test of a reply value against pairProof of the same inputs.
    static bool pairProofMatches(ByteView value, ByteView secret, ByteView nonce, std::uint16_t controlPort);
};

} // namespace velmora
