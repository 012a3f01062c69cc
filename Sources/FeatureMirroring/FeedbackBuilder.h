#pragma once

#include "VelmoraProtocol/RealtimeControl.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace velmora {

/// What the receiver observes during one feedback window (bytes, fragment loss, parity repairs,
/// NACKed indices, per-frame one-way delay, presentation rate), turned into the 32-byte `RtFeedback`
/// report the pipeline sends every feedback interval. Times are microseconds of the caller's
/// monotonic clock. A plain value owned by one pipeline and touched only on its queue.
class FeedbackBuilder {
public:
    /// Delay samples of the last 300 ms feed the gradient.
    static constexpr std::uint64_t trendWindowUs = 300'000;
    /// The gradient is reported as microseconds of delay change per 50 ms.
    static constexpr double gradientPerUs = 50'000.0;

    struct OwdSample {
        std::uint64_t at = 0;
        std::int64_t owd = 0;
        friend bool operator==(const OwdSample&, const OwdSample&) = default;
    };

    /// A video packet of `bytes` bytes arrived.
    void packet(std::uint64_t bytes, std::uint64_t nowUs);
    void nacked(std::int64_t count) { nacks += count; }
    void recovered(std::int64_t count) { fecRecovered += count; }
    /// A frame's accounting ended: its announced fragment count, the fragments that arrived (only up
    /// to the count is counted), its smallest one-way delay (none when unknown), whether it completed.
    void frameDone(std::uint32_t frameID, std::int64_t fragments, std::int64_t received,
                   std::optional<std::int64_t> minOwdUs, bool complete, std::uint64_t nowUs);
    /// A frame was shown.
    void presented(std::uint32_t frameID, std::uint64_t nowUs);
    /// The report of the window that ends now; a new window starts.
    RtFeedback flush(std::uint64_t nowUs);

    /// Least-squares slope of the delay over time, in microseconds per 50 ms, rounded half away from
    /// zero; 0 for fewer than two samples or samples that all share one time. Positive: delay grows.
    static std::int64_t trend(const std::vector<OwdSample>& samples);

    std::optional<std::uint64_t> windowStartUs;
    std::uint64_t bytes = 0;
    std::int64_t fragmentsReceived = 0;
    std::int64_t fragmentsExpected = 0;
    std::int64_t fecRecovered = 0;
    std::int64_t nacks = 0;
    /// Kept across windows; only the last `trendWindowUs` count.
    std::vector<OwdSample> frameOwd;
    double jitterUs = 0;
    std::optional<std::int64_t> lastFrameOwd;
    std::uint32_t lastComplete = 0;
    std::uint32_t lastPresented = 0;
    /// Presentation times of the last second (pruned when a frame is presented).
    std::deque<std::uint64_t> presentedTimes;
};

} // namespace velmora
