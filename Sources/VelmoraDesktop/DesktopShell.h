#pragma once

// The texts the desktop client hands its hosts: the one JSON writer of every host text, the
// one-line connection state, the connection JSON, and the availability of the phone's system status.

#include "VelmoraProtocol/StatusMessages.h"
#include "VelmoraSession/ConnectionStatus.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora {

/// What the host knows of the phone's system status.
struct SystemStatusAvailability {
    /// The last poll succeeded: the phone's answer.
    struct Live {
        VLSystemStatus status;
    };
    /// A later poll failed, or the session ended: the last good answer.
    struct Stale {
        VLSystemStatus status;
    };
    /// No status yet for this session.
    struct Loading {};
    /// The phone does not offer its status.
    struct Unsupported {};
    std::variant<Live, Stale, Loading, Unsupported> value = Loading{};

    static SystemStatusAvailability live(VLSystemStatus status) { return {Live{std::move(status)}}; }
    static SystemStatusAvailability stale(VLSystemStatus status) { return {Stale{std::move(status)}}; }
    static SystemStatusAvailability loading() { return {Loading{}}; }
    static SystemStatusAvailability unsupported() { return {Unsupported{}}; }

    template <class Case>
    bool is() const {
        return std::holds_alternative<Case>(value);
    }
    /// The status of `live` and `stale`.
    const VLSystemStatus* status() const;

    /// Same case and, for `live` and `stale`, equal status messages.
    friend bool operator==(const SystemStatusAvailability& a, const SystemStatusAvailability& b);
};

/// Pure functions of their arguments; any thread.
namespace DesktopShell {

/// Compact JSON: keys of every object in ascending order, no blanks, text that is not UTF-8 repaired
/// with U+FFFD. "{}" when the value cannot be written (a number JSON cannot carry, say).
std::string encode(const nlohmann::json& value);

/// The one-line state text: "connected " and the phone's name, "waiting", "update-required",
/// "busy", "revoked", "switched-away", "idle" or "connecting".
std::string describe(const ConnectionState& state);

/// The connection JSON: {"address", "android", "link", "phone", "state"}, all five always written.
std::string connectionJSON(const ConnectionState& state, std::string_view phone,
                           const std::optional<std::string>& customAddress);

} // namespace DesktopShell

} // namespace velmora
