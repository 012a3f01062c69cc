#include "FeatureMicrophone/Resampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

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

namespace {

// Four lanes of float in the compiler's portable vector extension: the same IEEE operations as the
// scalar form, lane by lane, so the output does not change by a bit.
using Lanes = float __attribute__((vector_size(16)));

Lanes load(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

float cubic(float p0, float p1, float p2, float p3, float t) {
    return p1 + 0.5f * t *
                    ((p2 - p0) +
                     t * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) + t * (3.0f * (p1 - p2) + p3 - p0)));
}

Lanes cubic(Lanes p0, Lanes p1, Lanes p2, Lanes p3, Lanes t) {
    return p1 + 0.5f * t *
                    ((p2 - p0) +
                     t * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) + t * (3.0f * (p1 - p2) + p3 - p0)));
}

// Output frames a block at a time, gathered on the stack and appended together, so the output grows
// a block at a time rather than sample by sample.
class Block {
public:
    explicit Block(std::vector<float>& out) : out_(out) {}
    ~Block() { out_.insert(out_.end(), samples_, samples_ + filled_); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    float* room(std::size_t n) {
        if (filled_ + n > size) {
            out_.insert(out_.end(), samples_, samples_ + filled_);
            filled_ = 0;
        }
        float* to = samples_ + filled_;
        filled_ += n;
        return to;
    }

private:
    static constexpr std::size_t size = 512;
    std::vector<float>& out_;
    float samples_[size];
    std::size_t filled_ = 0;
};

// The read positions are stepped one by one (each is the previous plus the ratio, as the scalar form
// has them); mono and stereo then interpolate four samples at once: four frames of one channel, or
// two frames of two.
double interpolate(const float* pending, std::size_t frames, std::size_t channels, double position,
                   double ratio, std::vector<float>& out) {
    Block block(out);
    const std::size_t batch = channels == 1 ? 4 : channels == 2 ? 2 : 1;
    std::size_t index[4];
    float t[4];
    while (true) {
        std::size_t n = 0;
        for (; n < batch && static_cast<std::size_t>(position) + Resampler::lookaheadFrames < frames; ++n) {
            index[n] = static_cast<std::size_t>(position);
            t[n] = static_cast<float>(position - static_cast<double>(index[n]));
            position += ratio;
        }
        if (n == batch && batch == 4) {
            // Four frames of mono: each load holds one frame's four neighbours; transposed, each
            // vector holds one neighbour of the four frames.
            const Lanes a = load(pending + index[0] - 1), b = load(pending + index[1] - 1),
                        c = load(pending + index[2] - 1), d = load(pending + index[3] - 1);
            const Lanes ab01 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
            const Lanes cd01 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
            const Lanes ab23 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
            const Lanes cd23 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
            const Lanes r =
                cubic(__builtin_shufflevector(ab01, cd01, 0, 1, 4, 5),
                      __builtin_shufflevector(ab01, cd01, 2, 3, 6, 7),
                      __builtin_shufflevector(ab23, cd23, 0, 1, 4, 5),
                      __builtin_shufflevector(ab23, cd23, 2, 3, 6, 7), Lanes{t[0], t[1], t[2], t[3]});
            std::memcpy(block.room(4), &r, sizeof r);
            continue;
        }
        if (n == batch && batch == 2) {
            // Two frames of stereo: the lanes are (frame, channel) pairs.
            const float* pa = pending + (index[0] - 1) * 2;
            const float* pb = pending + (index[1] - 1) * 2;
            const Lanes a01 = load(pa), a23 = load(pa + 4), b01 = load(pb), b23 = load(pb + 4);
            const Lanes r = cubic(
                __builtin_shufflevector(a01, b01, 0, 1, 4, 5), __builtin_shufflevector(a01, b01, 2, 3, 6, 7),
                __builtin_shufflevector(a23, b23, 0, 1, 4, 5), __builtin_shufflevector(a23, b23, 2, 3, 6, 7),
                Lanes{t[0], t[0], t[1], t[1]});
            std::memcpy(block.room(4), &r, sizeof r);
            continue;
        }
        for (std::size_t k = 0; k < n; ++k) {
            const float* p = pending + (index[k] - 1) * channels;
            float* to = block.room(channels);
            for (std::size_t c = 0; c < channels; ++c)
                to[c] = cubic(p[c], p[channels + c], p[2 * channels + c], p[3 * channels + c], t[k]);
        }
        if (n < batch) return position;
    }
}

} // namespace

void Resampler::process(std::span<const float> input, double ratio, std::vector<float>& out) {
    ratio = usableRatio(ratio);
    const auto channels = static_cast<std::size_t>(channels_);
    pending_.insert(pending_.end(), input.begin(), input.end());
    const std::size_t frames = pending_.size() / channels;
    position_ = interpolate(pending_.data(), frames, channels, position_, ratio, out);

    // Keep one frame of history before the read position.
    const auto consumed = static_cast<std::size_t>(position_) - 1;
    if (consumed >= 1) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed * channels));
        position_ -= static_cast<double>(consumed);
    }
}

} // namespace velmora
