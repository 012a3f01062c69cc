#include "FeatureMicrophone/Resampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace velmora {

Resampler::Resampler(int channels) : channels_(std::max(channels, 1)) {
    pending_.reserve(static_cast<std::size_t>(channels_) * 4096);
    pending_.assign(static_cast<std::size_t>(channels_), 0.0f);
}

double Resampler::heldFrames() const {
    return static_cast<double>(pending_.size() / static_cast<std::size_t>(channels_)) - position_;
}

double Resampler::usableRatio(double ratio) {
    return std::isfinite(ratio) && ratio >= minRatio && ratio <= maxRatio ? ratio : 1.0;
}

void Resampler::process(std::span<const float> input, double ratio, std::vector<float>& out) {
    ratio = usableRatio(ratio);
    const auto channels = static_cast<std::size_t>(channels_);
    pending_.insert(pending_.end(), input.begin(), input.end());
    const std::size_t frames = pending_.size() / channels;

    while (static_cast<std::size_t>(position_) + lookaheadFrames < frames) {
        const auto i = static_cast<std::size_t>(position_);
        const auto t = static_cast<float>(position_ - static_cast<double>(i));
        const float* p = pending_.data() + (i - 1) * channels;
        for (std::size_t c = 0; c < channels; ++c) {
            const float p0 = p[c];
            const float p1 = p[channels + c];
            const float p2 = p[2 * channels + c];
            const float p3 = p[3 * channels + c];
            out.push_back(
                p1 + 0.5f * t *
                         ((p2 - p0) + t * ((2 * p0 - 5 * p1 + 4 * p2 - p3) + t * (3 * (p1 - p2) + p3 - p0))));
        }
        position_ += ratio;
    }

    // Keep one frame of history before the read position.
    const auto consumed = static_cast<std::size_t>(position_) - 1;
    if (consumed >= 1) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed * channels));
        position_ -= static_cast<double>(consumed);
    }
}

} // namespace velmora
