/*
 * Counts latencies into fixed buckets and reads quantiles back from the counts. The rolling
 * variant fills one histogram, moves it aside at intervals and merges both for a reading, while a
 * ring keeps the newest raw samples. Nothing here locks, so threads sharing an object must take
 * turns.
 */
#include "FeatureMirroring/LatencyHistogram.h"

#include <cmath>

namespace velmora {

void LatencyHistogram::record(std::uint64_t us) {
    // 499 µs falls in bucket 0, 500 µs in bucket 1, and 250,000 µs or more in the extra last one.
    const auto bucket = us >= bucketUs * buckets ? buckets : static_cast<std::size_t>(us / bucketUs);
    ++counts_[bucket];
    ++total_;
}

std::optional<std::uint64_t> LatencyHistogram::quantile(double q) const {
    if (total_ == 0) return std::nullopt;
    if (!(q > 0)) q = 0; // also not a number
    if (q > 1) q = 1;
    const auto target = static_cast<std::uint64_t>(std::ceil(static_cast<double>(total_) * q));
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        running += counts_[i];
        // Skips leading empty buckets, which a target of 0 would otherwise match.
        if (running == 0) continue;
        if (running >= target) return (i + 1) * bucketUs;
    }
    return (buckets + 1) * bucketUs;
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i)
        counts_[i] += other.counts_[i];
    total_ += other.total_;
}

void LatencyHistogram::reset() {
    counts_.fill(0);
    total_ = 0;
}

void RollingLatency::record(std::uint64_t latencyUs, std::uint64_t nowUs) {
    if (!swappedAtUs_) {
        swappedAtUs_ = nowUs;
    } else if (nowUs - *swappedAtUs_ >= swapIntervalUs) {
        // Swapping before the new sample is counted puts that sample in the fresh half.
        previous_ = current_;
        current_.reset();
        swappedAtUs_ = nowUs;
    }
    current_.record(latencyUs);
    if (recentCount_ < recentLimit) {
        recent_[(recentStart_ + recentCount_++) % recentLimit] = latencyUs;
    } else {
        // When full, the oldest slot is overwritten and the start moves on, which keeps recent()
        // in order.
        recent_[recentStart_] = latencyUs;
        recentStart_ = (recentStart_ + 1) % recentLimit;
    }
}

LatencyHistogram RollingLatency::merged() const {
    auto both = previous_;
    both.merge(current_);
    return both;
}

std::vector<std::uint64_t> RollingLatency::recent() const {
    std::vector<std::uint64_t> out;
    out.reserve(recentCount_);
    for (std::size_t i = 0; i < recentCount_; ++i)
        out.push_back(recent_[(recentStart_ + i) % recentLimit]);
    return out;
}

} // namespace velmora
