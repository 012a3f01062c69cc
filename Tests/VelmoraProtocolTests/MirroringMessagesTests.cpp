/*
 * Checks the messages that start, describe and stop screen mirroring, and their conversion into
 * the program's own types. Start options and notices are compared with exact wire bytes; stream
 * configurations, stop reasons and availability are then mapped from raw numbers, including ones
 * the enums don't define. The start outcome builds on these mappings: an error answer becomes a
 * stop reason, and a started answer becomes the stream description of its configuration. One
 * sample HEVC configuration is shared by the wire, conversion and outcome tests, so a change to it
 * affects all three.
 */
#include "VelmoraProtocol/MirroringMessages.h"

#include "WireVectorSupport.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using testing::expectRoundTrip;
using testing::hexBytes;
using testing::wireVector;

// Rotation is left unset, so it is absent from the wire bytes and reads back as 0.
VLStreamConfig hevcPortraitConfig() {
    VLStreamConfig config;
    config.set_codec(v1::VIDEO_CODEC_HEVC);
    config.set_width(1080);
    config.set_height(2400);
    config.set_fps(60);
    config.set_stream_epoch(3);
    return config;
}

TEST(MirroringMessages, KnownAnswers) {
    MirrorStartOptions takeOver;
    takeOver.takeOver = true;
    MirrorStartOptions maxFps60;
    maxFps60.maxFps = 60;
    MirrorStartOptions lowLatencyHevc;
    lowLatencyHevc.hevcLowLatencyDecode = true;
    MirrorStartOptions unknownProfile;
    unknownProfile.profile = 7;
    MirrorStartOptions unspecifiedProfile;
    unspecifiedProfile.profile = 0;

    VLMirrorStarted started;
    *started.mutable_config() = hevcPortraitConfig();
    VLMirrorStarted startedDefaultConfig;
    // Touching the nested message without setting a field makes it present but empty. That writes
    // 0a 00, whereas a message whose configuration was never touched writes nothing.
    startedDefaultConfig.mutable_config();
    VLMirrorStopped takenByDesk;
    takenByDesk.set_reason(v1::MirrorStopped::TAKEN_OVER);
    takenByDesk.set_taken_over_by("Desk");
    VLControlState unknownAvailability;
    unknownAvailability.set_availability(static_cast<VLControlState::Availability>(9));
    VLPhoneScreenState locked;
    locked.set_locked(true);
    VLPhoneScreenState screenOff;
    screenOff.set_screen_off(true);

    // The codec list (22 02 ...) is in order of preference: 01 02 puts H.264 first, and
    // low-latency HEVC decoding turns it into 02 01 and adds 28 01. Profile 7 is passed on
    // unchanged, while profile 0 is the default value and so isn't written. In the stream config,
    // b8 08 is 56 + 8 × 128 = 1080 and e0 12 is 96 + 18 × 128 = 2400.
    const std::vector vectors{
        wireVector("default start", makeMirrorStart({}), "08 01 22 02 01 02"),
        wireVector("start with take-over", makeMirrorStart(takeOver), "08 01 22 02 01 02 38 01"),
        wireVector("start at 60 fps", makeMirrorStart(maxFps60), "08 01 18 3c 22 02 01 02"),
        wireVector("start preferring HEVC", makeMirrorStart(lowLatencyHevc), "08 01 22 02 02 01 28 01"),
        wireVector("unknown profile passed on", makeMirrorStart(unknownProfile), "08 07 22 02 01 02"),
        wireVector("profile 0 not written", makeMirrorStart(unspecifiedProfile), "22 02 01 02"),
        wireVector("stop", VLMirrorStop{}, ""),
        wireVector("pause", VLMirrorPause{}, ""),
        wireVector("resume", VLMirrorResume{}, ""),
        wireVector("stream config", hevcPortraitConfig(), "08 02 10 b8 08 18 e0 12 20 3c 30 03"),
        wireVector("started", started, "0a 0c 08 02 10 b8 08 18 e0 12 20 3c 30 03"),
        wireVector("started, default config present", startedDefaultConfig, "0a 00"),
        wireVector("started without config", VLMirrorStarted{}, ""),
        wireVector("stopped, taken over by Desk", takenByDesk, "08 07 12 04 44 65 73 6b"),
        wireVector("unknown availability", unknownAvailability, "08 09"),
        wireVector("screen locked", locked, "08 01"),
        wireVector("screen off", screenOff, "10 01"),
    };
    testing::expectWireVectors(vectors);
}

TEST(MirroringMessages, CodecListAcceptsUnpackedFormAndIsWrittenBackPacked) {
    // Tag 20 is field 4 as a single number, repeated once per codec. The packed form uses tag 22,
    // one length and both numbers together.
    const auto start = testing::decodeOrFail<VLMirrorStart>(hexBytes("20 01 20 02"));
    // Stops the test on a wrong count, because the indexed reads below need two entries.
    ASSERT_EQ(start.decodable_codecs_size(), 2);
    EXPECT_EQ(start.decodable_codecs(0), v1::VIDEO_CODEC_H264);
    EXPECT_EQ(start.decodable_codecs(1), v1::VIDEO_CODEC_HEVC);
    EXPECT_EQ(hex(encodeMessage(start)), "22020102");
}

TEST(MirroringMessages, UnknownNumbersAndFieldsSurviveDecodeAndEncode) {
    expectRoundTrip<VLStreamConfig>("08 07 10 02"); // unknown codec 7
    expectRoundTrip<VLMirrorStopped>("08 09");      // unknown reason
    expectRoundTrip<VLMirrorStop>("f8 01 05");      // unknown field 31 on an empty message
    // The configuration is five bytes long and ends with tag a0 06, field 100. Tag b0 06, field
    // 102, follows outside it, so each unknown field must return to its own level.
    expectRoundTrip<VLMirrorStarted>(
        "0a 05 08 01 a0 06 01 b0 06 02"); // unknown field inside the config, then after it
}

TEST(MirroringMessages, StreamConfigBecomesStreamInfo) {
    EXPECT_EQ(streamInfo(hevcPortraitConfig()), (StreamInfo{CodecKind::hevc, 1080, 2400, 60, 0, 3}));

    struct Case {
        std::int32_t codec;
        CodecKind kind;
    };
    // Number 2 alone selects HEVC. Unspecified, unknown and negative codecs fall back to H.264
    // instead of failing.
    for (const auto [codec, kind] :
         {Case{0, CodecKind::h264}, Case{1, CodecKind::h264}, Case{2, CodecKind::hevc},
          Case{7, CodecKind::h264}, Case{-1, CodecKind::h264}}) {
        VLStreamConfig config;
        config.set_codec(static_cast<VLVideoCodec>(codec));
        config.set_rotation_degrees(90);
        // Intra refresh and the maximum bitrate have no counterpart in the expected stream info,
        // so setting them must not change the result; the rotation of 90 does carry over.
        config.set_intra_refresh(true);
        config.set_bitrate_max_kbps(8000);
        EXPECT_EQ(streamInfo(config), (StreamInfo{kind, 0, 0, 0, 90, 0})) << "codec " << codec;
    }
    // A configuration that differs only in its epoch is a different stream state.
    auto nextEpoch = hevcPortraitConfig();
    nextEpoch.set_stream_epoch(4);
    // Receivers can therefore notice a new epoch by comparing stream infos, even when size, rate
    // and codec are unchanged.
    EXPECT_NE(streamInfo(nextEpoch), streamInfo(hevcPortraitConfig()));
}

TEST(MirroringMessages, StopReasonsFromTheNotice) {
    using K = MirrorStopReason::Kind;
    struct Case {
        std::int32_t reason;
        MirrorStopReason expected;
    };
    // Numbers 0, 4, 9 and -3 all end up as the system reason, so an unknown or negative number
    // still gives a usable result.
    const Case cases[] = {
        {0, MirrorStopReason::of(K::system)},      {1, MirrorStopReason::of(K::userOnMac)},
        {2, MirrorStopReason::of(K::userOnPhone)}, {3, MirrorStopReason::of(K::consentDenied)},
        {4, MirrorStopReason::of(K::system)},      {5, MirrorStopReason::of(K::encoderError)},
        {6, MirrorStopReason::of(K::sessionLost)}, {7, MirrorStopReason::takenOver("Desk")},
        {9, MirrorStopReason::of(K::system)},      {-3, MirrorStopReason::of(K::system)},
    };
    for (const auto& c : cases) {
        VLMirrorStopped stopped;
        stopped.set_reason(static_cast<VLMirrorStopped::Reason>(c.reason));
        stopped.set_taken_over_by("Desk"); // read with TAKEN_OVER only
        EXPECT_EQ(mirrorStopReason(stopped), c.expected) << "reason " << c.reason;
    }
    VLMirrorStopped anonymous;
    anonymous.set_reason(v1::MirrorStopped::TAKEN_OVER);
    // The kind is decided by the reason number alone, so a missing name yields a take-over by an
    // empty name.
    EXPECT_EQ(mirrorStopReason(anonymous), MirrorStopReason::takenOver(""));
}

TEST(MirroringMessages, AvailabilityFromControlState) {
    using A = ControlAvailability;
    // An unknown number such as 9 is treated like 0: availability is reported as unknown, not as
    // available.
    const std::pair<std::int32_t, A> cases[] = {
        {0, A::unknown},
        {1, A::available},
        {2, A::accessibilityOff},
        {3, A::restrictedSettings},
        {4, A::advancedProtection},
        {5, A::disabledByUser},
        {9, A::unknown},
    };
    for (const auto& [number, expected] : cases) {
        VLControlState state;
        state.set_availability(static_cast<VLControlState::Availability>(number));
        EXPECT_EQ(controlAvailability(state), expected) << "availability " << number;
    }
}

TEST(MirroringMessages, StartOutcomeFromTheAnswer) {
    using K = MirrorStopReason::Kind;
    struct Case {
        const char* name;
        std::int32_t code;
        const char* holder;
        MirrorStopReason expected;
    };
    // The holder's name matters for a busy answer only: with a name it becomes "held", without one
    // it is unavailable. The plain unavailable case carries "Office" as well and must ignore it.
    const Case refusals[] = {
        {"busy, held by another computer", v1::BUSY, "Office", MirrorStopReason::held("Office")},
        {"busy without a holder", v1::BUSY, "", MirrorStopReason::of(K::unavailable)},
        {"permission required", v1::PERMISSION_REQUIRED, "", MirrorStopReason::of(K::consentDenied)},
        {"unavailable", v1::UNAVAILABLE, "Office", MirrorStopReason::of(K::unavailable)},
        {"unknown code", 77, "", MirrorStopReason::of(K::unavailable)},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mirrorStartRefusal(c.code, c.holder), c.expected);
        VLEnvelope answer;
        answer.mutable_error()->set_code(static_cast<VLErrorCode>(c.code));
        answer.mutable_error()->set_holder_name(c.holder);
        // Goes through the whole envelope and must agree with the direct mapping checked above, so
        // the two paths can't drift apart.
        EXPECT_EQ(mirrorStartOutcome(answer), std::unexpected(c.expected));
    }

    VLEnvelope started;
    *started.mutable_mirror_started()->mutable_config() = hevcPortraitConfig();
    EXPECT_EQ(mirrorStartOutcome(started), streamInfo(hevcPortraitConfig()));

    VLEnvelope startedWithoutConfig;
    startedWithoutConfig.mutable_mirror_started();
    // A started answer without a configuration still counts as success and yields a default stream
    // info, not a refusal.
    EXPECT_EQ(mirrorStartOutcome(startedWithoutConfig), StreamInfo{});

    VLEnvelope otherBody;
    otherBody.mutable_mirror_config_changed();
    EXPECT_EQ(mirrorStartOutcome(otherBody), std::unexpected(MirrorStopReason::of(K::unavailable)));
    // An envelope with no body at all is refused in the same way as one with an unexpected body.
    EXPECT_EQ(mirrorStartOutcome(VLEnvelope{}), std::unexpected(MirrorStopReason::of(K::unavailable)));
}

} // namespace
} // namespace velmora
