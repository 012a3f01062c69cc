#pragma once

// The desktop's side of the microphone messages: the settings and stream description as the
// microphone feature keeps them, the start and control requests, the checks a stream description
// must pass, and the reading of the phone's stop and pause notices.

#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/Generated/mic.pb.h"
#include "VelmoraProtocol/WireEnum.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using VLMicInput = v1::MicInput;
using VLMicSettings = v1::MicSettings;
using VLMicStart = v1::MicStart;
using VLMicStarted = v1::MicStarted;
using VLMicControl = v1::MicControl;
using VLMicStop = v1::MicStop;
using VLMicStopped = v1::MicStopped;
using VLMicPaused = v1::MicPaused;
using VLMicResumed = v1::MicResumed;
using VLAudioCodec = v1::AudioCodec;

/// The microphone feature's settings. Voice isolation on means the phone filters background noise
/// and echo; the wire carries its inverse, raw audio.
struct MicSettings {
    bool muted = false;
    bool voiceIsolation = true;
    std::string inputID;
    friend bool operator==(const MicSettings&, const MicSettings&) = default;
};

/// The codec of a running microphone stream.
enum class MicCodec { opus, pcm };

/// One audio input of the phone.
struct MicInputInfo {
    std::string id;
    std::string name;
    friend bool operator==(const MicInputInfo&, const MicInputInfo&) = default;
};

/// The description of a running microphone stream.
struct MicStreamInfo {
    /// What is kept of the phone's input list for the stream's life: a phone has a few microphones.
    /// Inputs past `maxInputs`, and any whose id or name is longer than `maxInputTextBytes`, are left
    /// out.
    static constexpr std::size_t maxInputs = 32;
    static constexpr std::size_t maxInputTextBytes = 256;

    MicCodec codec = MicCodec::opus;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint32_t frameSamples = 0;
    std::vector<MicInputInfo> inputs;
    MicSettings settings;

    /// The length of one audio frame: frameSamples * 1e9 / sampleRate nanoseconds (0 without a rate).
    std::uint64_t frameDurationNanos() const;
    /// The stream after an accepted answer to MicControl: codec, rate, channels and frame size stay,
    /// inputs and settings come from the answer.
    MicStreamInfo withControlAnswer(const MicStreamInfo& answer) const;
    friend bool operator==(const MicStreamInfo&, const MicStreamInfo&) = default;
};

/// Why a microphone stream stopped. `name` is the other computer's name for `held` and `takenOver`
/// (possibly empty) and empty for every other kind.
struct MicStopReason {
    enum class Kind {
        held,
        takenOver,
        stoppedOnPhone,
        micError,
        encoderError,
        permissionDenied,
        unavailable,
        sessionLost,
        timedOut,
    };
    Kind kind = Kind::micError;
    std::string name;

    static MicStopReason held(std::string by) { return {Kind::held, std::move(by)}; }
    static MicStopReason takenOver(std::string by) { return {Kind::takenOver, std::move(by)}; }
    static MicStopReason of(Kind kind) { return {kind, {}}; }
    friend bool operator==(const MicStopReason&, const MicStopReason&) = default;
};

/// Why a microphone stream is paused.
enum class MicPauseReason { call, otherApp };

/// Why a stream description is refused, in the order the checks run.
enum class MicStreamRefusal { codec, sampleRate, channels, frameSamples };

/// The only stream shape the desktop takes: 48000 Hz, one or two channels, 480 samples (10 ms) per
/// frame, Opus or 16-bit PCM.
struct MicStreamLimits {
    static constexpr std::uint32_t sampleRate = 48000;
    static constexpr std::uint32_t frameSamples = 480;
};

/// The wire form of the settings: muted, raw audio as the inverse of voice isolation, the input id.
VLMicSettings micSettingsMessage(const MicSettings& settings);
/// The settings that a received MicSettings states.
MicSettings micSettings(const VLMicSettings& settings);

/// The MicStart request: Opus then PCM as decodable codecs, the settings (always present), take-over.
VLMicStart makeMicStart(const MicSettings& settings, bool takeOver);
/// The MicControl request carrying the new settings (always present).
VLMicControl makeMicControl(const MicSettings& settings);

/// Checks a MicStarted in order (codec Opus or PCM, sample rate 48000, one or two channels, 480
/// samples per frame) and describes the stream it announces. Absent settings read as not muted, voice
/// isolation on and no input.
std::expected<MicStreamInfo, MicStreamRefusal> micStreamInfo(const VLMicStarted& started);

/// The stop reason that a MicStopped notice reports; an unstated or unknown reason is a microphone
/// error, and TAKEN_OVER carries taken_over_by even when it is empty.
MicStopReason micStopReason(const VLMicStopped& stopped);
/// The pause reason that a MicPaused notice reports; anything but CALL reads as another app.
MicPauseReason micPauseReason(const VLMicPaused& paused);

/// The stop reason of a MicStart refused by an error reply: BUSY with a holder is held by that
/// computer, BUSY without one a microphone error, PERMISSION_REQUIRED permission denied, any other
/// code unavailable. None of these sends MicStop.
MicStopReason micStartRefusal(std::int32_t errorCode, std::string_view holderName);

/// Why a MicStart did not give a stream, and whether the desktop tells the phone to stop: it does after
/// an answer it refuses (and after a time-out), never after an error reply.
struct MicStartFailure {
    MicStopReason reason;
    bool sendStop = false;
    friend bool operator==(const MicStartFailure&, const MicStartFailure&) = default;
};

/// How the answer to a MicStart ends the start: the stream of an acceptable `mic_started`; the refusal
/// of an error reply, with no MicStop; unavailable with MicStop for a refused description or any other
/// body. (No answer in time is `timedOut` with MicStop; any other failure of the request is
/// `unavailable` without.)
std::expected<MicStreamInfo, MicStartFailure> micStartOutcome(const VLEnvelope& answer);

} // namespace velmora

VELMORA_WIRE_ENUM(::velmora::v1::AudioCodec);
VELMORA_WIRE_ENUM(::velmora::v1::MicStopped::Reason);
VELMORA_WIRE_ENUM(::velmora::v1::MicPaused::Reason);
