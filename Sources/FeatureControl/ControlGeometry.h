#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

/// Where the phone picture lies in the desktop view that shows it (fitted to the view, aspect kept,
/// centred) and how view points map to the phone's 16-bit picture coordinates, 0 at the left or top
/// edge and 65535 at the right or bottom edge. A plain value; no failure path.
struct ControlGeometry {
    struct Size {
        double width = 0;
        double height = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };
    struct Point {
        double x = 0;
        double y = 0;
        friend bool operator==(const Point&, const Point&) = default;
    };
    /// In view coordinates with the origin at the top left.
    struct Rect {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
        double minX() const { return x; }
        double minY() const { return y; }
        double maxX() const { return x + width; }
        double maxY() const { return y + height; }
        friend bool operator==(const Rect&, const Rect&) = default;
    };
    /// A point of the phone picture in its 16-bit coordinates.
    struct PhonePoint {
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        friend bool operator==(const PhonePoint&, const PhonePoint&) = default;
    };

    /// The view, in the host's pointer units.
    Size viewSize;
    /// The phone picture, in pixels.
    Size videoSize;
    /// True when the host's y axis points down from the view's top edge, false when it grows upward
    /// from the bottom edge.
    bool flipped = true;

    /// The part of the view that the picture covers. Empty (all zero) while either size has a side
    /// that is not a finite number above 0: an unknown picture or view covers nothing.
    Rect contentRect() const;
    /// The picture point nearest to `point`: a point outside the picture lands on its edge. (0, 0)
    /// while the picture covers nothing. A coordinate that is not a number counts as the picture's
    /// left or top edge; infinities land on the edges.
    PhonePoint clamped(Point point) const;
    /// The picture point at `point`, or none when `point` lies outside the picture (its edges belong
    /// to it), when the picture covers nothing, or when a coordinate is not a number.
    std::optional<PhonePoint> normalized(Point point) const;

    friend bool operator==(const ControlGeometry&, const ControlGeometry&) = default;
};

} // namespace velmora
