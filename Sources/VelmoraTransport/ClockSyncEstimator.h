#pragma once

#include "VelmoraTransport/ClockSample.h"

#include <cstdint>
#include <deque>
#include <optional>

namespace velmora {

/// Estimates the phone's clock offset from recent clock samples: it keeps the last `window` samples
/// and answers with the median offset of the `best` samples that had the shortest round trips. A
/// plain value touched by its owner on one serial context; it takes no lock.
class ClockSyncEstimator {
public:
    /// Both at least 1 (every user passes 16 and 4).
    ClockSyncEstimator(std::int64_t window, std::int64_t best);

    /// Appends a sample, forgetting the oldest ones beyond `window`.
    void add(const ClockSample& sample);

    /// The estimate, or nothing while no sample is held. Among samples with equal round trips the
    /// older one counts first; an even count gives the floor of the mean of the two middle offsets.
    std::optional<std::int64_t> offsetUs() const;
    /// The smallest round trip held, or nothing while no sample is held.
    std::optional<std::int64_t> minRttUs() const;
    std::int64_t sampleCount() const { return static_cast<std::int64_t>(samples_.size()); }

private:
    std::deque<ClockSample> samples_; // oldest first
    std::size_t window_;
    std::size_t best_;
};

} // namespace velmora
