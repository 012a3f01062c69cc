#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstddef>
#include <cstdint>

namespace velmora {

/// The hourly 8-byte token a paired phone publishes in its mDNS advertisement; only a holder of the
/// pairing key recognises it. Pure functions; the caller supplies the wall-clock time.
class PresenceToken {
public:
    PresenceToken() = delete;

    static constexpr std::size_t size = 8;

    /// Whole hours since the Unix epoch, rounded down (so -1 ms is hour -1).
    static std::int64_t hour(std::int64_t wallMillis);
    /// First 8 bytes of HMAC(kPair; presence label + hour as 8 bytes big-endian, two's complement).
    static Bytes forHour(ByteView kPair, std::int64_t hour);
    /// The token of the hour that `wallMillis` falls in.
    static Bytes compute(ByteView kPair, std::int64_t wallMillis);
    /// True when `token` is the token of the hour before, of, or after `wallMillis` (constant-time
    /// comparisons); a token of any other length never matches.
    static bool matches(ByteView token, ByteView kPair, std::int64_t wallMillis);
};

} // namespace velmora
