#include "FeatureCamera/CameraStreamState.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {

std::optional<CameraLensInfo> CameraStreamInfo::lens() const {
    const auto found = std::ranges::find(lenses, controls.lensID, &CameraLensInfo::id);
    if (found == lenses.end()) return std::nullopt;
    return *found;
}

bool holdsUntilAsked(const CameraStopReason& reason) {
    using K = CameraStopReason::Kind;
    return reason.kind == K::held || reason.kind == K::takenOver || reason.kind == K::stoppedOnPhone;
}

bool CameraStreamState::isActive() const {
    return std::holds_alternative<Starting>(value) || std::holds_alternative<Live>(value);
}

std::optional<std::uint64_t> CameraStreamState::videoLatencyUs(std::optional<double> p50Ms) const {
    if (!std::holds_alternative<Live>(value) || !p50Ms || std::isnan(*p50Ms)) return std::nullopt;
    const double us = std::max(*p50Ms, 0.0) * 1000.0;
    // 2^64 is exact as a double; anything from there up (infinity included) cannot be converted.
    constexpr double limit = 18446744073709551616.0;
    if (us >= limit) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(us);
}

} // namespace velmora
