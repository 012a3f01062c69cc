/*
 * Turns connection states and routes into text. Routes go through one table that is searched in
 * both directions, while diagnostic() visits the state variant, which in turn visits the attention
 * reason, and then appends the multicast note. Names supplied from outside pass through quoted(),
 * which keeps the result on one line.
 */
#include "VelmoraSession/ConnectionStatus.h"

#include <array>
#include <cstdio>

namespace velmora {

namespace {

// The size must match the number of routes. A spare slot would hold an empty text, and
// routeFromRaw("") would then match it.
constexpr std::array<std::pair<Route, std::string_view>, 6> kRoutes{{
    {Route::lastKnownAddress, "lastKnownAddress"},
    {Route::bonjour, "bonjour"},
    {Route::manual, "manual"},
    {Route::usb, "usb"},
    {Route::knownAddress, "knownAddress"},
    {Route::broadcast, "broadcast"},
}};

constexpr std::string_view kSeparator = " \u00B7 ";

// The text as a double-quoted literal: quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test for
        // values below 0x20; as unsigned they are copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (u < 0x20 || u == 0x7F) {
                char buffer[12];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", u);
                out += buffer;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return out;
}

// std::visit needs an overload for each alternative, so a reason added to the variant without one
// here does not compile.
struct AttentionText {
    std::string operator()(const Attention::UpdateRequired& a) const {
        return "updateRequired(deviceName: " + quoted(a.deviceName) + ")";
    }
    std::string operator()(const Attention::Busy& a) const {
        return "busy(activeMac: " + quoted(a.activeMac) + ")";
    }
    std::string operator()(const Attention::Revoked&) const { return "revoked"; }
    std::string operator()(const Attention::SwitchedAway&) const { return "switchedAway"; }
};

struct StateText {
    std::string operator()(const ConnectionState::Connected& c) const {
        std::string text = "connected via " + std::string(rawValue(c.info.route));
        if (c.info.link) {
            text += kSeparator;
            // Any link kind other than USB is written as wifi.
            text += *c.info.link == v1::USB ? "link usb" : "link wifi";
        }
        return text;
    }
    std::string operator()(const ConnectionState::WaitingToRetry& w) const {
        return "retry in " + std::to_string(w.ms) + " ms";
    }
    std::string operator()(const ConnectionState::NeedsAttention& a) const {
        return "attention: " + std::visit(AttentionText{}, a.attention.reason);
    }
    std::string operator()(const ConnectionState::Idle&) const { return "idle"; }
    std::string operator()(const ConnectionState::Connecting&) const { return "connecting"; }
};

} // namespace

std::string_view rawValue(Route route) {
    for (const auto& [r, text] : kRoutes)
        if (r == route) return text;
    // A value missing from the table gives an empty view.
    return {};
}

std::optional<Route> routeFromRaw(std::string_view text) {
    for (const auto& [r, raw] : kRoutes)
        if (raw == text) return r;
    return std::nullopt;
}

std::string ConnectionStatus::diagnostic() const {
    std::string text = std::visit(StateText{}, state.value);
    if (multicastLikelyBlocked) {
        text += kSeparator;
        text += "multicast likely blocked";
    }
    return text;
}

} // namespace velmora
