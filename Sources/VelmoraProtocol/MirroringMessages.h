#pragma once

// The desktop's side of the mirroring and remote-control messages: building the start request,
// reading stream configurations, and turning the phone's answers and notices into the values that the
// mirroring and remote-control features publish.

#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/Generated/mirroring.pb.h"
#include "VelmoraProtocol/WireEnum.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

using VLMirrorStart = v1::MirrorStart;
using VLStreamConfig = v1::StreamConfig;
using VLMirrorStarted = v1::MirrorStarted;
using VLMirrorStop = v1::MirrorStop;
using VLMirrorStopped = v1::MirrorStopped;
using VLMirrorPause = v1::MirrorPause;
using VLMirrorResume = v1::MirrorResume;
using VLMirrorConfigChanged = v1::MirrorConfigChanged;
using VLControlState = v1::ControlState;
using VLPhoneScreenState = v1::PhoneScreenState;
using VLVideoCodec = v1::VideoCodec;
using VLMirrorProfile = v1::MirrorProfile;

/// The decoder to build for a video stream.
enum class CodecKind { h264, hevc };

/// The desktop's view of a running video stream (mirroring or camera).
struct StreamInfo {
    CodecKind codec = CodecKind::h264;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t rotation = 0;
    std::uint32_t epoch = 0;
    friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

/// Reads a stream configuration: HEVC decodes as HEVC, every other codec number (unspecified and
/// unknown ones included) as H.264. The bit-rate bounds and the intra-refresh flag are not read.
StreamInfo streamInfo(const VLStreamConfig& config);

/// Why mirroring stopped. `name` is the other computer's name for `held` and `takenOver` and empty
/// for every other kind.
struct MirrorStopReason {
    enum class Kind {
        held,
        takenOver,
        userOnMac,
        userOnPhone,
        consentDenied,
        system,
        encoderError,
        sessionLost,
        unavailable,
        timedOut,
    };
    Kind kind = Kind::system;
    std::string name;

    static MirrorStopReason held(std::string by) { return {Kind::held, std::move(by)}; }
    static MirrorStopReason takenOver(std::string by) { return {Kind::takenOver, std::move(by)}; }
    static MirrorStopReason of(Kind kind) { return {kind, {}}; }
    friend bool operator==(const MirrorStopReason&, const MirrorStopReason&) = default;
};

/// Whether the phone can be remote-controlled.
enum class ControlAvailability {
    unknown,
    available,
    accessibilityOff,
    restrictedSettings,
    advancedProtection,
    disabledByUser,
};

/// What the desktop asks for when it starts mirroring. `profile` is the number kept in the mirroring
/// settings; a number the profile enumeration does not list is sent unchanged.
struct MirrorStartOptions {
    std::int32_t profile = v1::MIRROR_PROFILE_ULTRA_LOW_LATENCY;
    std::uint32_t maxShortEdge = 0;
    std::uint32_t maxFps = 0;
    bool hevcLowLatencyDecode = false;
    std::uint32_t displayRefreshHz = 0;
    bool takeOver = false;
};

/// The MirrorStart request: the options copied unchanged, and both codecs offered, H.264 first
/// unless HEVC can be decoded with low latency.
VLMirrorStart makeMirrorStart(const MirrorStartOptions& options);

/// The stop reason that a MirrorStopped notice reports.
MirrorStopReason mirrorStopReason(const VLMirrorStopped& stopped);

/// The stop reason of a MirrorStart refused by an error reply with this code and holder name: BUSY
/// with a holder is held by that computer, PERMISSION_REQUIRED is consent denied, anything else
/// (BUSY without a holder and unknown codes included) is unavailable.
MirrorStopReason mirrorStartRefusal(std::int32_t errorCode, std::string_view holderName);

/// How the answer to a MirrorStart ends the start: the stream when it carries `mirror_started`, the
/// refusal of an error reply, and unavailable for any other body or none. A start that got no answer
/// in time is `timedOut`, and every other failure of the request is `unavailable`; the caller knows
/// those without an answer.
std::expected<StreamInfo, MirrorStopReason> mirrorStartOutcome(const VLEnvelope& answer);

/// The availability that a ControlState notice reports; unknown numbers read as unknown.
ControlAvailability controlAvailability(const VLControlState& state);

} // namespace velmora

VELMORA_WIRE_ENUM(::velmora::v1::VideoCodec);
VELMORA_WIRE_ENUM(::velmora::v1::MirrorProfile);
VELMORA_WIRE_ENUM(::velmora::v1::MirrorStopped::Reason);
VELMORA_WIRE_ENUM(::velmora::v1::ControlState::Availability);
