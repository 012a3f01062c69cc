#include "VelmoraCrypto/PresenceToken.h"

#include "VelmoraCore/ByteWriter.h"
#include "VelmoraCrypto/ProtocolLabels.h"
#include "VelmoraCrypto/VLCrypto.h"

namespace velmora {

namespace {
constexpr std::int64_t kMillisPerHour = 3'600'000;
}

std::int64_t PresenceToken::hour(std::int64_t wallMillis) {
    const std::int64_t quotient = wallMillis / kMillisPerHour;
    return (wallMillis % kMillisPerHour < 0) ? quotient - 1 : quotient;
}

Bytes PresenceToken::forHour(ByteView kPair, std::int64_t hour) {
    ByteWriter hourBytes(8);
    hourBytes.u64(static_cast<std::uint64_t>(hour));
    auto mac = VLCrypto::hmacSHA256(kPair, {asBytes(ProtocolLabels::presenceLabel), hourBytes.data()});
    mac.resize(size);
    return mac;
}

Bytes PresenceToken::compute(ByteView kPair, std::int64_t wallMillis) {
    return forHour(kPair, hour(wallMillis));
}

bool PresenceToken::matches(ByteView token, ByteView kPair, std::int64_t wallMillis) {
    if (token.size() != size) return false;
    const std::int64_t h = hour(wallMillis);
    for (const std::int64_t d : {-1, 0, 1}) {
        if (VLCrypto::equal(token, forHour(kPair, h + d))) return true;
    }
    return false;
}

} // namespace velmora
