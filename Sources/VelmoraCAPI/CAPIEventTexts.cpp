/*
 * Turns client state into the words and JSON that the event watchers emit to the host. Nothing is
 * kept between calls: each result is built from the arguments alone, and deciding whether a value
 * is news stays with the watchers. For a QR pairing, the phase is mapped to one complete event or
 * to none, and the watcher emits only when there is one.
 */
#include "VelmoraCAPI/CAPIEventTexts.h"

#include "VelmoraCAPI/velmora.h"
#include "VelmoraDesktop/DesktopShellTexts.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <limits>
#include <type_traits>
#include <variant>

namespace velmora {

std::string NotificationJSON::encode(const DesktopNotification& notification) {
    try {
        auto actions = nlohmann::json::array();
        for (const auto& action : notification.actions) {
            // A list of pairs that each start with a string becomes a JSON object, not an array.
            nlohmann::json entry = {{"index", action.index}, {"title", action.title}};
            // Without a reply label the key is left out, not written as null.
            if (action.replyLabel) entry["reply"] = *action.replyLabel;
            actions.push_back(std::move(entry));
        }
        nlohmann::json object = {{"id", notification.id},         {"app", notification.app},
                                 {"title", notification.title},   {"body", notification.body},
                                 {"silent", notification.silent}, {"actions", std::move(actions)}};
        if (notification.icon) object["icon"] = notification.icon->string();
        // The shared encoder sorts the keys, leaves "/" alone and answers "{}" when writing fails.
        return DesktopShellTexts::encode(object);
    } catch (const std::exception&) {
        return "{}";
    }
}

std::string DeviceText::webcamReaders(int count) {
    // Zero and negative counts both give "ready"; 2 gives "in_use 2".
    return count > 0 ? "in_use " + std::to_string(count) : "ready";
}

std::string DeviceText::microphoneReading(bool reading) {
    return reading ? "in_use" : "ready";
}

std::string PairingText::code(std::uint32_t code) {
    // The largest 32-bit value has ten digits, so it fits with its terminator; six is only the
    // minimum width.
    char text[16];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(code));
    return text;
}

std::string PairingText::paired(const PairedPhone& phone) {
    return phone.deviceID + " " + phone.name;
}

std::optional<EventText> PairingText::of(const std::optional<PairingCoordinator::Phase>& phase) {
    if (!phase) return std::nullopt;
    using Phase = PairingCoordinator::Phase;
    // The explicit return type lets branches yield either an event or nothing, since std::visit
    // needs one type for all alternatives.
    return std::visit(
        [](const auto& value) -> std::optional<EventText> {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, Phase::ShowingQR>) {
                constexpr auto most = std::numeric_limits<std::uint32_t>::max();
                // Clamped while still 64 bits wide: -5 gives 0, and 4294967296 gives 4294967295,
                // where a bare cast would wrap to 0.
                const auto seconds = value.expiresInSeconds <= 0 ? 0u
                                     : value.expiresInSeconds > std::int64_t{most}
                                         ? most
                                         : static_cast<std::uint32_t>(value.expiresInSeconds);
                return EventText{VELMORA_EVENT_QR_PAIRING, "qr " + value.uri, seconds};
            } else if constexpr (std::is_same_v<V, Phase::LocalNetworkBlocked>) {
                return EventText{VELMORA_EVENT_QR_PAIRING, "local_network_blocked", 0};
            } else if constexpr (std::is_same_v<V, Phase::WaitingForPhoneConfirmation>) {
                return EventText{VELMORA_EVENT_QR_PAIRING, "confirming", 0};
            } else if constexpr (std::is_same_v<V, Phase::Paired>) {
                return EventText{VELMORA_EVENT_PAIRED, paired(value.phone), 0};
            } else if constexpr (std::is_same_v<V, Phase::Failed>) {
                return EventText{VELMORA_EVENT_PAIRING_FAILED, DesktopShellTexts::reason(value.failure), 0};
            } else {
                // Choosing a phone and comparing a code show nothing on the host.
                return std::nullopt;
            }
        },
        phase->value);
}

} // namespace velmora
