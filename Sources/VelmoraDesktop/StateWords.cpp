/*
 * Turns the mirroring, remote-control, camera and microphone states into the short texts that
 * hosts parse. Each public `of` picks the leading word from the state's kind, by a switch over an
 * enum or by std::visit over a variant. Live streams add their codec, and video ones their size;
 * stopped states look up a word in their feature's own table and pass it to the shared stopText.
 * Nothing is kept between calls, so their order does not matter. Since hosts parse the results,
 * changing a literal here changes what they must accept.
 */
#include "VelmoraDesktop/StateWords.h"

#include <variant>

namespace velmora {

namespace {

// Every codec other than hevc reads as "h264", so a further CodecKind would be reported under that
// word until it gets a branch of its own.
std::string_view codecWord(CodecKind codec) {
    return codec == CodecKind::hevc ? "hevc" : "h264";
}

// Shared by mirroring and the camera, so both write sizes alike: hevc with width 1920 and height
// 1080 gives "hevc 1920x1080".
std::string streamWords(const StreamInfo& info) {
    return std::string(codecWord(info.codec)) + " " + std::to_string(info.width) + "x" +
           std::to_string(info.height);
}

std::string_view mirrorStopWord(MirrorStopReason::Kind kind) {
    using K = MirrorStopReason::Kind;
    switch (kind) {
    case K::userOnMac:
        return "user_on_computer";
    case K::userOnPhone:
        return "user_on_phone";
    case K::consentDenied:
        return "consent_denied";
    case K::system:
        return "system";
    case K::encoderError:
        return "encoder_error";
    case K::sessionLost:
        return "session_lost";
    case K::unavailable:
        return "unavailable";
    case K::timedOut:
        return "timed_out";
    // These two kinds need no word: stopText returns on them before it reads the word, so the
    // empty result never shows. They are still listed, without a default label, so that a
    // compiler's switch warning can point at a kind added later.
    case K::held:
    case K::takenOver:
        break;
    }
    return "";
}

std::string_view cameraStopWord(CameraStopReason::Kind kind) {
    using K = CameraStopReason::Kind;
    switch (kind) {
    case K::stoppedOnPhone:
        return "stopped_on_phone";
    case K::cameraInUse:
        return "camera_in_use";
    case K::cameraError:
        return "camera_error";
    case K::permissionDenied:
        return "permission_denied";
    case K::unavailable:
        return "unavailable";
    case K::sessionLost:
        return "session_lost";
    case K::timedOut:
        return "timed_out";
    case K::held:
    case K::takenOver:
        break;
    }
    return "";
}

std::string_view micStopWord(MicStopReason::Kind kind) {
    using K = MicStopReason::Kind;
    switch (kind) {
    case K::stoppedOnPhone:
        return "stopped_on_phone";
    case K::micError:
        return "mic_error";
    case K::encoderError:
        return "encoder_error";
    case K::permissionDenied:
        return "permission_denied";
    case K::unavailable:
        return "unavailable";
    case K::sessionLost:
        return "session_lost";
    case K::timedOut:
        return "timed_out";
    case K::held:
    case K::takenOver:
        break;
    }
    return "";
}

// Held and taken-over stops name the other computer and carry no "stopped" prefix.
template <class Reason>
std::string stopText(const Reason& reason, std::string_view word) {
    // Reason must offer a nested Kind with `held` and `takenOver` and a `name` that can be
    // appended to text. With the name "Desk" the result is "held Desk"; the name is not escaped or
    // quoted, so blanks in it stay.
    if (reason.kind == Reason::Kind::held) return "held " + reason.name;
    if (reason.kind == Reason::Kind::takenOver) return "taken_over " + reason.name;
    return "stopped " + std::string(word);
}

} // namespace

std::string MirrorText::of(const MirrorState& state) {
    switch (state.kind) {
    case MirrorState::Kind::live:
        return "live " + streamWords(state.info);
    case MirrorState::Kind::paused:
        return "paused";
    case MirrorState::Kind::stopped:
        return stopText(state.reason, mirrorStopWord(state.reason.kind));
    case MirrorState::Kind::idle:
        return "idle";
    case MirrorState::Kind::waitingForConsent:
        return "waiting";
    }
    // Reached only by a value outside the listed kinds, which then reads as idle.
    return "idle";
}

std::string ControlText::of(ControlAvailability availability) {
    switch (availability) {
    case ControlAvailability::unknown:
        return "unknown";
    case ControlAvailability::available:
        return "available";
    case ControlAvailability::accessibilityOff:
        return "accessibility_off";
    case ControlAvailability::restrictedSettings:
        return "restricted_settings";
    case ControlAvailability::advancedProtection:
        return "advanced_protection";
    case ControlAvailability::disabledByUser:
        return "disabled_by_user";
    }
    // A value outside the enumerators reads as unknown, so control is never reported as available
    // by accident.
    return "unknown";
}

std::string CameraText::of(const CameraStreamState& state) {
    struct Text {
        std::string operator()(const CameraStreamState::Starting& s) const {
            return s.waitingOnPhone ? "waiting" : "starting";
        }
        std::string operator()(const CameraStreamState::Live& live) const {
            // The lens is tested before it is read, so a missing one leaves `front` false and the
            // text ends in " back".
            const auto lens = live.info.lens();
            const bool front = lens && lens->facing == CameraLensInfo::Facing::front;
            return "live " + streamWords(live.info.stream) + (front ? " front" : " back");
        }
        std::string operator()(const CameraStreamState::Stopped& s) const {
            return stopText(s.reason, cameraStopWord(s.reason.kind));
        }
        std::string operator()(const CameraStreamState::Idle&) const { return "idle"; }
    };
    // std::visit needs a matching overload for each alternative, so a new state without one fails
    // to compile instead of falling back to a default word.
    return std::visit(Text{}, state.value);
}

std::string MicText::of(const MicStreamState& state) {
    struct Text {
        std::string operator()(const MicStreamState::Starting& s) const {
            return s.waitingOnPhone ? "waiting" : "starting";
        }
        std::string operator()(const MicStreamState::Live& live) const {
            return live.info.codec == MicCodec::pcm ? "live pcm" : "live opus";
        }
        // Only a call has its own word; any other pause reason reads as "other_app".
        std::string operator()(const MicStreamState::Paused& p) const {
            return p.reason == MicPauseReason::call ? "paused call" : "paused other_app";
        }
        std::string operator()(const MicStreamState::Stopped& s) const {
            return stopText(s.reason, micStopWord(s.reason.kind));
        }
        std::string operator()(const MicStreamState::Idle&) const { return "idle"; }
    };
    return std::visit(Text{}, state.value());
}

} // namespace velmora
