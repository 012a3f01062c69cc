#pragma once

// The texts that both front ends of the desktop client hand to their hosts: the one-line text of a
// connection state, the short text of an error, the connection JSON and the system-status JSON, and
// the one JSON encoder that writes them. Pure functions: no state, no lock, callable from any thread.
// `DesktopShell` offers them as its own static members; this header keeps them free of Asio for
// callers that only need the texts.

#include "FeatureSystemStatus/SystemStatusAvailability.h"
#include "VelmoraSession/ConnectionStatus.h"
#include "VelmoraSession/PairingOutcome.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct DesktopShellTexts {
    /// The connection JSON's record; every field is always written.
    struct Connection {
        std::string phone;
        std::string state;
        std::string link;
        std::string android;
        std::string address;
    };

    struct Battery {
        std::uint32_t level = 0;
        std::string state;
        std::string source;
        std::optional<double> temperatureC;
    };
    struct Wifi {
        bool connected = false;
        std::string ssid;
        std::string band;
        std::int32_t rssiDbm = 0;
        std::uint32_t bars = 0;
        std::uint32_t linkMbps = 0;
    };
    struct Cellular {
        bool sim = false;
        std::string operator_; ///< written under the key "operator"
        std::string generation;
        std::int32_t dbm = 0;
        std::uint32_t bars = 0;
    };
    struct Memory {
        std::uint64_t totalBytes = 0;
        std::uint64_t availableBytes = 0;
    };
    struct CPU {
        std::string measure;
        std::uint32_t permille = 0;
        std::uint32_t cores = 0;
    };
    /// The system-status JSON's record; absent optionals are left out, never written as null.
    struct Status {
        std::string availability;
        std::optional<Battery> battery;
        std::optional<Wifi> wifi;
        std::optional<Cellular> cellular;
        std::optional<std::string> bluetooth;
        std::optional<Memory> memory;
        std::optional<CPU> cpu;
        std::optional<std::uint64_t> uptimeMs;
    };

    /// The one-line state text: "connected " and the phone's name, "waiting", "update-required",
    /// "busy", "revoked", "switched-away", "idle" or "connecting". The retry delay, the device name
    /// of an update and the computer that holds the phone are not part of it.
    static std::string describe(const ConnectionState& state);

    /// The short text of an error: a pairing failure's case name ("declinedOnPhone"), otherwise the
    /// unqualified name of the error's type ("TransportError", "DesktopError"), never its case or
    /// detail. No error (a null pointer) gives the empty text.
    static std::string reason(const std::exception_ptr& error);
    static std::string reason(MacPairingFailure failure);

    /// The connection JSON: "address" (the custom address or ""), "android" and "link" (filled only
    /// while connected: "usb", "tailscale" or "wifi"), "phone" (as given) and "state" (the first word
    /// of `describe`), keys in ascending order.
    static std::string connectionJSON(const ConnectionState& state, std::string_view phone,
                                      const std::optional<std::string>& customAddress);

    /// The system-status JSON: only "availability" while loading or unsupported; for a live or stale
    /// reading every group, filled from the message whether or not the phone set it.
    static std::string systemStatusJSON(const SystemStatusAvailability& availability);

    /// The record as compact JSON: keys of every object in ascending order, no blanks or line breaks,
    /// UTF-8 written as it is (ill-formed sequences as U+FFFD), "/" not escaped. "{}" when writing
    /// fails.
    static std::string encode(const Connection& connection);
    static std::string encode(const Status& status);
    static std::string encode(const nlohmann::json& value);

    /// The record that `systemStatusJSON` writes.
    static Status statusRecord(const SystemStatusAvailability& availability);
    /// The record that `connectionJSON` writes.
    static Connection connectionRecord(const ConnectionState& state, std::string_view phone,
                                       const std::optional<std::string>& customAddress);
};

} // namespace velmora
