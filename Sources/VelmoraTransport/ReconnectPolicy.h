#pragma once

#include "VelmoraCore/RandomSource.h"

#include <cstdint>

namespace velmora {

/// Spaces reconnection attempts: each call hands out the next delay of an exponential back-off
/// (`initialMs` doubling up to `maxMs`) with symmetric random jitter; `reset` starts the series again.
/// A plain value owned by one task; it takes no lock. The random source must outlive the policy.
class ReconnectPolicy {
public:
    /// `jitter` is the relative amplitude: 0.2 spreads every delay over plus or minus 20 %. The caller
    /// keeps the configuration sane: `initialMs` and `maxMs` non-negative, and `maxMs` × (1 + `jitter`)
    /// within the signed 64-bit range.
    ReconnectPolicy(RandomSource& random, std::int64_t initialMs, std::int64_t maxMs, double jitter);

    /// The next delay in milliseconds; advances the policy.
    std::int64_t nextDelayMs();

    /// The next delay is again based on `initialMs`.
    void reset() { attempt_ = 0; }

    /// How many delays were handed out since construction or the last reset.
    std::int64_t attempt() const { return attempt_; }

private:
    RandomSource* random_;
    std::int64_t initialMs_;
    std::int64_t maxMs_;
    double jitter_;
    std::int64_t attempt_ = 0;
};

} // namespace velmora
