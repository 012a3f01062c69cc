/*
 * Sorts each delivery into the running window or, once the window's length has passed, closes that
 * window and counts the delivery as the first of the next.
 */
#include "FeatureCamera/CameraDeliveryStats.h"

#include <algorithm>

namespace velmora {

std::optional<CameraDeliveryStats::Summary> CameraDeliveryStats::record(Kind kind, std::uint64_t atNs) {
    std::optional<Summary> closed;
    if (!start_) {
        start_ = atNs;
        current_ = {};
    } else if (const std::uint64_t elapsed = atNs - *start_; elapsed < window_) {
        const double gapMs = static_cast<double>(atNs - last_) / 1'000'000.0;
        current_.longestGapMs = std::max(current_.longestGapMs, gapMs);
    } else {
        // The gap up to this closing record is not measured: it belongs to neither window.
        closed = current_;
        // With a window of 1 s, 30 records followed by one 1.2 s after the start give 30 / 1.2 =
        // 25 fps: the elapsed time divides, not `window_`.
        closed->fps = static_cast<double>(current_.frames) / (static_cast<double>(elapsed) / 1'000'000'000.0);
        start_ = atNs;
        current_ = {};
    }
    last_ = atNs;
    ++current_.frames;
    switch (kind) {
    case Kind::newPicture:
        ++current_.newPictures;
        break;
    case Kind::repeated:
        ++current_.repeated;
        break;
    case Kind::placeholder:
        ++current_.placeholders;
        break;
    }
    return closed;
}

} // namespace velmora
