/*
 * Holds the latest frame at a fixed length and replays it when one is missing; the stored copy is
 * also what gets appended.
 */
#include "FeatureMicrophone/RepeatConcealer.h"

#include <algorithm>

namespace velmora {

RepeatConcealer::RepeatConcealer(int frameSamples, int channels)
    : count_(static_cast<std::size_t>(std::max(frameSamples, 0)) *
             static_cast<std::size_t>(std::max(channels, 0))) {
    last_.reserve(count_);
}

void RepeatConcealer::append(std::span<const float> frame, std::vector<float>& out) {
    last_.clear();
    // With count_ 4, a 3-sample frame gets one zero first, and a 6-sample frame loses its first
    // two.
    if (frame.size() < count_) last_.resize(count_ - frame.size(), 0.0f);
    const auto kept = std::min(frame.size(), count_);
    last_.insert(last_.end(), frame.end() - static_cast<std::ptrdiff_t>(kept), frame.end());
    out.insert(out.end(), last_.begin(), last_.end());
}

void RepeatConcealer::conceal(std::vector<float>& out) {
    if (last_.empty()) {
        out.resize(out.size() + count_, 0.0f);
        return;
    }
    // Halving in place makes the fade compound over consecutive losses.
    for (auto& sample : last_)
        sample *= 0.5f;
    out.insert(out.end(), last_.begin(), last_.end());
}

} // namespace velmora
