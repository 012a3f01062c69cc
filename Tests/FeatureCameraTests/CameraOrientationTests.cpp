/*
 * Pins how a camera picture is turned, mirrored and sized. A rotation given to the constructor is
 * reduced to a quarter turn, while one assigned to the field or decoded from JSON stays as stored,
 * so the methods are tried with both kinds. The JSON cases check that such a raw value survives a
 * round trip and that a bad document is refused with a reason. The CameraSize cases cover how the
 * camera's dimensions follow a picture's shape.
 */
#include "FeatureCamera/CameraOrientation.h"
#include "FeatureCamera/CameraSize.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <utility>

namespace velmora {
namespace {

// The angle is wrapped into 0..359 and then dropped to the quarter turn below, not the nearest
// one: 100 gives 90, 89 gives 0 and 359 gives 270. Negative input has to wrap upwards, although
// the C++ remainder keeps the sign: -1 becomes 359 and so 270.
TEST(CameraOrientation, RotationIsNormalised) {
    const std::pair<std::int64_t, int> cases[] = {
        {0, 0},
        {90, 90},
        {180, 180},
        {270, 270},
        {360, 0},
        {450, 90},
        {-90, 270},
        {100, 90},
        {359, 270},
        {-1, 270},
        {-360, 0},
        {-450, 270},
        {720, 0},
        {89, 0},
        {std::numeric_limits<std::int64_t>::max(), 0},   // 2^63-1 ≡ 7 (mod 360)
        {std::numeric_limits<std::int64_t>::min(), 270}, // -2^63 ≡ 352
    };
    for (const auto& [given, normalised] : cases) {
        EXPECT_EQ(CameraOrientation(given, true).rotation, normalised) << given;
        EXPECT_TRUE(CameraOrientation(given, true).mirrored);
    }
}

// next() adds a quarter turn and normalises the sum. forLens() adds the sensor angle minus the
// reference angle, so 90 with sensor 90 and reference 270 is -90, which normalises to 270;
// mirroring passes through both unchanged.
TEST(CameraOrientation, NextAndForLens) {
    EXPECT_EQ(CameraOrientation(-90, false).next(), CameraOrientation(0, false));
    EXPECT_EQ(CameraOrientation(0, true).next(), CameraOrientation(90, true));
    EXPECT_EQ(CameraOrientation(270, false).next().rotation, 0);
    // A stored rotation is turned from its stored value: 450 + 90 is 540, which is 180.
    CameraOrientation stored;
    stored.rotation = 450;
    EXPECT_EQ(stored.next().rotation, 180);
    // Adding 90 to this value overflows an int, so the sum needs a wider type or an earlier
    // reduction: 127 + 90 is 217, which drops to 180.
    stored.rotation = std::numeric_limits<int>::max(); // 2147483647 ≡ 127 (mod 360)
    EXPECT_EQ(stored.next().rotation, 180);

    struct Case {
        int rotation;
        std::int64_t sensor;
        std::int64_t reference;
        int expected;
    };
    // In the last row max - min does not fit in 64 bits, so the angles must be reduced before they
    // are subtracted: 270 + 7 - 352 is -75, or 285, which drops to 270. Dropping them to quarter
    // turns first would give 270 + 0 - 270, a wrong 0.
    const Case cases[] = {
        {0, 90, 90, 0},
        {0, 270, 90, 180},
        {90, 90, 270, 270},
        {180, 0, 90, 90},
        {0, 4294967295, 0, 180}, // the largest sensor value the phone can send: 4294967295 ≡ 255
        {270, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 270},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rotation << " " << c.sensor << " " << c.reference);
        const auto adapted = CameraOrientation(c.rotation, true).forLens(c.sensor, c.reference);
        EXPECT_EQ(adapted.rotation, c.expected);
        EXPECT_TRUE(adapted.mirrored);
    }
}

TEST(CameraOrientation, IdentityAndRotatedSize) {
    EXPECT_TRUE(CameraOrientation().isIdentity());
    EXPECT_FALSE(CameraOrientation(0, true).isIdentity());
    EXPECT_FALSE(CameraOrientation(180, false).isIdentity());

    // An odd number of quarter turns swaps width and height, also for stored values outside
    // 0..359: 450 is five turns and swaps, -180 is two turns back and does not.
    const std::pair<int, bool> swaps[] = {{0, false},  {90, true},  {180, false},  {270, true},
                                          {450, true}, {-90, true}, {-180, false}, {360, false}};
    for (const auto& [rotation, swapped] : swaps) {
        CameraOrientation stored;
        stored.rotation = rotation;
        const auto size = stored.rotatedSize(1920, 1080);
        EXPECT_EQ(size, swapped ? std::pair(1080, 1920) : std::pair(1920, 1080)) << rotation;
    }
}

// sourcePoint() goes from the shown picture back to the camera's, in fractions of width and
// height. The mirror is undone first, x becoming 1 - x, then the turn: at 90 the result is (y, 1 -
// x). Mirrored at 90, x is 0.75 and the source is (0.125, 0.25). The coordinates are exact binary
// fractions, so plain equality holds.
TEST(CameraOrientation, SourcePoint) {
    struct Case {
        int rotation;
        bool mirrored;
        std::pair<double, double> source;
    };
    // The point (0.25, 0.125) of the shown picture.
    const Case cases[] = {
        {0, false, {0.25, 0.125}},   {90, false, {0.125, 0.75}},
        {180, false, {0.75, 0.875}}, {270, false, {0.875, 0.25}},
        {0, true, {0.75, 0.125}},    {90, true, {0.125, 0.25}},
        {180, true, {0.25, 0.875}},  {270, true, {0.875, 0.75}},
        {450, false, {0.25, 0.125}}, // stored, not 90
        {-90, false, {0.25, 0.125}},
    };
    for (const auto& c : cases) {
        // The fields are set directly because the constructor would turn 450 into 90 and -90 into
        // 270, and the last two rows depend on the raw values matching no quarter turn.
        CameraOrientation stored;
        stored.rotation = c.rotation;
        stored.mirrored = c.mirrored;
        EXPECT_EQ(stored.sourcePoint(0.25, 0.125), c.source) << c.rotation << " " << c.mirrored;
    }
}

TEST(CameraOrientation, Document) {
    const auto decoded = CameraOrientation::decodeJSON(R"({"rotation": 450, "mirrored": true})");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().reason;
    EXPECT_EQ(decoded->rotation, 450); // kept as stored
    EXPECT_TRUE(decoded->mirrored);
    EXPECT_EQ(decoded->rotatedSize(4, 3), std::pair(3, 4));

    EXPECT_EQ(CameraOrientation(90, true).toJSON().dump(), R"({"mirrored":true,"rotation":90})");
    for (const auto& orientation : {CameraOrientation(), CameraOrientation(270, true), *decoded})
        EXPECT_EQ(CameraOrientation::decodeJSON(orientation.encodeJSON()), orientation);

    // 90.0 is refused because JSON numbers with a fraction part parse as floating point, even when
    // whole. 18446744073709551615 guards the range check: cast to a signed type before the check,
    // it would become -1 and pass.
    const std::pair<const char*, const char*> faults[] = {
        {"", "the document is not valid JSON"},
        {"[90, true]", "the orientation must be a JSON object"},
        {R"({"mirrored": true})", "\"rotation\" is missing"},
        {R"({"rotation": 90})", "\"mirrored\" is missing"},
        {R"({"rotation": 90.0, "mirrored": true})", "\"rotation\" must be an integer number of degrees"},
        {R"({"rotation": "90", "mirrored": true})", "\"rotation\" must be an integer number of degrees"},
        {R"({"rotation": 2147483648, "mirrored": true})",
         "\"rotation\" must be an integer number of degrees"},
        {R"({"rotation": -2147483649, "mirrored": true})",
         "\"rotation\" must be an integer number of degrees"},
        {R"({"rotation": 18446744073709551615, "mirrored": true})",
         "\"rotation\" must be an integer number of degrees"},
        {R"({"rotation": 90, "mirrored": 1})", "\"mirrored\" must be true or false"},
        {R"({"rotation": 90, "mirrored": null})", "\"mirrored\" must be true or false"},
    };
    for (const auto& [document, reason] : faults) {
        const auto refused = CameraOrientation::decodeJSON(document);
        ASSERT_FALSE(refused.has_value()) << document;
        EXPECT_EQ(refused.error().reason, reason) << document;
    }
    // The lowest int is still accepted; the table above refuses the value one below it.
    const auto widest = CameraOrientation::decodeJSON(R"({"rotation": -2147483648, "mirrored": false})");
    ASSERT_TRUE(widest.has_value());
    EXPECT_EQ(widest->rotation, std::numeric_limits<int>::min());
}

TEST(CameraSize, PictureAndReaders) {
    EXPECT_EQ(CameraSize::landscape, (CameraSize{1920, 1080}));
    EXPECT_FALSE(CameraSize::landscape.isPortrait());
    EXPECT_TRUE((CameraSize{1080, 1920}).isPortrait());
    EXPECT_FALSE((CameraSize{1000, 1000}).isPortrait());

    struct Case {
        int width, height;
        CameraSize camera;
        CameraSize expected;
    };
    // The camera's two sides are put in the picture's order, whichever way round the camera lists
    // them: 640x480 and 480x640 both serve either shape. A square picture counts as landscape.
    const Case cases[] = {
        {1080, 1920, CameraSize::landscape, {1080, 1920}},
        {1920, 1080, CameraSize::landscape, {1920, 1080}},
        {1000, 1000, CameraSize::landscape, {1920, 1080}},
        {480, 640, {640, 480}, {480, 640}},
        {640, 480, {480, 640}, {640, 480}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CameraSize::forPicture(c.width, c.height, c.camera), c.expected)
            << c.width << "x" << c.height;
    EXPECT_EQ(CameraSize::forPicture(1080, 1920), (CameraSize{1080, 1920}));

    const CameraSize portrait{1080, 1920};
    // The second size is taken when the last argument is exactly 0; 1 and -1 both keep the first
    // size, so a negative count does not pass for zero.
    EXPECT_EQ(CameraSize::next(CameraSize::landscape, portrait, 1), CameraSize::landscape);
    EXPECT_EQ(CameraSize::next(CameraSize::landscape, portrait, 0), portrait);
    EXPECT_EQ(CameraSize::next(CameraSize::landscape, portrait, -1), CameraSize::landscape);
}

} // namespace
} // namespace velmora
