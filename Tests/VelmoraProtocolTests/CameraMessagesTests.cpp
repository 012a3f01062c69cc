/*
 * Pins the protobuf encoding of the camera messages and the conversions between them and the plain
 * structs of the camera feature. Hex vectors fix field numbers and byte order, and round trips
 * check that numbers outside the enums are kept. The remaining tests go through the converters:
 * zoom and focus as scaled integers, controls to settings and back, lenses, the started answer,
 * and the reasons for a stop or a refused start. The tests do not depend on one another and share
 * the constants and the lens builder below.
 */
#include "VelmoraProtocol/CameraMessages.h"

#include "WireVectorSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora {
namespace {

using testing::expectRoundTrip;
using testing::hexBytes;
using testing::wireVector;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Takes the facing as a raw integer so that tests can pass numbers without an enumerator, such as
// 7 or -1. Zoom range, stops, torch and orientation stay unset.
VLCameraLens lens(std::string id, std::int32_t facing) {
    VLCameraLens message;
    message.set_id(std::move(id));
    message.set_facing(static_cast<VLCameraFacing>(facing));
    return message;
}

// A tag is the field number times eight plus the wire type: 28 is field 5 as a varint, and F4 03
// is 0x74 + 3 * 128 = 500. In the default start, 0A 03 wraps the settings, whose 10 E8 07 is zoom
// 1000, followed by 1920, 1080 and 30 as plain varints.
TEST(CameraMessages, KnownAnswers) {
    VLCameraLens zooms;
    for (const std::uint32_t stop : {500u, 1000u, 2000u})
        zooms.add_lens_zooms_milli(stop);

    VLCameraStopped takenOver;
    takenOver.set_reason(v1::CameraStopped::TAKEN_OVER);
    takenOver.set_taken_over_by("Laptop");

    // The settings grow to 0D = 13 bytes: three for the zoom, two for the focus flag and four for
    // each coordinate. 80 80 02 is 32768 for x = 0.5, and 80 80 01 is 16384 for y = 0.25.
    CameraControls focused;
    focused.focus = CameraFocusPoint{0.5, 0.25};

    const std::vector vectors{
        wireVector("lens zoom stops, one tag each", zooms, "28 F4 03 28 E8 07 28 D0 0F"),
        wireVector("default start", makeCameraStart({}, false),
                   "0A 03 10 E8 07 10 80 0F 18 B8 08 20 1E 2A 01 01"),
        wireVector("start with take-over", makeCameraStart({}, true),
                   "0A 03 10 E8 07 10 80 0F 18 B8 08 20 1E 2A 01 01 30 01"),
        wireVector("control with a focus point", makeCameraControl(focused),
                   "0A 0D 10 E8 07 28 01 30 80 80 02 38 80 80 01"),
        wireVector("stop", VLCameraStop{}, ""),
        wireVector("stopped, taken over", takenOver, "08 06 12 06 4C 61 70 74 6F 70"),
    };
    testing::expectWireVectors(vectors);
}

// Protobuf parsers accept both forms of a repeated number, so the three inputs must give the same
// stops. Writing back uses one tag per element whatever form arrived.
TEST(CameraMessages, ZoomStopsAreReadPackedUnpackedOrMixedAndWrittenUnpacked) {
    const char* forms[] = {
        "2A 06 F4 03 E8 07 D0 0F",    // packed
        "28 F4 03 28 E8 07 28 D0 0F", // one tag per element
        "28 F4 03 2A 04 E8 07 D0 0F", // mixed, appended in arrival order
    };
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        const auto decoded = testing::decodeOrFail<VLCameraLens>(hexBytes(form));
        EXPECT_EQ(cameraLensInfo(decoded).stops, (std::vector{0.5, 1.0, 2.0}));
        EXPECT_EQ(hex(encodeMessage(decoded)), "28f40328e80728d00f");
    }
}

// f8 01 is the tag of field 31 (31 * 8 + 0 = 248), which is unknown here, and 08 09 is a reason
// outside the enum. Both must come out as they went in, also inside the nested message 12 05. The
// closing 1a 00 is an empty field that must still be written.
TEST(CameraMessages, UnknownNumbersAndFieldsSurviveDecodeAndEncode) {
    expectRoundTrip<VLCameraStopped>("08 09");
    expectRoundTrip<VLCameraStop>("f8 01 05");
    expectRoundTrip<VLCameraLens>("10 07 f8 01 05");
    expectRoundTrip<VLCameraStarted>("12 05 10 09 f8 01 05 1a 00");
    const auto stop = testing::decodeOrFail<VLCameraStop>(hexBytes("f8 01 05"));
    EXPECT_EQ(hex(asBytes(unknownFields(stop))), "f80105");
}

// Zoom travels as unsigned thousandths. Negative values and NaN become 0 and large ones stop at
// 4294967295, because converting a NaN or out-of-range double to an integer is undefined in C++.
// 1.0004 gives 1000.4 and so 1000.
TEST(CameraMessages, ZoomToThousandths) {
    const std::pair<double, std::uint32_t> cases[] = {
        {1.0, 1000},        {0.5, 500},          {1.0004, 1000},
        {2.5, 2500},        {0.0625, 63}, // 62.5 rounds away from zero
        {-0.2, 0},          {-inf, 0},           {nan, 0},
        {inf, 4294967295u}, {1e12, 4294967295u}, {4294967.295, 4294967295u},
    };
    for (const auto& [zoom, milli] : cases)
        EXPECT_EQ(cameraZoomMilli(zoom), milli) << "zoom " << zoom;
    // Zero is what an unset field reads as, so it stands for a zoom of 1.0 and not 0.0. The way
    // back is therefore not a plain division.
    EXPECT_EQ(cameraZoom(0), 1.0);
    EXPECT_EQ(cameraZoom(2500), 2.5);
    EXPECT_EQ(cameraZoom(500), 0.5);
}

// The range 0 to 1 is spread over 0 to 65535, so that 1.0 still fits in sixteen bits: 0.5 * 65535
// = 32767.5 rounds to 32768, and 0.25 * 65535 = 16383.75 to 16384. Input outside the range is
// clamped and NaN becomes 0.
TEST(CameraMessages, FocusCoordinateToSixteenBits) {
    const std::pair<double, std::uint32_t> cases[] = {
        {0.5, 32768}, {0.25, 16384}, {0.0, 0},     {1.0, 65535}, {-0.2, 0},
        {1.7, 65535}, {nan, 0},      {inf, 65535}, {-inf, 0},
    };
    for (const auto& [coordinate, wire] : cases)
        EXPECT_EQ(cameraFocusCoordinate(coordinate), wire) << "coordinate " << coordinate;
}

TEST(CameraMessages, ControlsToSettingsAndBack) {
    // Automatic focus: the flag false and neither coordinate written.
    CameraControls automatic;
    automatic.lensID = "0";
    automatic.torch = true;
    automatic.stabilization = true;
    // 0a 01 30 is the lens id "0", 10 e8 07 the default zoom of 1000, and 18 01 and 20 01 are the
    // two switches.
    EXPECT_EQ(hex(encodeMessage(cameraSettings(automatic))), "0a01301"
                                                             "0e807"
                                                             "1801"
                                                             "2001");
    // Exact comparison works because a zoom of 1.0 becomes 1000 and comes back without loss, and
    // there is no focus point to round.
    EXPECT_EQ(cameraControls(cameraSettings(automatic)), automatic);

    CameraControls focused;
    focused.zoom = 2.5;
    focused.focus = CameraFocusPoint{0.5, 0.25};
    const auto settings = cameraSettings(focused);
    EXPECT_TRUE(settings.focus_point_set());
    EXPECT_EQ(settings.focus_x(), 32768u);
    EXPECT_EQ(settings.focus_y(), 16384u);
    const auto back = cameraControls(settings);
    EXPECT_EQ(back.zoom, 2.5);
    ASSERT_TRUE(back.focus.has_value());
    // A focus point does not return exactly: 32768 / 65535 is about 0.500008, so the expected
    // value is the quotient and not 0.5.
    EXPECT_DOUBLE_EQ(back.focus->x, 32768 / 65535.0);
    EXPECT_DOUBLE_EQ(back.focus->y, 16384 / 65535.0);

    // Coordinates received without the flag are ignored; an absent settings message reads as defaults.
    VLCameraSettings strayCoordinates;
    strayCoordinates.set_focus_x(100);
    // The unset zoom reads as 1.0 too, which is why the result can equal default controls.
    EXPECT_EQ(cameraControls(strayCoordinates), CameraControls{});
}

TEST(CameraMessages, LensesAsTheFeatureKeepsThem) {
    using F = CameraLensInfo::Facing;
    // Of these numbers, 2 alone selects the front. Zero, the unknown 7 and the negative number
    // fall back to the back camera.
    const std::pair<std::int32_t, F> facings[] = {
        {0, F::back}, {1, F::back}, {2, F::front}, {7, F::back}, {-1, F::back}};
    for (const auto& [number, facing] : facings)
        EXPECT_EQ(cameraLensInfo(lens("x", number)).facing, facing) << "facing " << number;

    auto wide = lens("wide", v1::CAMERA_FACING_BACK);
    wide.set_min_zoom_milli(500);
    wide.set_max_zoom_milli(10000);
    wide.add_lens_zooms_milli(500);
    wide.add_lens_zooms_milli(1000);
    wide.set_torch(true);
    wide.set_sensor_orientation(90);
    // Thousandths turn into factors: 500 is 0.5 and 10000 is 10.0. The stops keep the order in
    // which they were added.
    EXPECT_EQ(cameraLensInfo(wide), (CameraLensInfo{"wide", F::back, 0.5, 10.0, {0.5, 1.0}, true, 90}));

    // List order decides between lenses with the same facing: f1 stands before f2 and is returned.
    // The empty span at the end shows that no match gives an empty optional, so a caller has to
    // check before dereferencing.
    const std::vector lenses{cameraLensInfo(lens("b1", 1)), cameraLensInfo(lens("f1", 2)),
                             cameraLensInfo(lens("f2", 2))};
    EXPECT_EQ(firstLensFacing(lenses, F::front)->id, "f1");
    EXPECT_EQ(firstLensFacing(lenses, F::back)->id, "b1");
    EXPECT_FALSE(firstLensFacing(std::span(lenses).subspan(1, 0), F::back).has_value());
}

TEST(CameraMessages, StartedAnswerWithMissingPartsReadsAsDefaults) {
    // No config, no settings, no lenses: the camera still goes live as an H.264 stream of 0 by 0.
    const auto bare = cameraStartedInfo(VLCameraStarted{});
    EXPECT_EQ(bare.stream, StreamInfo{});
    EXPECT_TRUE(bare.lenses.empty());
    EXPECT_EQ(bare.controls, CameraControls{});

    VLCameraStarted full;
    full.mutable_config()->set_codec(v1::VIDEO_CODEC_HEVC);
    full.mutable_config()->set_width(1920);
    full.mutable_config()->set_height(1080);
    *full.add_lenses() = lens("f1", 2);
    full.mutable_settings()->set_lens_id("f1");
    full.mutable_settings()->set_zoom_milli(1500);
    const auto info = cameraStartedInfo(full);
    // The three trailing zeros belong to stream values that this config left unset.
    EXPECT_EQ(info.stream, (StreamInfo{CodecKind::hevc, 1920, 1080, 0, 0, 0}));
    ASSERT_EQ(info.lenses.size(), 1u);
    EXPECT_EQ(info.lenses[0].facing, CameraLensInfo::Facing::front);
    EXPECT_EQ(info.controls.lensID, "f1");
    EXPECT_EQ(info.controls.zoom, 1.5);
}

TEST(CameraMessages, StopReasonsFromTheNotice) {
    using K = CameraStopReason::Kind;
    const std::pair<std::int32_t, CameraStopReason> cases[] = {
        {0, CameraStopReason::of(K::cameraError)},  {1, CameraStopReason::of(K::stoppedOnPhone)},
        {2, CameraStopReason::of(K::cameraInUse)},  {3, CameraStopReason::of(K::cameraError)},
        {4, CameraStopReason::of(K::cameraError)},  {5, CameraStopReason::of(K::permissionDenied)},
        {6, CameraStopReason::takenOver("Laptop")}, {9, CameraStopReason::of(K::cameraError)},
    };
    for (const auto& [number, expected] : cases) {
        VLCameraStopped stopped;
        stopped.set_reason(static_cast<VLCameraStopped::Reason>(number));
        // The name is set for every reason, which shows that it enters the result for reason 6 and
        // is ignored for the others. Reason 0 and the unknown 9 both end as a camera error.
        stopped.set_taken_over_by("Laptop");
        EXPECT_EQ(cameraStopReason(stopped), expected) << "reason " << number;
    }
}

TEST(CameraMessages, StartOutcomeFromTheAnswer) {
    using K = CameraStopReason::Kind;
    struct Case {
        const char* name;
        std::int32_t code;
        const char* holder;
        CameraStopReason expected;
    };
    // The code is decided on before the name. BUSY with a holder gives held, and without one
    // camera in use, while code 40 gives unavailable although it comes with a name.
    const Case refusals[] = {
        {"busy, held by another computer", v1::BUSY, "Office", CameraStopReason::held("Office")},
        {"busy without a holder", v1::BUSY, "", CameraStopReason::of(K::cameraInUse)},
        {"permission required", v1::PERMISSION_REQUIRED, "", CameraStopReason::of(K::permissionDenied)},
        {"internal", v1::INTERNAL, "", CameraStopReason::of(K::unavailable)},
        {"unknown code", 40, "Office", CameraStopReason::of(K::unavailable)},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cameraStartRefusal(c.code, c.holder), c.expected);
        // The same code and holder now travel inside an envelope, and the outcome must match the
        // refusal computed directly.
        VLEnvelope answer;
        answer.mutable_error()->set_code(static_cast<VLErrorCode>(c.code));
        answer.mutable_error()->set_holder_name(c.holder);
        EXPECT_EQ(cameraStartOutcome(answer), std::unexpected(c.expected));
    }

    VLEnvelope started;
    // Calling the mutable accessor is enough to select this body, and an empty started message
    // counts as success with default values.
    started.mutable_camera_started();
    EXPECT_EQ(cameraStartOutcome(started), CameraStartedInfo{});
    VLEnvelope otherBody;
    otherBody.mutable_mirror_started();
    // An answer of another kind and an envelope without a body both fail as unavailable; neither
    // is taken for a started camera.
    EXPECT_EQ(cameraStartOutcome(otherBody), std::unexpected(CameraStopReason::of(K::unavailable)));
    EXPECT_EQ(cameraStartOutcome(VLEnvelope{}), std::unexpected(CameraStopReason::of(K::unavailable)));
}

} // namespace
} // namespace velmora
