#pragma once

#include <span>
#include <vector>

namespace velmora {

/// Applies a resampling ratio close to 1 with cubic Catmull-Rom interpolation over interleaved float
/// frames. Output frame j is read at input position 1 + j * ratio (one frame of history before the
/// read position, two of lookahead after it), so at ratio 1 the input comes out unchanged, two
/// frames late. Room for 4096 input frames is reserved at construction; consumed input is removed in
/// one block per call.
///
/// A ratio that is not finite or lies outside `minRatio` … `maxRatio` is taken as 1: drift
/// correction never asks for more than a fraction of a percent, and a ratio of 0, a negative one or
/// NaN would never advance the read position.
class Resampler {
public:
    /// Input frames that must follow the read position before a frame can be produced.
    static constexpr int lookaheadFrames = 2;
    static constexpr double minRatio = 0.5;
    static constexpr double maxRatio = 2.0;

    explicit Resampler(int channels);

    int channels() const { return channels_; }
    /// Input frames held and not yet played.
    double heldFrames() const;
    /// The ratio `process` uses for `ratio`.
    static double usableRatio(double ratio);

    /// Consumes one block of interleaved input and appends as many output frames as it allows.
    void process(std::span<const float> input, double ratio, std::vector<float>& out);

private:
    int channels_;
    std::vector<float> pending_;
    double position_ = 1.0;
};

} // namespace velmora
