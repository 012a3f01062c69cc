/*
 * Checks how microphone messages are built, read and turned into the program's own settings,
 * stream descriptions and stop reasons. Outgoing messages are compared with exact wire bytes, and
 * incoming ones are decoded or filled in by hand before conversion. Numbers outside the known
 * enums appear throughout, since a peer may send them: they must survive re-encoding, yet still
 * map to a defined reason or refusal. The last test joins these parts, as a start answer passes
 * through either the error mapping or the stream checks.
 */
#include "VelmoraProtocol/MicMessages.h"

#include "WireVectorSupport.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using testing::expectRoundTrip;
using testing::hexBytes;
using testing::wireVector;

/// Opus, 48000 Hz, one channel, 480 samples per frame: the stream the desktop takes.
const char* const acceptedOpus = "08 01 10 80 F7 02 18 01 20 E0 03";

// Takes the codec as a plain integer so that tests can also build messages with numbers the enum
// doesn't define, such as 7.
VLMicStarted started(std::int32_t codec, std::uint32_t rate, std::uint32_t channels, std::uint32_t frames) {
    VLMicStarted message;
    message.set_codec(static_cast<VLAudioCodec>(codec));
    message.set_sample_rate(rate);
    message.set_channels(channels);
    message.set_frame_samples(frames);
    return message;
}

TEST(MicMessages, KnownAnswers) {
    const MicSettings changed{.muted = true, .voiceIsolation = false, .inputID = "x"};
    // Fields at their default value are left out, but the settings message itself is still
    // written, hence 12 00. In the changed settings, voice isolation off is sent as raw audio on
    // (10 01), and 78 is the letter x.
    const std::vector vectors{
        wireVector("default start", makeMicStart({}, false), "0A 02 01 02 12 00"),
        wireVector("start with take-over", makeMicStart({}, true), "0A 02 01 02 12 00 18 01"),
        wireVector("start with changed settings", makeMicStart(changed, false),
                   "0A 02 01 02 12 07 08 01 10 01 1A 01 78"),
        wireVector("default control", makeMicControl({}), "0A 00"),
        wireVector("stop", VLMicStop{}, ""),
        wireVector("resumed", VLMicResumed{}, ""),
        wireVector("accepted stream", started(1, 48000, 1, 480), acceptedOpus),
    };
    testing::expectWireVectors(vectors);
}

TEST(MicMessages, UnknownNumbersAndFieldsSurviveDecodeAndEncode) {
    // Codec 7 is followed by a nested message of six bytes, which holds the text "a" and field 31
    // with the value 5. The unknown field has to be kept inside the nested message too.
    expectRoundTrip<VLMicStarted>("08 07 2a 06 0a 01 61 f8 01 05");
    expectRoundTrip<VLMicStopped>("08 09");
    expectRoundTrip<VLMicPaused>("08 07");
    expectRoundTrip<VLMicResumed>("f8 01 05");
}

// The wire field is the negation of the setting, so a message that omits it means voice isolation
// is on. Both directions must invert, or a round trip would flip the setting.
TEST(MicMessages, SettingsCarryVoiceIsolationAsItsInverse) {
    for (const MicSettings& settings :
         {MicSettings{}, MicSettings{true, false, "mic-2"}, MicSettings{false, false, ""}}) {
        const auto message = micSettingsMessage(settings);
        EXPECT_EQ(message.raw_audio(), !settings.voiceIsolation);
        EXPECT_EQ(micSettings(message), settings);
    }
}

TEST(MicMessages, StreamDescriptionChecks) {
    const auto accepted = micStreamInfo(testing::decodeOrFail<VLMicStarted>(hexBytes(acceptedOpus)));
    ASSERT_TRUE(accepted.has_value());
    // The message carries no inputs and no settings, which gives an empty list and default
    // settings rather than a refusal.
    EXPECT_EQ(*accepted, (MicStreamInfo{MicCodec::opus, 48000, 1, 480, {}, MicSettings{}}));
    // 480 samples at 48,000 per second last 0.01 s, which is 10,000,000 ns.
    EXPECT_EQ(accepted->frameDurationNanos(), 10'000'000u);

    struct Case {
        const char* name;
        VLMicStarted message;
        std::expected<MicCodec, MicStreamRefusal> expected;
    };
    // The last two cases break several rules at once to fix the order of checks: the codec is
    // reported before everything else, and the sample rate before channels and frame size. One or
    // two channels pass, none or three don't.
    const Case cases[] = {
        {"PCM although Opus was listed first", started(2, 48000, 2, 480), MicCodec::pcm},
        {"44100 Hz", started(1, 44100, 1, 480), std::unexpected(MicStreamRefusal::sampleRate)},
        {"no channels", started(1, 48000, 0, 480), std::unexpected(MicStreamRefusal::channels)},
        {"three channels", started(1, 48000, 3, 480), std::unexpected(MicStreamRefusal::channels)},
        {"960 samples", started(1, 48000, 1, 960), std::unexpected(MicStreamRefusal::frameSamples)},
        {"codec unspecified", started(0, 48000, 1, 480), std::unexpected(MicStreamRefusal::codec)},
        {"unknown codec", started(7, 48000, 1, 480), std::unexpected(MicStreamRefusal::codec)},
        {"codec checked first", started(7, 44100, 3, 960), std::unexpected(MicStreamRefusal::codec)},
        {"rate checked before channels", started(1, 44100, 3, 960),
         std::unexpected(MicStreamRefusal::sampleRate)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = micStreamInfo(c.message);
        EXPECT_EQ(info.has_value(), c.expected.has_value());
        // The check above doesn't stop the test on a mismatch, so value or error is read only when
        // both sides hold the same kind.
        if (info && c.expected) {
            EXPECT_EQ(info->codec, *c.expected);
        } else if (!info && !c.expected) {
            EXPECT_EQ(info.error(), c.expected.error());
        }
    }

    // Inputs in order, settings as the phone states them; inputs with empty ids are accepted.
    auto withInputs = started(1, 48000, 2, 480);
    auto* builtIn = withInputs.add_inputs();
    builtIn->set_id("builtin");
    builtIn->set_name("Built-in");
    // Adds an input with neither id nor name; it must still appear in the result, in second place.
    withInputs.add_inputs();
    withInputs.mutable_settings()->set_raw_audio(true);
    withInputs.mutable_settings()->set_input_id("builtin");
    const auto info = micStreamInfo(withInputs);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->inputs, (std::vector<MicInputInfo>{{"builtin", "Built-in"}, {"", ""}}));
    // Raw audio was set to true, so voice isolation comes out false; muted was never set and stays
    // false.
    EXPECT_EQ(info->settings, (MicSettings{false, false, "builtin"}));
}

// A control answer may change inputs and settings, but not the format of the running stream. Here
// the answer says PCM with two channels, while the result keeps Opus with one and takes over input
// "b" and the new settings.
TEST(MicMessages, ControlAnswerKeepsTheStreamShape) {
    const MicStreamInfo running{MicCodec::opus, 48000, 1, 480, {{"a", "A"}}, MicSettings{}};
    const MicStreamInfo answer{MicCodec::pcm, 48000, 2, 480, {{"b", "B"}}, MicSettings{true, true, "b"}};
    EXPECT_EQ(running.withControlAnswer(answer),
              (MicStreamInfo{MicCodec::opus, 48000, 1, 480, {{"b", "B"}}, MicSettings{true, true, "b"}}));
}

TEST(MicMessages, StopAndPauseReasonsFromTheNotices) {
    using K = MicStopReason::Kind;
    // Numbers without a meaning of their own (0, 2 and 9 here) fall back to a microphone error.
    const std::pair<std::int32_t, MicStopReason> stops[] = {
        {0, MicStopReason::of(K::micError)},         {1, MicStopReason::of(K::stoppedOnPhone)},
        {2, MicStopReason::of(K::micError)},         {3, MicStopReason::of(K::encoderError)},
        {4, MicStopReason::of(K::permissionDenied)}, {5, MicStopReason::takenOver("Studio")},
        {9, MicStopReason::of(K::micError)},
    };
    for (const auto& [number, expected] : stops) {
        VLMicStopped stopped;
        stopped.set_reason(static_cast<VLMicStopped::Reason>(number));
        // Set for all reasons to show that the name is used for number 5 and ignored for the rest.
        stopped.set_taken_over_by("Studio");
        EXPECT_EQ(micStopReason(stopped), expected) << "reason " << number;
    }
    VLMicStopped anonymous;
    anonymous.set_reason(v1::MicStopped::TAKEN_OVER);
    // A take-over without a name keeps its kind and carries an empty name; it doesn't fall back to
    // another reason.
    EXPECT_EQ(micStopReason(anonymous), MicStopReason::takenOver(""));

    // Number 1 alone means a call; zero and the unknown 7 count as another app.
    const std::pair<std::int32_t, MicPauseReason> pauses[] = {{0, MicPauseReason::otherApp},
                                                              {1, MicPauseReason::call},
                                                              {2, MicPauseReason::otherApp},
                                                              {7, MicPauseReason::otherApp}};
    for (const auto& [number, expected] : pauses) {
        VLMicPaused paused;
        paused.set_reason(static_cast<VLMicPaused::Reason>(number));
        EXPECT_EQ(micPauseReason(paused), expected) << "reason " << number;
    }
}

TEST(MicMessages, StartOutcomeFromTheAnswer) {
    using K = MicStopReason::Kind;
    struct Case {
        const char* name;
        std::int32_t code;
        const char* holder;
        MicStopReason expected;
    };
    // A busy answer depends on the holder's name: with one it becomes "held", without one a
    // microphone error. Codes with no mapping, such as 55, become unavailable.
    const Case refusals[] = {
        {"busy, held by another computer", v1::BUSY, "Studio", MicStopReason::held("Studio")},
        {"busy without a holder", v1::BUSY, "", MicStopReason::of(K::micError)},
        {"permission required", v1::PERMISSION_REQUIRED, "", MicStopReason::of(K::permissionDenied)},
        {"rate limited", v1::RATE_LIMITED, "", MicStopReason::of(K::unavailable)},
        {"unknown code", 55, "", MicStopReason::of(K::unavailable)},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(micStartRefusal(c.code, c.holder), c.expected);
        VLEnvelope answer;
        answer.mutable_error()->set_code(static_cast<VLErrorCode>(c.code));
        answer.mutable_error()->set_holder_name(c.holder);
        EXPECT_EQ(micStartOutcome(answer), std::unexpected(MicStartFailure{c.expected, false})); // no MicStop
    }

    VLEnvelope accepted;
    *accepted.mutable_mic_started() = started(1, 48000, 1, 480);
    ASSERT_TRUE(micStartOutcome(accepted).has_value());
    VLEnvelope refused;
    *refused.mutable_mic_started() = started(1, 44100, 1, 480);
    // The phone did start a stream here, but at 44,100 Hz, which the stream checks refuse. The
    // caller gets the general reason "unavailable", and the flag is true, unlike for an error
    // answer.
    EXPECT_EQ(micStartOutcome(refused),
              std::unexpected(MicStartFailure{MicStopReason::of(K::unavailable), true}));
    VLEnvelope otherBody;
    // Calling the mutable accessor is enough to make this body present, even with no field set.
    otherBody.mutable_mic_resumed();
    EXPECT_EQ(micStartOutcome(otherBody),
              std::unexpected(MicStartFailure{MicStopReason::of(K::unavailable), true}));
}

} // namespace
} // namespace velmora
