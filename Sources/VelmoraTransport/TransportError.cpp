/*
 * Builds the message once in the constructor, so `what` can return a pointer into a stored string
 * without allocating.
 */
#include "VelmoraTransport/TransportError.h"

namespace velmora {

TransportError::TransportError(Code code, std::string reason)
    : code_(code), reason_(std::move(reason)), description_(caseName(code)) {
    // The parameter was moved from above, so the text comes from the member.
    if (code_ == Code::connectFailed) description_ += ": " + reason_;
}

std::string_view TransportError::caseName(Code code) {
    switch (code) {
    case Code::connectFailed:
        return "connectFailed";
    case Code::closed:
        return "closed";
    case Code::timedOut:
        return "timedOut";
    case Code::untrustedPeer:
        return "untrustedPeer";
    case Code::localNetworkDenied:
        return "localNetworkDenied";
    }
    return "unknown";
}

} // namespace velmora
