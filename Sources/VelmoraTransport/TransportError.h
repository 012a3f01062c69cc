#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace velmora {

/// The error of every transport operation: dialling, reading and writing streams and channels, and
/// deadlines. Only `connectFailed` carries a text (the dialer's reason); turning an error into words
/// for a person is left to the layers above.
class TransportError : public std::exception {
public:
    enum class Code {
        connectFailed,      ///< establishing a connection failed; `reason()` says why
        closed,             ///< the stream or channel is closed
        timedOut,           ///< a deadline passed
        untrustedPeer,      ///< the peer's certificate fingerprint was refused by the trust in force
        localNetworkDenied, ///< the platform refused access to the local network
    };

    static TransportError connectFailed(std::string reason) {
        return TransportError(Code::connectFailed, std::move(reason));
    }
    static TransportError closed() { return TransportError(Code::closed, {}); }
    static TransportError timedOut() { return TransportError(Code::timedOut, {}); }
    static TransportError untrustedPeer() { return TransportError(Code::untrustedPeer, {}); }
    static TransportError localNetworkDenied() { return TransportError(Code::localNetworkDenied, {}); }

    Code code() const { return code_; }
    /// The reason text of `connectFailed`; empty for every other case.
    const std::string& reason() const { return reason_; }

    /// The case name ("connectFailed", "closed", "timedOut", "untrustedPeer", "localNetworkDenied").
    static std::string_view caseName(Code code);
    /// The case name, for log lines.
    friend std::string_view rawValue(Code code) { return caseName(code); }

    /// The case name, followed for `connectFailed` by ": " and the reason.
    const char* what() const noexcept override { return description_.c_str(); }

    /// Same case and, for `connectFailed`, the same reason text.
    friend bool operator==(const TransportError& a, const TransportError& b) {
        return a.code_ == b.code_ && a.reason_ == b.reason_;
    }

private:
    TransportError(Code code, std::string reason);

    Code code_;
    std::string reason_;
    std::string description_;
};

} // namespace velmora
