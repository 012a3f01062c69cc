#include "FeatureControl/ControlGeometry.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

bool usableSide(double side) {
    return std::isfinite(side) && side > 0;
}

// v over the segment that starts at `start` and is `length` long, as 0 at the start to 65535 at the
// end, rounded with halves away from zero and limited to the range. The limit is applied before the
// conversion, so any double gives a defined result; a value that is not a number gives 0.
std::uint16_t axis(double v, double start, double length) {
    const double n = std::round((v - start) / length * 65535.0);
    if (std::isnan(n)) return 0;
    return static_cast<std::uint16_t>(std::clamp(n, 0.0, 65535.0));
}

} // namespace

ControlGeometry::Rect ControlGeometry::contentRect() const {
    if (!usableSide(videoSize.width) || !usableSide(videoSize.height) || !usableSide(viewSize.width) ||
        !usableSide(viewSize.height))
        return {};
    if (videoSize.height * viewSize.width > videoSize.width * viewSize.height) {
        // The view is relatively wider than the picture: bands left and right.
        const double width = videoSize.width * viewSize.height / videoSize.height;
        return {(viewSize.width - width) * 0.5, 0, width, viewSize.height};
    }
    const double height = videoSize.height * viewSize.width / videoSize.width;
    return {0, (viewSize.height - height) * 0.5, viewSize.width, height};
}

ControlGeometry::PhonePoint ControlGeometry::clamped(Point point) const {
    const Rect r = contentRect();
    if (r.width == 0 || r.height == 0) return {0, 0};
    const double yTop = flipped ? point.y : viewSize.height - point.y;
    return {axis(point.x, r.minX(), std::abs(r.width)), axis(yTop, r.minY(), std::abs(r.height))};
}

std::optional<ControlGeometry::PhonePoint> ControlGeometry::normalized(Point point) const {
    const Rect r = contentRect();
    if (r.width == 0) return std::nullopt;
    const double yTop = flipped ? point.y : viewSize.height - point.y;
    // Written so that a coordinate that is not a number is outside.
    const bool inside = point.x >= r.minX() && point.x <= r.maxX() && yTop >= r.minY() && yTop <= r.maxY();
    if (!inside) return std::nullopt;
    return clamped(point);
}

} // namespace velmora
