/*
 * Estimates a clock offset and a round-trip time from four timestamps, t0 and t3 read on one
 * clock, t1 and t2 on the other. fromPong screens a reply's times before and after handing them to
 * `of`, which does the arithmetic.
 */
#include "VelmoraTransport/ClockSample.h"

namespace velmora {

std::optional<ClockSample> ClockSample::of(std::int64_t t0, std::int64_t t1, std::int64_t t2,
                                           std::int64_t t3) {
    std::int64_t outbound = 0; // t1 − t0
    std::int64_t inbound = 0;  // t2 − t3
    std::int64_t sum = 0;
    std::int64_t elapsed = 0; // t3 − t0
    std::int64_t held = 0;    // t2 − t1
    std::int64_t rtt = 0;
    // Times 100, 160, 170, 130 give a sum of 60 + 40, so offset 50, and rtt 30 − 10 = 20. Any
    // overflowing step yields no sample.
    if (__builtin_sub_overflow(t1, t0, &outbound) || __builtin_sub_overflow(t2, t3, &inbound) ||
        __builtin_add_overflow(outbound, inbound, &sum) || __builtin_sub_overflow(t3, t0, &elapsed) ||
        __builtin_sub_overflow(t2, t1, &held) || __builtin_sub_overflow(elapsed, held, &rtt))
        return std::nullopt;
    // An arithmetic shift halves rounding toward negative infinity (7 → 3, −1 → −1, −3 → −2).
    return ClockSample{sum >> 1, rtt};
}

std::optional<ClockSample> ClockSample::fromPong(const ClockSyncPong& pong, std::int64_t t3) {
    if (!pong.isUsable()) return std::nullopt;
    const auto t0 = static_cast<std::int64_t>(pong.t0);
    const auto t1 = static_cast<std::int64_t>(pong.t1);
    const auto t2 = static_cast<std::int64_t>(pong.t2);
    if (t3 < t0 || t2 < t1) return std::nullopt;
    auto sample = of(t0, t1, t2, t3);
    // A hold longer than the whole exchange, say 15 against 10, makes rtt negative.
    if (!sample || sample->rttUs < 0) return std::nullopt;
    return sample;
}

} // namespace velmora
