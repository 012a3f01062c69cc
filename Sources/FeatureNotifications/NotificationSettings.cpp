/*
 * Converts the per-phone settings to and from their JSON text and builds the filter update sent to
 * the phone. rawValue and appMode are the two directions of one mapping, and toJSON and fromJSON
 * both go through it, so a new mode needs its string in rawValue and a place in appMode's list.
 * Decoding fills a local value and returns it at the end, so a failure yields an error text and no
 * half-read settings.
 */
#include "FeatureNotifications/NotificationSettings.h"

#include <nlohmann/json.hpp>

namespace velmora {

std::string_view rawValue(AppMode mode) {
    switch (mode) {
    case AppMode::show:
        return "show";
    case AppMode::silent:
        return "silent";
    case AppMode::off:
        return "off";
    }
    // Reached for a value that is none of the enumerators.
    return "show";
}

std::optional<AppMode> appMode(std::string_view raw) {
    // Compares with rawValue's own strings, so the match is exact: "Show" gives nullopt.
    for (auto mode : {AppMode::show, AppMode::silent, AppMode::off})
        if (rawValue(mode) == raw) return mode;
    return std::nullopt;
}

VLNotificationFilterUpdate NotificationSettings::filterUpdate() const {
    std::map<std::string, VLAppFilter::Mode> modes;
    // A mode that is neither show nor silent is sent as OFF.
    for (const auto& [package, mode] : apps)
        modes[package] = mode == AppMode::show     ? VLAppFilter::SHOW
                         : mode == AppMode::silent ? VLAppFilter::SILENT
                                                   : VLAppFilter::OFF;
    return makeNotificationFilterUpdate(modes, followPhoneDND);
}

std::string NotificationSettings::toJSON() const {
    nlohmann::json json;
    // Created as an object so that empty settings write {} and not null.
    auto& appsJSON = json["apps"] = nlohmann::json::object();
    for (const auto& [package, mode] : apps)
        appsJSON[package] = rawValue(mode);
    json["followPhoneDND"] = followPhoneDND;
    json["retention"] = rawValue(retention);
    json["showOnMac"] = showOnMac;
    // Package names come from the phone: bytes that are not UTF-8 are written as U+FFFD rather than
    // making the whole document unwritable.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<NotificationSettings, std::string> NotificationSettings::fromJSON(std::string_view text) {
    // With exceptions turned off, malformed text comes back as a discarded value, tested on the
    // next line.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::unexpected("not a JSON object");
    NotificationSettings settings;
    // Treats a missing key and an explicit null alike, which leaves the field at its default.
    auto present = [&](const char* key) -> const nlohmann::json* {
        auto found = json.find(key);
        return found == json.end() || found->is_null() ? nullptr : &*found;
    };
    if (auto apps = present("apps")) {
        if (!apps->is_object()) return std::unexpected("bad apps");
        for (const auto& [package, mode] : apps->items()) {
            if (!mode.is_string()) return std::unexpected("bad app mode");
            auto parsed = appMode(mode.get<std::string>());
            if (!parsed) return std::unexpected("bad app mode");
            settings.apps[package] = *parsed;
        }
    }
    // Each key is paired with the address of its field, so both booleans share one check; a number
    // under "showOnMac" gives "bad showOnMac".
    for (auto [key, field] : {std::pair{"followPhoneDND", &settings.followPhoneDND},
                              std::pair{"showOnMac", &settings.showOnMac}}) {
        if (auto value = present(key)) {
            if (!value->is_boolean()) return std::unexpected(std::string("bad ") + key);
            *field = value->get<bool>();
        }
    }
    if (auto retention = present("retention")) {
        if (!retention->is_string()) return std::unexpected("bad retention");
        auto parsed = historyRetention(retention->get<std::string>());
        if (!parsed) return std::unexpected("bad retention");
        settings.retention = *parsed;
    }
    return settings;
}

} // namespace velmora
