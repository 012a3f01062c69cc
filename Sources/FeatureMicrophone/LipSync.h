#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

/// How much extra delay keeps the microphone in step with the phone camera's video: the video's
/// extra latency over the audio's, at most `maxDelay`, changed only in steps of at least
/// `hysteresis` (except to exactly 0 or exactly the maximum). Times in nanoseconds.
class LipSync {
public:
    LipSync(std::uint64_t frameNanos, std::uint64_t maxDelayNanos, std::uint64_t hysteresisNanos);

    /// The delay currently applied, in nanoseconds.
    double delayNanos() const { return delayNanos_; }

    /// The extra delay to apply, in (fractional) frames: 0 when disabled or when no video latency is
    /// known.
    double update(std::uint64_t audioLatency, std::optional<std::uint64_t> videoLatency, bool enabled);

private:
    double frameNanos_;
    double maxDelay_;
    double hysteresis_;
    double delayNanos_ = 0;
};

} // namespace velmora
