/*
 * Converts the preferences to and from a JSON object, starting from the defaults when reading so
 * that absent members keep them. Members it doesn't know are ignored and are not written back.
 */
#include "VelmoraDesktop/DesktopPreferences.h"

#include <nlohmann/json.hpp>

namespace velmora {

std::string DesktopPreferences::toJSON() const {
    nlohmann::json json = {{"showMirrorInTray", showMirrorInTray}};
    return json.dump();
}

std::expected<DesktopPreferences, std::string> DesktopPreferences::fromJSON(std::string_view text) {
    // With exceptions turned off, malformed text gives a discarded value, which is checked next.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::unexpected("not a JSON object");
    DesktopPreferences preferences;
    const auto tray = json.find("showMirrorInTray");
    if (tray != json.end() && !tray->is_null()) {
        if (!tray->is_boolean()) return std::unexpected("\"showMirrorInTray\" must be true or false");
        preferences.showMirrorInTray = tray->get<bool>();
    }
    return preferences;
}

} // namespace velmora
