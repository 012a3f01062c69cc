/*
 * Turns successive buffer-depth errors into a resampling ratio through one running average kept
 * between calls.
 */
#include "FeatureMicrophone/DriftCorrector.h"

#include <algorithm>

namespace velmora {

DriftCorrector::DriftCorrector(double gainPPMPerFrame, double maxPPM, double smoothing)
    : gain_(gainPPMPerFrame / 1'000'000), maxRatioDelta_(maxPPM / 1'000'000), smoothing_(smoothing) {}

double DriftCorrector::update(double depthFrames, double targetFrames) {
    const double e = depthFrames - targetFrames;
    if (!error_)
        error_ = e;
    else
        *error_ += (e - *error_) * smoothing_;
    // Only the ratio is limited; the stored average may go beyond and must shrink back first.
    return 1 + std::min(maxRatioDelta_, std::max(-maxRatioDelta_, *error_ * gain_));
}

} // namespace velmora
