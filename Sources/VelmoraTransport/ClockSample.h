#pragma once

#include "VelmoraProtocol/RealtimeControl.h"

#include <cstdint>
#include <optional>

namespace velmora {

/// One timestamp exchange with the phone turned into a clock offset and a round trip, in microseconds.
struct ClockSample {
    /// Positive when the phone's clock is ahead of the computer's.
    std::int64_t offsetUs = 0;
    /// The round trip without the time the phone held the message.
    std::int64_t rttUs = 0;

    /// `t0`: the computer sent the ping (computer's clock); `t1`: the phone received it and `t2`: the
    /// phone sent the pong (phone's clock); `t3`: the computer received the pong (computer's clock).
    /// offset = floor(((t1 − t0) + (t2 − t3)) / 2), rtt = (t3 − t0) − (t2 − t1). Nothing when any
    /// difference or sum leaves the signed 64-bit range.
    static std::optional<ClockSample> of(std::int64_t t0, std::int64_t t1, std::int64_t t2, std::int64_t t3);

    /// The sample of a received clock pong, `t3` being when it arrived. The times on the wire are
    /// unsigned, so a pong carrying a time of 2^63 µs or more is refused before any arithmetic, and so
    /// is one whose times cannot describe a real exchange: answered before it was sent (t3 < t0), sent
    /// back before it arrived (t2 < t1), or held by the phone longer than the whole round trip. The
    /// caller drops the pong when this gives nothing.
    static std::optional<ClockSample> fromPong(const ClockSyncPong& pong, std::int64_t t3);

    friend bool operator==(const ClockSample&, const ClockSample&) = default;
};

} // namespace velmora
