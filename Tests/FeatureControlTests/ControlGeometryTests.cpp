/*
 * Checks how a phone picture is fitted and centred in a view, and how a view point becomes a phone
 * coordinate from 0 to 65535 on each axis. One table compares the fitted rectangle; the other
 * sends each point through both the clamping and the strict mapping. A point outside the picture
 * still clamps to an edge but has no strict result. Sizes that are zero, negative, infinite or not
 * a number give an empty rectangle instead of a failure.
 */
#include "FeatureControl/ControlGeometry.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace velmora {
namespace {

// Every ordered comparison with it is false, so a clamp made of comparisons alone would let it
// through.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using Size = ControlGeometry::Size;
using Point = ControlGeometry::Point;
using Rect = ControlGeometry::Rect;
using PhonePoint = ControlGeometry::PhonePoint;

// The default puts y 0 at the top of the view; false puts it at the bottom.
ControlGeometry geometry(Size view, Size video, bool flipped = true) {
    return ControlGeometry{view, video, flipped};
}

// The smaller of the two side ratios is the scale. For 1000 x 500 and 1080 x 2400 that is 500 /
// 2400, so the picture is 225 wide and the rest is split into bands of (1000 - 225) / 2 = 387.5.
TEST(ControlGeometry, ContentRect) {
    struct Case {
        const char* name;
        Size view;
        Size video;
        Rect rect;
    };
    const Case cases[] = {
        {"portrait phone in a wide view: bands left and right",
         {1000, 500},
         {1080, 2400},
         {387.5, 0, 225, 500}},
        {"landscape phone in a tall view: bands above and below",
         {500, 1000},
         {2400, 1080},
         {0, 387.5, 500, 225}},
        {"phone turned, wide view", {1000, 500}, {2400, 1080}, {0, 25, 1000, 450}},
        {"equal aspect fills the view", {540, 1200}, {1080, 2400}, {0, 0, 540, 1200}},
        {"no picture yet", {1000, 500}, {0, 0}, {}},
        {"no view yet", {0, 0}, {1080, 2400}, {}},
        {"negative side", {1000, -500}, {1080, 2400}, {}},
        {"picture side not a number", {1000, 500}, {nan, 2400}, {}},
        {"view side not a number", {1000, nan}, {1080, 2400}, {}},
        {"infinite view", {inf, 500}, {1080, 2400}, {}},
        {"infinite picture", {1000, 500}, {1080, inf}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(geometry(c.view, c.video).contentRect(), c.rect);
    }
}

// x 400 lies 12.5 into a picture 225 wide, and 12.5 / 225 x 65535 = 3640.8 rounds to 3641.
TEST(ControlGeometry, PointMapping) {
    struct Case {
        const char* name;
        ControlGeometry geometry;
        Point point;
        // Has a value for any input: a coordinate that is not a number, or an unknown picture,
        // gives 0.
        PhonePoint clamped;
        // Empty as soon as one coordinate is outside the picture or not a number, even if the
        // other is fine.
        std::optional<PhonePoint> normalized;
    };
    const auto portrait = geometry({1000, 500}, {1080, 2400});
    const auto bottomUp = geometry({1000, 500}, {1080, 2400}, false);
    const auto landscape = geometry({500, 1000}, {2400, 1080});
    const auto unknown = geometry({1000, 500}, {0, 0});
    const Case cases[] = {
        {"top left corner", portrait, {387.5, 0}, {0, 0}, PhonePoint{0, 0}},
        {"bottom right corner is 65535, not 65536",
         portrait,
         {612.5, 500},
         {65535, 65535},
         PhonePoint{65535, 65535}},
        {"centre, a half rounds away from zero",
         portrait,
         {500, 250},
         {32768, 32768},
         PhonePoint{32768, 32768}},
        {"inside", portrait, {400, 100}, {3641, 13107}, PhonePoint{3641, 13107}},
        {"left band", portrait, {100, 250}, {0, 32768}, std::nullopt},
        {"right band", portrait, {700, 250}, {65535, 32768}, std::nullopt},
        {"just outside the right edge", portrait, {612.6, 250}, {65535, 32768}, std::nullopt},
        {"beyond every edge", portrait, {2000, -50}, {65535, 0}, std::nullopt},
        {"bottom-up axis: y 0 is the bottom edge",
         bottomUp,
         {500, 0},
         {32768, 65535},
         PhonePoint{32768, 65535}},
        {"bottom-up axis: y 500 is the top edge", bottomUp, {500, 500}, {32768, 0}, PhonePoint{32768, 0}},
        {"band above the picture", landscape, {250, 100}, {32768, 0}, std::nullopt},
        {"inside the landscape picture", landscape, {250, 500}, {32768, 32768}, PhonePoint{32768, 32768}},
        {"picture unknown", unknown, {500, 250}, {0, 0}, std::nullopt},
        {"x not a number", portrait, {nan, 250}, {0, 32768}, std::nullopt},
        {"y not a number", portrait, {500, nan}, {32768, 0}, std::nullopt},
        {"infinite coordinates land on the edges", portrait, {inf, -inf}, {65535, 0}, std::nullopt},
        {"far but finite", portrait, {1e300, -1e300}, {65535, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.geometry.clamped(c.point), c.clamped);
        EXPECT_EQ(c.geometry.normalized(c.point), c.normalized);
    }
}

} // namespace
} // namespace velmora
