#include "VelmoraCrypto/DiscoveryCrypto.h"

#include "VelmoraCore/ByteWriter.h"
#include "VelmoraCrypto/ProtocolLabels.h"
#include "VelmoraCrypto/VLCrypto.h"

#include <array>
#include <string_view>

namespace velmora {

namespace {

// The first 8 bytes of HMAC(key; label + parts).
Bytes mac(ByteView key, std::string_view label, std::initializer_list<ByteView> parts) {
    std::array<ByteView, 4> message{};
    std::size_t count = 0;
    message[count++] = asBytes(label);
    for (const auto& part : parts)
        message[count++] = part;
    auto full = VLCrypto::hmacSHA256(key, std::span(message.data(), count));
    full.resize(DiscoveryCrypto::size);
    return full;
}

// A signed 64-bit value as 8 bytes, most significant first (two's complement).
Bytes u64(std::int64_t value) {
    ByteWriter out(8);
    out.u64(static_cast<std::uint64_t>(value));
    return std::move(out).data();
}

Bytes u16(std::uint16_t value) {
    ByteWriter out(2);
    out.u16(value);
    return std::move(out).data();
}

} // namespace

Bytes DiscoveryCrypto::queryTag(ByteView kPair, std::int64_t hour, ByteView nonce) {
    const auto hourBytes = u64(hour);
    return mac(kPair, ProtocolLabels::queryTagLabel, {hourBytes, nonce});
}

Bytes DiscoveryCrypto::replyProof(ByteView kPair, ByteView nonce, std::uint16_t controlPort) {
    const auto port = u16(controlPort);
    return mac(kPair, ProtocolLabels::replyProofLabel, {nonce, port});
}

bool DiscoveryCrypto::replyProofMatches(ByteView value, ByteView kPair, ByteView nonce,
                                        std::uint16_t controlPort) {
    return VLCrypto::equal(value, replyProof(kPair, nonce, controlPort));
}

Bytes DiscoveryCrypto::pairTag(ByteView secret, ByteView nonce) {
    return mac(secret, ProtocolLabels::pairTagLabel, {nonce});
}

Bytes DiscoveryCrypto::pairProof(ByteView secret, ByteView nonce, std::uint16_t controlPort) {
    const auto port = u16(controlPort);
    return mac(secret, ProtocolLabels::pairReplyProofLabel, {nonce, port});
}

bool DiscoveryCrypto::pairProofMatches(ByteView value, ByteView secret, ByteView nonce,
                                       std::uint16_t controlPort) {
    return VLCrypto::equal(value, pairProof(secret, nonce, controlPort));
}

} // namespace velmora
