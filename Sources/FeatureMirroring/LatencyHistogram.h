#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

/// Capture-to-presentation latencies in 500 µs buckets up to 250 ms, plus one bucket for everything
/// longer. Quantiles answer with the upper edge of the bucket where they fall. A plain value.
class LatencyHistogram {
public:
    static constexpr std::uint64_t bucketUs = 500;
    static constexpr std::size_t buckets = 500;

    void record(std::uint64_t us);
    /// The upper edge of the first bucket where the running count reaches ceil(total × q) (for a
    /// target of 0, the first non-empty bucket): a multiple of 500 µs from 500 to 250,500. None when
    /// empty. `q` outside 0…1 is taken as the nearer end.
    std::optional<std::uint64_t> quantile(double q) const;
    void merge(const LatencyHistogram& other);
    void reset();
    std::uint64_t total() const { return total_; }

private:
    std::array<std::uint32_t, buckets + 1> counts_{};
    std::uint64_t total_ = 0;
};

/// Latencies over the recent past: samples go into `current`, which becomes `previous` every 2.5 s,
/// so quantiles cover between 2.5 and 5 s of samples; the last 60 samples are kept for a sparkline.
class RollingLatency {
public:
    static constexpr std::uint64_t swapIntervalUs = 2'500'000;
    static constexpr std::size_t recentLimit = 60;

    void record(std::uint64_t latencyUs, std::uint64_t nowUs);
    std::optional<std::uint64_t> p50() const { return merged().quantile(0.5); }
    std::optional<std::uint64_t> p95() const { return merged().quantile(0.95); }
    /// `previous` with `current` added.
    LatencyHistogram merged() const;
    /// The last samples, oldest first.
    std::vector<std::uint64_t> recent() const;

    const LatencyHistogram& current() const { return current_; }
    const LatencyHistogram& previous() const { return previous_; }

private:
    LatencyHistogram current_;
    LatencyHistogram previous_;
    std::optional<std::uint64_t> swappedAtUs_;
    // A ring of the last samples: no allocation per sample.
    std::array<std::uint64_t, recentLimit> recent_{};
    std::size_t recentStart_ = 0;
    std::size_t recentCount_ = 0;
};

} // namespace velmora
