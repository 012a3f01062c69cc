#pragma once

#include "VelmoraProtocol/Envelope.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora {

/// How the phone was reached.
enum class Route { lastKnownAddress, bonjour, manual, usb, knownAddress, broadcast };

std::string_view rawValue(Route route);
/// Exactly the six raw values, case-sensitive; anything else gives nothing.
std::optional<Route> routeFromRaw(std::string_view text);

/// What is shown about the connected phone.
struct PhoneInfo {
    std::string name;
    std::string model;
    std::string osVersion;
    Route route = Route::manual;
    std::string address;            // "host:port", "bonjour:" + service name, or "usb"
    std::optional<VLLinkKind> link; // absent when the session has no link manager
    bool operator==(const PhoneInfo&) const = default;
};

/// Why the connection needs the user.
struct Attention {
    struct UpdateRequired {
        std::string deviceName;
        bool operator==(const UpdateRequired&) const = default;
    };
    struct Busy {
        std::string activeMac;
        bool operator==(const Busy&) const = default;
    };
    struct Revoked {
        bool operator==(const Revoked&) const = default;
    };
    struct SwitchedAway {
        bool operator==(const SwitchedAway&) const = default;
    };
    std::variant<UpdateRequired, Busy, Revoked, SwitchedAway> reason;
    bool operator==(const Attention&) const = default;

    static Attention updateRequired(std::string deviceName) {
        return {UpdateRequired{std::move(deviceName)}};
    }
    static Attention busy(std::string activeMac) { return {Busy{std::move(activeMac)}}; }
    static Attention revoked() { return {Revoked{}}; }
    static Attention switchedAway() { return {SwitchedAway{}}; }
};

/// Where the connection to the paired phone stands.
struct ConnectionState {
    struct Connected {
        PhoneInfo info;
        bool operator==(const Connected&) const = default;
    };
    struct WaitingToRetry {
        std::int64_t ms = 0;
        bool operator==(const WaitingToRetry&) const = default;
    };
    struct NeedsAttention {
        Attention attention;
        bool operator==(const NeedsAttention&) const = default;
    };
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    std::variant<Connected, WaitingToRetry, NeedsAttention, Idle, Connecting> value = Idle{};
    bool operator==(const ConnectionState&) const = default;

    static ConnectionState connected(PhoneInfo info) { return {Connected{std::move(info)}}; }
    static ConnectionState waitingToRetry(std::int64_t ms) { return {WaitingToRetry{ms}}; }
    static ConnectionState attention(Attention attention) { return {NeedsAttention{std::move(attention)}}; }
    static ConnectionState idle() { return {Idle{}}; }
    static ConnectionState connecting() { return {Connecting{}}; }

    template <class Case>
    bool is() const {
        return std::holds_alternative<Case>(value);
    }
};

/// The value the session manager publishes.
struct ConnectionStatus {
    ConnectionState state;
    bool multicastLikelyBlocked = false;
    bool operator==(const ConnectionStatus&) const = default;

    /// The one-line text written into the diagnostics record, such as
    /// "connected via bonjour · link wifi" or "retry in 250 ms · multicast likely blocked".
    std::string diagnostic() const;
};

} // namespace velmora
