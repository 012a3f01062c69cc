#pragma once

#include <optional>

namespace velmora {

/// Compares how much audio is buffered with how much should be, smooths the difference and turns it
/// into a resampling ratio close to 1, so that the phone's clock and the reader's may run at slightly
/// different rates. A ratio above 1 consumes input faster than real time and so drains the buffers.
class DriftCorrector {
public:
    /// Gain and limit in parts per million (of the ratio, per frame of error); `smoothing` is the
    /// weight of a new error sample.
    DriftCorrector(double gainPPMPerFrame, double maxPPM, double smoothing);

    double gain() const { return gain_; }
    double maxRatioDelta() const { return maxRatioDelta_; }
    double smoothing() const { return smoothing_; }
    /// The smoothed depth error in frames; none before the first update.
    std::optional<double> error() const { return error_; }

    /// The resampling ratio for the next frame: 1 + the smoothed error times the gain, within
    /// 1 ± maxRatioDelta.
    double update(double depthFrames, double targetFrames);

private:
    double gain_;
    double maxRatioDelta_;
    double smoothing_;
    std::optional<double> error_;
};

} // namespace velmora
