/*
 * Keeps one applied delay between calls and replaces it only when the latency gap moves far enough
 * or reaches either limit.
 */
#include "FeatureMicrophone/LipSync.h"

#include <algorithm>
#include <cmath>

namespace velmora {

LipSync::LipSync(std::uint64_t frameNanos, std::uint64_t maxDelayNanos, std::uint64_t hysteresisNanos)
    : frameNanos_(static_cast<double>(frameNanos)), maxDelay_(static_cast<double>(maxDelayNanos)),
      hysteresis_(static_cast<double>(hysteresisNanos)) {}

double LipSync::update(std::uint64_t audioLatency, std::optional<std::uint64_t> videoLatency, bool enabled) {
    if (!enabled || !videoLatency) {
        delayNanos_ = 0;
        return 0;
    }
    // In floating point: the video may well be faster than the audio.
    const double want = std::max(0.0, static_cast<double>(*videoLatency) - static_cast<double>(audioLatency));
    const double candidate = std::min(maxDelay_, want);
    // Both limits bypass the hysteresis, otherwise a delay close to one could stay short of it.
    // With hysteresis 10 and delay 15, a candidate of 20 changes nothing.
    if (std::fabs(candidate - delayNanos_) >= hysteresis_ || candidate == 0 || candidate == maxDelay_)
        delayNanos_ = candidate;
    return delayNanos_ / frameNanos_;
}

} // namespace velmora
