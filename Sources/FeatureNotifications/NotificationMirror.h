#pragma once

// Turns one phone's notification messages into desktop notification requests, and the user's
// responses back into actions for the phone. It decides the desktop identifier of each notification,
// keeps the phone's button sets registered with the poster, decides whether a notification alerts,
// and reconciles a snapshot of the phone's notifications with what the desktop still shows.
//
// An actor: one operation at a time touches its state, re-entrant at every await on the poster or on
// `send`; each step after an await sees the state as it is then. Nothing here fails, logs, persists
// or reads a clock. Payloads stay in their shared bodies (a picture is never copied).

#include "FeatureNotifications/NotificationIdentifier.h"
#include "FeatureNotifications/NotificationPoster.h"

#include "VelmoraCore/Actor.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmora {

class NotificationMirror : public Actor {
public:
    using Send = std::function<Awaitable<void>(VLNotificationAction action)>;

    static constexpr std::string_view redactedBody = "Sensitive content hidden on your phone";

    NotificationMirror(const Executor& executor, std::string deviceID,
                       std::shared_ptr<NotificationPoster> poster, Send send);

    /// Replaces the apps whose notifications never alert.
    Awaitable<void> setMuted(std::set<std::string> apps);
    /// A notification was posted or updated on the phone.
    Awaitable<void> posted(SharedNotificationPayload payload);
    /// A notification was removed on the phone.
    Awaitable<void> removed(std::string key);
    /// The complete list of the phone's active notifications.
    Awaitable<void> snapshot(std::vector<SharedNotificationPayload> payloads);
    /// The user responded on the desktop; `key` is the request's user-info key. An action index
    /// outside what the wire can carry (0 to 4294967295) is refused without sending anything.
    Awaitable<void> userResponded(std::string identifier, std::string key, UserAction action);
    /// The phone's verdict on an action sent earlier: GONE withdraws the notification.
    Awaitable<void> actionResult(std::string key, VLNotificationActionResult::Status status);
    /// Withdraws every desktop notification of this phone.
    Awaitable<void> clearAll();

    const std::string& deviceID() const { return deviceID_; }

    /// The request a payload gives, before the category is registered (for the history's and the
    /// tests' use of the same rules).
    static std::string bodyOf(const VLNotificationPayload& payload);
    static std::string titleOf(const VLNotificationPayload& payload);

private:
    struct Shown {
        std::uint64_t postTime = 0;
        std::string title;
        std::string text;
    };

    Awaitable<void> present(SharedNotificationPayload payload, AlertStyle alert);
    Awaitable<void> removedBody(const std::string& key);

    const std::string deviceID_;
    const std::shared_ptr<NotificationPoster> poster_;
    const Send send_;
    CategoryRegistry categories_;
    std::map<std::string, Shown> shown_;
    std::set<std::string> backlog_;
    std::set<std::string> mutedApps_;
};

} // namespace velmora
