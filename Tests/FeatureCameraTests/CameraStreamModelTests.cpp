/*
 * Checks the values that describe a running camera stream: the lens in use, why a stream stopped,
 * the state it is in and the controls a user sets. The controls are followed along two paths with
 * different rules. On the way to the phone, out-of-range numbers are limited to what the integer
 * fields can hold, while a stored JSON document with a fault is refused whole, with a reason. The
 * two helpers at the top build the lenses and streams the tests share.
 */
#include "FeatureCamera/CameraControlsDocument.h"
#include "FeatureCamera/CameraStreamState.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>

namespace velmora {
namespace {

// Used as input and never as an expected value, since NaN does not compare equal even to itself.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using K = CameraStopReason::Kind;
using Facing = CameraLensInfo::Facing;

CameraLensInfo lens(std::string id, Facing facing = Facing::back) {
    return CameraLensInfo{std::move(id), facing, 1.0, 2.0, {}, false, 90};
}

// The list holds "back" twice and ends with a lens whose id is empty, so that lookups meet a
// duplicate and an empty id. LensInUse relies on the empty one being last.
CameraStreamInfo streamWith(std::string lensID) {
    CameraControls controls;
    controls.lensID = std::move(lensID);
    return CameraStreamInfo(StreamInfo{CodecKind::h264, 1920, 1080, 30, 90, 1},
                            {lens("back"), lens("front", Facing::front), lens("back"), lens("")}, controls);
}

// lens() returns the first lens whose id equals the one in the controls, or nothing. An empty id
// gets no special treatment: it is no shorthand for a default lens.
TEST(CameraStreamModel, LensInUse) {
    auto shared = streamWith("back");
    // Marks the later duplicate, so that the torch flag tells which of the two was returned.
    shared.lenses[2].torch = true; // a second lens with the same id
    ASSERT_TRUE(shared.lens().has_value());
    EXPECT_FALSE(shared.lens()->torch); // the earlier one in list order
    EXPECT_EQ(streamWith("front").lens()->facing, Facing::front);
    EXPECT_EQ(streamWith("tele").lens(), std::nullopt);
    auto unnamed = streamWith("");
    EXPECT_EQ(unnamed.lens()->id, ""); // only because a lens has the empty id
    unnamed.lenses.pop_back();
    EXPECT_EQ(unnamed.lens(), std::nullopt);

    // What the phone's answer says becomes the stream's description unchanged.
    VLCameraStarted started;
    started.mutable_config()->set_width(1280);
    started.mutable_settings()->set_lens_id("b");
    auto* wire = started.add_lenses();
    wire->set_id("b");
    // The largest unsigned 32-bit value; a field of signed 32 bits on the way would turn it into
    // -1.
    wire->set_sensor_orientation(4294967295u);
    const CameraStreamInfo info = cameraStartedInfo(started);
    EXPECT_EQ(info.stream.width, 1280u);
    EXPECT_EQ(info.lens()->sensorOrientation, 4294967295u); // carried unchanged
}

// Being held, being taken over and a stop on the phone hold until asked; the other six reasons do
// not. The names given to the first two play no part in the answer.
TEST(CameraStreamModel, StopReasonsThatHoldUntilAsked) {
    const std::pair<CameraStopReason, bool> cases[] = {
        {CameraStopReason::held("Office"), true},        {CameraStopReason::takenOver("Office"), true},
        {CameraStopReason::of(K::stoppedOnPhone), true}, {CameraStopReason::of(K::cameraInUse), false},
        {CameraStopReason::of(K::cameraError), false},   {CameraStopReason::of(K::permissionDenied), false},
        {CameraStopReason::of(K::unavailable), false},   {CameraStopReason::of(K::sessionLost), false},
        {CameraStopReason::of(K::timedOut), false},
    };
    for (const auto& [reason, holds] : cases)
        EXPECT_EQ(holdsUntilAsked(reason), holds) << static_cast<int>(reason.kind);
}

TEST(CameraStreamModel, StateQueries) {
    const auto live = CameraStreamState::live(streamWith("back"));
    EXPECT_EQ(CameraStreamState(), CameraStreamState::idle());
    EXPECT_TRUE(CameraStreamState::starting(false).isActive());
    EXPECT_TRUE(CameraStreamState::starting(true).isActive());
    EXPECT_TRUE(live.isActive());
    EXPECT_FALSE(CameraStreamState::stopped(CameraStopReason::of(K::timedOut)).isActive());
    EXPECT_FALSE(CameraStreamState::idle().isActive());
    // Both count as active, yet the flag is part of equality, so a change of the flag alone is
    // seen as a new state.
    EXPECT_NE(CameraStreamState::starting(false), CameraStreamState::starting(true));

    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    // Milliseconds become whole microseconds, cut off rather than rounded: 0.0004 ms is 0.4 and
    // gives 0. The limits must be applied before the conversion, because casting a double that
    // does not fit the integer is undefined in C++. Negative values become 0 and too large ones
    // the maximum, while NaN has no sensible limit and gives nothing.
    const std::pair<std::optional<double>, std::optional<std::uint64_t>> latencies[] = {
        {42.7, 42700},
        {0.0, 0},
        {-3.0, 0},
        {0.0004, 0}, // truncated toward zero
        {std::nullopt, std::nullopt},
        {nan, std::nullopt},
        {-inf, 0},
        {inf, largest},
        {1.8446744073709552e16, largest},           // 2^64 microseconds and more cannot be held
        {9007199254740992.0, 9007199254740992000u}, // far beyond any real latency, still held exactly
    };
    for (const auto& [p50, us] : latencies) {
        // The -1 is merely a label for the missing value in a failure message.
        SCOPED_TRACE(p50 ? *p50 : -1);
        EXPECT_EQ(live.videoLatencyUs(p50), us);
    }
    // The same 42.7 gives 42700 in a live state, so the empty results come from the state and not
    // from the number.
    EXPECT_EQ(CameraStreamState::starting(true).videoLatencyUs(42.7), std::nullopt);
    EXPECT_EQ(CameraStreamState::stopped(CameraStopReason::of(K::cameraError)).videoLatencyUs(42.7),
              std::nullopt);
    EXPECT_EQ(CameraStreamState::idle().videoLatencyUs(42.7), std::nullopt);
}

TEST(CameraStreamModel, ControlsOnTheWire) {
    // The controls' wire form limits every value before it becomes an integer; zoom 0, below 0 or
    // not a number travels as 0, which reads back as 1x.
    const std::pair<double, std::uint32_t> zooms[] = {
        {1.0, 1000}, {2.0004, 2000}, {2.0006, 2001}, {0.0, 0}, {-1.0, 0}, {nan, 0}, {inf, 4294967295u},
    };
    for (const auto& [zoom, milli] : zooms) {
        CameraControls controls;
        controls.zoom = zoom;
        const auto settings = cameraSettings(controls);
        EXPECT_EQ(settings.zoom_milli(), milli) << zoom;
        if (milli == 0) {
            EXPECT_EQ(cameraControls(settings).zoom, 1.0);
        }
    }
    CameraControls focused;
    // Each coordinate is limited to 0..1 and scaled to 0..65535, so -0.2 arrives as 0 and 1.7 as
    // 65535.
    focused.focus = CameraFocusPoint{-0.2, 1.7};
    auto settings = cameraSettings(focused);
    EXPECT_EQ(settings.focus_x(), 0u);
    EXPECT_EQ(settings.focus_y(), 65535u);
    // The axes are handled separately: NaN in x becomes 0 without spoiling y, where 0.5 * 65535 is
    // 32767.5 and rounds to 32768.
    focused.focus = CameraFocusPoint{nan, 0.5};
    settings = cameraSettings(focused);
    EXPECT_EQ(settings.focus_x(), 0u);
    EXPECT_EQ(settings.focus_y(), 32768u);
}

// The texts are compared whole, which works because nlohmann::json sorts object keys by default. A
// focus that is not set is left out, not written as null.
TEST(CameraControlsDocument, RoundTrip) {
    EXPECT_EQ(toJSON(CameraControls{}).dump(),
              R"({"lensID":"","stabilization":false,"torch":false,"zoom":1.0})");
    EXPECT_EQ(decodeCameraControls(encodeJSON(CameraControls{})), CameraControls{});

    CameraControls full;
    full.lensID = "0";
    full.zoom = 2.5;
    full.torch = true;
    full.stabilization = true;
    full.focus = CameraFocusPoint{0.25, 1.0};
    EXPECT_EQ(toJSON(full).dump(),
              R"({"focus":{"x":0.25,"y":1.0},"lensID":"0","stabilization":true,"torch":true,"zoom":2.5})");
    EXPECT_EQ(decodeCameraControls(encodeJSON(full)), full);

    // The reader is more lenient than the writer: a whole number will do for zoom, a null focus
    // means none, and unknown keys are skipped. All three documents decode to the default
    // controls.
    const char* accepted[] = {
        R"({"lensID": "", "zoom": 1, "torch": false, "stabilization": false})",
        R"({"lensID": "", "zoom": 1, "torch": false, "stabilization": false, "focus": null})",
        R"({"lensID": "", "zoom": 1, "torch": false, "stabilization": false, "extra": [1, 2]})",
    };
    for (const char* document : accepted) {
        const auto decoded = decodeCameraControls(document);
        ASSERT_TRUE(decoded.has_value()) << document << ": " << decoded.error().reason;
        EXPECT_EQ(*decoded, CameraControls{});
    }
    // A lens id that is not UTF-8 is written with a replacement character, not lost with the file.
    CameraControls odd;
    // The byte 0xFF cannot occur in UTF-8, and nlohmann::json throws on such text when dumping
    // with its default settings, so the encoder has to ask for replacement.
    odd.lensID = "a\xFF";
    const auto decoded = decodeCameraControls(encodeJSON(odd));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->lensID, "a\xEF\xBF\xBD");
}

TEST(CameraControlsDocument, FaultsRefuseTheWholeDocument) {
    // The value 1e400 is too large for a double, so the parser itself refuses it, with the same
    // reason as an empty text. A null zoom is a wrong type and not a missing key, unlike a null
    // focus, which is accepted. Faults inside the focus object carry the prefix "focus: " to tell
    // them from those of the outer keys.
    const std::pair<const char*, const char*> cases[] = {
        {"", "the document is not valid JSON"},
        {R"({"lensID": "", "zoom": 1e400, "torch": false, "stabilization": false})",
         "the document is not valid JSON"},
        {"5", "the controls must be a JSON object"},
        {R"({"zoom": 1, "torch": false, "stabilization": false})", "\"lensID\" is missing"},
        {R"({"lensID": "", "torch": false, "stabilization": false})", "\"zoom\" is missing"},
        {R"({"lensID": "", "zoom": 1, "stabilization": false})", "\"torch\" is missing"},
        {R"({"lensID": "", "zoom": 1, "torch": false})", "\"stabilization\" is missing"},
        {R"({"lensID": 7, "zoom": 1, "torch": false, "stabilization": false})",
         "\"lensID\" must be a string"},
        {R"({"lensID": "", "zoom": "2", "torch": false, "stabilization": false})",
         "\"zoom\" must be a number"},
        {R"({"lensID": "", "zoom": null, "torch": false, "stabilization": false})",
         "\"zoom\" must be a number"},
        {R"({"lensID": "", "zoom": 1, "torch": 0, "stabilization": false})",
         "\"torch\" must be true or false"},
        {R"({"lensID": "", "zoom": 1, "torch": false, "stabilization": "no"})",
         "\"stabilization\" must be true or false"},
        {R"({"lensID": "", "zoom": 1, "torch": false, "stabilization": false, "focus": [0.5, 0.5]})",
         "the focus point must be a JSON object"},
        {R"({"lensID": "", "zoom": 1, "torch": false, "stabilization": false, "focus": {"x": 0.5}})",
         "focus: \"y\" is missing"},
        {R"({"lensID": "", "zoom": 1, "torch": false, "stabilization": false, "focus": {"x": true, "y": 0}})",
         "focus: \"x\" must be a number"},
    };
    for (const auto& [document, reason] : cases) {
        const auto decoded = decodeCameraControls(document);
        // Leaves the test before error() is read, since a decoded document has no error to give.
        ASSERT_FALSE(decoded.has_value()) << document;
        EXPECT_EQ(decoded.error().reason, reason) << document;
    }
}

} // namespace
} // namespace velmora
