#pragma once

// The per-phone notification settings the desktop client stores ("notifications-<device id>.json")
// and the notifications feature applies, and the filter update they give the phone.

#include "FeatureNotifications/NotificationHistory.h"

#include "VelmoraProtocol/NotificationMessages.h"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// How one app's notifications are handled.
enum class AppMode {
    /// Forwarded and shown normally.
    show,
    /// Forwarded and shown without alerting.
    silent,
    /// The phone is asked not to forward them; the desktop does not filter them itself.
    off,
};
std::string_view rawValue(AppMode mode);
std::optional<AppMode> appMode(std::string_view raw);

struct NotificationSettings {
    std::map<std::string, AppMode> apps;
    bool followPhoneDND = true;
    HistoryRetention retention = HistoryRetention::day;
    bool showOnMac = true;

    bool operator==(const NotificationSettings&) const = default;

    /// One filter per app, by package name in ascending order, and the do-not-disturb choice.
    VLNotificationFilterUpdate filterUpdate() const;

    /// All four keys ("apps", "followPhoneDND", "retention", "showOnMac"). Never throws: bytes of a
    /// package name that are not UTF-8 are written as U+FFFD.
    std::string toJSON() const;
    /// A missing or null key takes its default; a key of the wrong type, or a mode or retention that
    /// is not one of the raw values, fails the decode.
    static std::expected<NotificationSettings, std::string> fromJSON(std::string_view json);
};

} // namespace velmora
