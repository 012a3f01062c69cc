#include "VelmoraDesktop/DesktopShell.h"

#include "VelmoraSession/PhoneAddress.h"

#include <cmath>

namespace velmora {

namespace {

// nlohmann writes a number that is not finite as null; a host text must not carry one.
bool allFinite(const nlohmann::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value)
            if (!allFinite(item)) return false;
    }
    return true;
}

} // namespace

const VLSystemStatus* SystemStatusAvailability::status() const {
    if (const auto* live = std::get_if<Live>(&value)) return &live->status;
    if (const auto* stale = std::get_if<Stale>(&value)) return &stale->status;
    return nullptr;
}

bool operator==(const SystemStatusAvailability& a, const SystemStatusAvailability& b) {
    if (a.value.index() != b.value.index()) return false;
    const auto* left = a.status();
    const auto* right = b.status();
    if (!left || !right) return true;
    // The messages are built by the protobuf runtime, whose serialisation of equal messages is equal.
    return left->SerializeAsString() == right->SerializeAsString();
}

namespace DesktopShell {

std::string encode(const nlohmann::json& value) {
    if (!allFinite(value)) return "{}";
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        return "{}";
    }
}

std::string describe(const ConnectionState& state) {
    struct Visitor {
        std::string operator()(const ConnectionState::Connected& c) const {
            return "connected " + c.info.name;
        }
        std::string operator()(const ConnectionState::WaitingToRetry&) const { return "waiting"; }
        std::string operator()(const ConnectionState::NeedsAttention& a) const {
            struct Reason {
                std::string operator()(const Attention::UpdateRequired&) const { return "update-required"; }
                std::string operator()(const Attention::Busy&) const { return "busy"; }
                std::string operator()(const Attention::Revoked&) const { return "revoked"; }
                std::string operator()(const Attention::SwitchedAway&) const { return "switched-away"; }
            };
            return std::visit(Reason{}, a.attention.reason);
        }
        std::string operator()(const ConnectionState::Idle&) const { return "idle"; }
        std::string operator()(const ConnectionState::Connecting&) const { return "connecting"; }
    };
    return std::visit(Visitor{}, state.value);
}

std::string connectionJSON(const ConnectionState& state, std::string_view phone,
                           const std::optional<std::string>& customAddress) {
    const auto text = describe(state);
    std::string link;
    std::string android;
    if (const auto* connected = std::get_if<ConnectionState::Connected>(&state.value)) {
        android = connected->info.osVersion;
        if (connected->info.link && static_cast<int>(*connected->info.link) == 2) {
            link = "usb";
        } else {
            const auto parsed = PhoneAddress::parse(connected->info.address);
            const std::string host = parsed ? parsed->host : connected->info.address;
            link = PhoneAddress::isTailscale(host) ? "tailscale" : "wifi";
        }
    }
    nlohmann::json json = {{"phone", std::string(phone)},
                           {"state", text.substr(0, text.find(' '))},
                           {"link", link},
                           {"android", android},
                           {"address", customAddress.value_or("")}};
    return encode(json);
}

} // namespace DesktopShell

} // namespace velmora
