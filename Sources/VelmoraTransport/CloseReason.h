#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// Why an RPC session ended. The first reason given to a session is the one it keeps.
enum class CloseReason {
    local,           ///< "local": the session's owners ended it
    peerClosed,      ///< "peerClosed": the peer ended the inbound stream, or reading it failed
    livenessTimeout, ///< "livenessTimeout": the peer stayed silent through the liveness checks
    protocolError,   ///< "protocolError": the peer broke the protocol (a broken or oversized frame,
                     ///< an envelope that does not decode)
};

/// The raw text of a reason ("local", "peerClosed", "livenessTimeout", "protocolError").
std::string_view rawValue(CloseReason reason);

/// The reason whose raw text is exactly `text`; nothing for any other text.
std::optional<CloseReason> closeReasonFromRaw(std::string_view text);

/// What a request receives when its session is closed, or closes while it waits.
class SessionClosed : public std::exception {
public:
    explicit SessionClosed(std::optional<CloseReason> reason);

    std::optional<CloseReason> reason;

    /// "session closed: " and the raw reason.
    const char* what() const noexcept override { return description_.c_str(); }
    friend bool operator==(const SessionClosed& a, const SessionClosed& b) { return a.reason == b.reason; }

private:
    std::string description_;
};

} // namespace velmora
