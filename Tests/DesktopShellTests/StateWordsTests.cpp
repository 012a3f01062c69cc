// The state words of mirroring, remote control, the camera and the microphone stream, as tables.

#include "VelmoraDesktop/StateWords.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Checks the words that describe mirroring, remote control, camera and microphone states against
// tables of state and expected text. Each test walks its table and compares the text function's
// result with the whole string, so spacing and order count too. Live video states add codec and
// size, while a stream held or taken over by another device is followed by that device's name. The
// stream helper supplies the video details for both mirroring and camera; its frame rate, rotation
// and epoch are filled in but appear in none of the expected texts.
StreamInfo stream(CodecKind codec, std::uint32_t width, std::uint32_t height) {
    StreamInfo info;
    info.codec = codec;
    info.width = width;
    info.height = height;
    info.fps = 60;
    info.rotation = 90;
    info.epoch = 3;
    return info;
}

// Covers states that carry data as well as plain ones. Held and taken-over are stop reasons, yet
// their text starts with their own word instead of "stopped".
TEST(StateWords, Mirroring) {
    using K = MirrorStopReason::Kind;
    struct Case {
        MirrorState state;
        std::string text;
    };
    // A paused stream carries codec and size but prints only "paused". An empty device name keeps
    // the space after the word, giving "held ". The words are not always the enumerator's name:
    // userOnMac reads "user_on_computer".
    const Case cases[] = {
        {MirrorState::live(stream(CodecKind::hevc, 1080, 2400)), "live hevc 1080x2400"},
        {MirrorState::live(stream(CodecKind::h264, 720, 1600)), "live h264 720x1600"},
        {MirrorState::paused(stream(CodecKind::h264, 720, 1600)), "paused"},
        {MirrorState::stopped(MirrorStopReason::held("Office PC")), "held Office PC"},
        {MirrorState::stopped(MirrorStopReason::takenOver("Laptop")), "taken_over Laptop"},
        {MirrorState::stopped(MirrorStopReason::held("")), "held "},
        {MirrorState::stopped(K::userOnMac), "stopped user_on_computer"},
        {MirrorState::stopped(K::userOnPhone), "stopped user_on_phone"},
        {MirrorState::stopped(K::consentDenied), "stopped consent_denied"},
        {MirrorState::stopped(K::system), "stopped system"},
        {MirrorState::stopped(K::encoderError), "stopped encoder_error"},
        {MirrorState::stopped(K::sessionLost), "stopped session_lost"},
        {MirrorState::stopped(K::unavailable), "stopped unavailable"},
        {MirrorState::stopped(K::timedOut), "stopped timed_out"},
        {MirrorState::idle(), "idle"},
        {MirrorState::waitingForConsent(), "waiting"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MirrorText::of(c.state), c.text);
}

// Availability is a plain enumeration, so each value maps to a single word with no prefix or
// details.
TEST(StateWords, RemoteControl) {
    const std::pair<ControlAvailability, std::string> cases[] = {
        {ControlAvailability::unknown, "unknown"},
        {ControlAvailability::available, "available"},
        {ControlAvailability::accessibilityOff, "accessibility_off"},
        {ControlAvailability::restrictedSettings, "restricted_settings"},
        {ControlAvailability::advancedProtection, "advanced_protection"},
        {ControlAvailability::disabledByUser, "disabled_by_user"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(ControlText::of(value), text);
}

// Builds a live camera description with two lenses, "0" facing back and "1" facing front. The
// given id goes into the controls unchecked, so a caller can also select a lens that is not in the
// list.
CameraStreamInfo cameraInfo(std::string lensID) {
    CameraLensInfo back;
    back.id = "0";
    back.facing = CameraLensInfo::Facing::back;
    CameraLensInfo front;
    front.id = "1";
    front.facing = CameraLensInfo::Facing::front;
    CameraControls controls;
    controls.lensID = std::move(lensID);
    return CameraStreamInfo(stream(CodecKind::h264, 1920, 1080), {back, front}, controls);
}

TEST(StateWords, Camera) {
    using K = CameraStopReason::Kind;
    struct Case {
        CameraStreamState state;
        std::string text;
    };
    // The flag given to starting decides between "waiting" (true) and "starting" (false). A live
    // text ends in the facing of the selected lens; the id "missing" matches neither lens and
    // still reads "back", so the text keeps its fourth word.
    const Case cases[] = {
        {CameraStreamState::starting(true), "waiting"},
        {CameraStreamState::starting(false), "starting"},
        {CameraStreamState::live(cameraInfo("1")), "live h264 1920x1080 front"},
        {CameraStreamState::live(cameraInfo("0")), "live h264 1920x1080 back"},
        {CameraStreamState::live(cameraInfo("missing")), "live h264 1920x1080 back"},
        {CameraStreamState::stopped(CameraStopReason::held("PC")), "held PC"},
        {CameraStreamState::stopped(CameraStopReason::takenOver("PC")), "taken_over PC"},
        {CameraStreamState::stopped(CameraStopReason::of(K::stoppedOnPhone)), "stopped stopped_on_phone"},
        {CameraStreamState::stopped(CameraStopReason::of(K::cameraInUse)), "stopped camera_in_use"},
        {CameraStreamState::stopped(CameraStopReason::of(K::cameraError)), "stopped camera_error"},
        {CameraStreamState::stopped(CameraStopReason::of(K::permissionDenied)), "stopped permission_denied"},
        {CameraStreamState::stopped(CameraStopReason::of(K::unavailable)), "stopped unavailable"},
        {CameraStreamState::stopped(CameraStopReason::of(K::sessionLost)), "stopped session_lost"},
        {CameraStreamState::stopped(CameraStopReason::of(K::timedOut)), "stopped timed_out"},
        {CameraStreamState::idle(), "idle"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CameraText::of(c.state), c.text);
}

TEST(StateWords, MicrophoneStream) {
    using K = MicStopReason::Kind;
    // Only the codec is set, because it is the one stream detail the microphone's live text shows.
    MicStreamInfo opus;
    opus.codec = MicCodec::opus;
    MicStreamInfo pcm;
    pcm.codec = MicCodec::pcm;
    struct Case {
        MicStreamState state;
        std::string text;
    };
    // Pausing replaces the codec with the reason: an opus stream paused by a call reads "paused
    // call". As with mirroring, an empty holder's name leaves a trailing space after "taken_over".
    const Case cases[] = {
        {MicStreamState::starting(true), "waiting"},
        {MicStreamState::starting(false), "starting"},
        {MicStreamState::live(opus), "live opus"},
        {MicStreamState::live(pcm), "live pcm"},
        {MicStreamState::paused(opus, MicPauseReason::call), "paused call"},
        {MicStreamState::paused(pcm, MicPauseReason::otherApp), "paused other_app"},
        {MicStreamState::stopped(MicStopReason::held("PC")), "held PC"},
        {MicStreamState::stopped(MicStopReason::takenOver("")), "taken_over "},
        {MicStreamState::stopped(MicStopReason::of(K::stoppedOnPhone)), "stopped stopped_on_phone"},
        {MicStreamState::stopped(MicStopReason::of(K::micError)), "stopped mic_error"},
        {MicStreamState::stopped(MicStopReason::of(K::encoderError)), "stopped encoder_error"},
        {MicStreamState::stopped(MicStopReason::of(K::permissionDenied)), "stopped permission_denied"},
        {MicStreamState::stopped(MicStopReason::of(K::unavailable)), "stopped unavailable"},
        {MicStreamState::stopped(MicStopReason::of(K::sessionLost)), "stopped session_lost"},
        {MicStreamState::stopped(MicStopReason::of(K::timedOut)), "stopped timed_out"},
        {MicStreamState::idle(), "idle"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MicText::of(c.state), c.text);
}

} // namespace
} // namespace velmora
