#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

/// How steadily a paced camera output delivered pictures, summarised per window. Keeps only counters,
/// two times and the longest gap. A window closes only when a record arrives at or after its start
/// plus `window`; that record opens the next window. Times are nanoseconds of a monotonic clock;
/// differences wrap modulo 2^64. A plain value.
class CameraDeliveryStats {
public:
    enum class Kind { newPicture, repeated, placeholder };

    struct Summary {
        std::int64_t frames = 0;
        std::int64_t newPictures = 0;
        std::int64_t repeated = 0;
        std::int64_t placeholders = 0;
        /// Records per second over the window; 0 in the running window.
        double fps = 0;
        /// Longest time between two consecutive records inside the window.
        double longestGapMs = 0;
        friend bool operator==(const Summary&, const Summary&) = default;
    };

    explicit CameraDeliveryStats(std::uint64_t windowNs) : window_(windowNs) {}

    std::uint64_t window() const { return window_; }
    /// The running window so far.
    const Summary& current() const { return current_; }

    /// Counts one delivery at `atNs`; gives the summary of the window this record closes, if any.
    std::optional<Summary> record(Kind kind, std::uint64_t atNs);

private:
    std::uint64_t window_;
    std::optional<std::uint64_t> start_;
    std::uint64_t last_ = 0;
    Summary current_;
};

} // namespace velmora
