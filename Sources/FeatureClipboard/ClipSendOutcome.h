#pragma once

#include <string_view>

namespace velmora {

/// What became of one push of the local clipboard to the phone.
enum class ClipSendOutcome {
    nothingToSend, ///< no content, a concealed one, or the phone has it already
    notSent,       ///< no session, or no bulk channel for a clip that needs one
    notDelivered,  ///< the request failed or had no answer in time
    notApplied,    ///< the phone answered that it did not take the clip
    applied,       ///< the phone took it
};

/// Whether the person who asked for the push should hear of it.
constexpr bool isFailure(ClipSendOutcome outcome) {
    return outcome == ClipSendOutcome::notSent || outcome == ClipSendOutcome::notDelivered ||
           outcome == ClipSendOutcome::notApplied;
}

/// The outcome's word, as event lines carry it.
constexpr std::string_view rawValue(ClipSendOutcome outcome) {
    switch (outcome) {
    case ClipSendOutcome::nothingToSend:
        return "nothingToSend";
    case ClipSendOutcome::notSent:
        return "notSent";
    case ClipSendOutcome::notDelivered:
        return "notDelivered";
    case ClipSendOutcome::notApplied:
        return "notApplied";
    case ClipSendOutcome::applied:
        break;
    }
    return "applied";
}

} // namespace velmora
