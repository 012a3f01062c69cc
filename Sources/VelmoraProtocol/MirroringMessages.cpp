/*
 * Builds the request that starts mirroring and turns the phone's replies and notices into the
 * feature's own values. The answer to a start enters at mirrorStartOutcome, which reads a stream
 * through streamInfo or an error through mirrorStartRefusal. Later stop and control notices are
 * converted independently. Enum numbers without a case of their own fall back to a fixed value, so
 * a number added by the phone still gives a usable result. No state is kept between calls.
 */
#include "VelmoraProtocol/MirroringMessages.h"

namespace velmora {

// The numbers are copied as stated, including the 0 of an unset field, so callers cannot assume a
// nonzero size or frame rate.
StreamInfo streamInfo(const VLStreamConfig& config) {
    return StreamInfo{
        .codec = config.codec() == v1::VIDEO_CODEC_HEVC ? CodecKind::hevc : CodecKind::h264,
        .width = config.width(),
        .height = config.height(),
        .fps = config.fps(),
        .rotation = config.rotation_degrees(),
        .epoch = config.stream_epoch(),
    };
}

VLMirrorStart makeMirrorStart(const MirrorStartOptions& options) {
    VLMirrorStart start;
    // The cast involves no lookup; a switch over the known profiles would lose the numbers that
    // the enumeration does not list.
    start.set_profile(static_cast<VLMirrorProfile>(options.profile));
    start.set_max_short_edge(options.maxShortEdge);
    start.set_max_fps(options.maxFps);
    // A repeated field keeps insertion order, so the order of these calls is the order of the
    // offer. Both branches offer both codecs, so the phone may pick either one whatever the flag
    // says.
    if (options.hevcLowLatencyDecode) {
        start.add_decodable_codecs(v1::VIDEO_CODEC_HEVC);
        start.add_decodable_codecs(v1::VIDEO_CODEC_H264);
    } else {
        start.add_decodable_codecs(v1::VIDEO_CODEC_H264);
        start.add_decodable_codecs(v1::VIDEO_CODEC_HEVC);
    }
    start.set_hevc_low_latency_decode(options.hevcLowLatencyDecode);
    start.set_display_refresh_hz(options.displayRefreshHz);
    start.set_take_over(options.takeOver);
    return start;
}

MirrorStopReason mirrorStopReason(const VLMirrorStopped& stopped) {
    using K = MirrorStopReason::Kind;
    switch (stopped.reason()) {
    case VLMirrorStopped::USER_STOPPED_ON_MAC:
        return MirrorStopReason::of(K::userOnMac);
    case VLMirrorStopped::USER_STOPPED_ON_PHONE:
        return MirrorStopReason::of(K::userOnPhone);
    case VLMirrorStopped::CONSENT_DENIED:
        return MirrorStopReason::of(K::consentDenied);
    case VLMirrorStopped::ENCODER_ERROR:
        return MirrorStopReason::of(K::encoderError);
    case VLMirrorStopped::SESSION_LOST:
        return MirrorStopReason::of(K::sessionLost);
    case VLMirrorStopped::TAKEN_OVER:
        return MirrorStopReason::takenOver(stopped.taken_over_by());
    // Takes in an unstated reason as well as numbers not listed above.
    default:
        return MirrorStopReason::of(K::system);
    }
}

MirrorStopReason mirrorStartRefusal(std::int32_t errorCode, std::string_view holderName) {
    // BUSY without a holder name falls through to unavailable, whereas micStartRefusal reports a
    // microphone error for the same reply.
    if (errorCode == v1::BUSY && !holderName.empty()) return MirrorStopReason::held(std::string(holderName));
    if (errorCode == v1::PERMISSION_REQUIRED)
        return MirrorStopReason::of(MirrorStopReason::Kind::consentDenied);
    return MirrorStopReason::of(MirrorStopReason::Kind::unavailable);
}

std::expected<StreamInfo, MirrorStopReason> mirrorStartOutcome(const VLEnvelope& answer) {
    // A mirror_started without a config still counts as success: it reads as the default message
    // and gives an H.264 stream whose numbers are all 0.
    if (answer.has_mirror_started()) return streamInfo(answer.mirror_started().config());
    if (answer.has_error())
        return std::unexpected(mirrorStartRefusal(answer.error().code(), answer.error().holder_name()));
    return std::unexpected(MirrorStopReason::of(MirrorStopReason::Kind::unavailable));
}

ControlAvailability controlAvailability(const VLControlState& state) {
    switch (state.availability()) {
    case VLControlState::AVAILABLE:
        return ControlAvailability::available;
    case VLControlState::ACCESSIBILITY_OFF:
        return ControlAvailability::accessibilityOff;
    case VLControlState::RESTRICTED_SETTINGS:
        return ControlAvailability::restrictedSettings;
    case VLControlState::ADVANCED_PROTECTION:
        return ControlAvailability::advancedProtection;
    case VLControlState::DISABLED_BY_USER:
        return ControlAvailability::disabledByUser;
    default:
        return ControlAvailability::unknown;
    }
}

} // namespace velmora
