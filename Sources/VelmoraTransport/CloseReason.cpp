/*
 * Maps close reasons to their raw texts and back, with the switch in `rawValue` as the one source
 * of both directions.
 */
#include "VelmoraTransport/CloseReason.h"

#include <array>

namespace velmora {

namespace {
// A reason missing here still has its raw text but is never found by `closeReasonFromRaw`.
constexpr std::array reasons{CloseReason::local, CloseReason::peerClosed, CloseReason::livenessTimeout,
                             CloseReason::protocolError};
}

std::string_view rawValue(CloseReason reason) {
    switch (reason) {
    case CloseReason::local:
        return "local";
    case CloseReason::peerClosed:
        return "peerClosed";
    case CloseReason::livenessTimeout:
        return "livenessTimeout";
    case CloseReason::protocolError:
        return "protocolError";
    }
    return {};
}

std::optional<CloseReason> closeReasonFromRaw(std::string_view text) {
    for (auto reason : reasons)
        if (rawValue(reason) == text) return reason;
    return std::nullopt;
}

// The text is built once here, so `what()` can hand out its pointer without allocating; no reason
// gives "session closed: unknown".
SessionClosed::SessionClosed(std::optional<CloseReason> closeReason)
    : reason(closeReason),
      description_("session closed: " + std::string(closeReason ? rawValue(*closeReason) : "unknown")) {}

} // namespace velmora
