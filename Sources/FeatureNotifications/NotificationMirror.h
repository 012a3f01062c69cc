#pragma once

// Turns one phone's notification messages into desktop notification requests, and the user's
// responses back into actions for the phone. It decides the desktop identifier of each notification,
// keeps the phone's button sets registered with the poster, decides whether a notification alerts,
// and reconciles a snapshot of the phone's notifications with what the desktop still shows.
//
// An actor: one operation at a time touches its state, re-entrant at every await on the poster or on
// `send`; each step after an await sees the state as it is then. Nothing here fails, persists or reads
// a clock. Payloads stay in their shared bodies (a picture is never copied).
//
// Bounds: of each live notification only its key, post time and a digest of its title and text are
// kept; at most `limits.maxLive` of them, their keys within `limits.maxLiveBytes`. Past either bound
// the least recently posted are withdrawn from the desktop and forgotten, logged once per flood
// ("notif.evicted"). A button set keeps its first `limits.maxActions` actions, so the registry holds
// at most `CategoryRegistry::capacity` times that many; the poster is handed only the set that is new
// and the one it evicted.

#include "FeatureNotifications/NotificationIdentifier.h"
#include "FeatureNotifications/NotificationLimits.h"
#include "FeatureNotifications/NotificationPoster.h"

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/RedactingLogger.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora {

class NotificationMirror : public Actor {
public:
    using Send = std::function<Awaitable<void>(VLNotificationAction action)>;

    static constexpr std::string_view redactedBody = "Sensitive content hidden on your phone";

    NotificationMirror(const Executor& executor, std::string deviceID,
                       std::shared_ptr<NotificationPoster> poster, Send send, NotificationLimits limits,
                       RedactingLogger log, std::set<std::string> mutedApps = {});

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
    /// A reply typed outside the desktop notification (the history): sent with the live notification's
    /// first action that takes remote input. False, and nothing sent, when the phone no longer shows
    /// the notification or none of its actions takes a reply (another action, such as "Mark as read",
    /// would lose the text).
    Awaitable<bool> reply(std::string key, std::string text);
    /// The phone's verdict on an action sent earlier: GONE withdraws the notification.
    Awaitable<void> actionResult(std::string key, VLNotificationActionResult::Status status);
    /// Withdraws every desktop notification of this phone.
    Awaitable<void> clearAll();

    const std::string& deviceID() const { return deviceID_; }
    /// The number of live notifications it keeps track of (for tests and benchmarks).
    Awaitable<std::size_t> liveCount();

    /// The request a payload gives, before the category is registered (for the history's and the
    /// tests' use of the same rules).
    static std::string bodyOf(const VLNotificationPayload& payload);
    static std::string titleOf(const VLNotificationPayload& payload);

private:
    struct Shown {
        std::uint64_t postTime = 0;
        /// SHA-256 of the title and the text: enough to tell a changed notification from a repeat.
        Bytes content;
        /// Position in `order_`.
        std::uint64_t sequence = 0;
        /// The phone's index of the first action that takes remote input.
        std::optional<std::uint32_t> replyAction;
    };

    static Bytes contentOf(const VLNotificationPayload& payload);
    static std::size_t costOf(const std::string& key);
    Awaitable<void> present(SharedNotificationPayload payload, AlertStyle alert);
    Awaitable<void> removedBody(const std::string& key);
    void forget(std::map<std::string, Shown>::iterator entry);
    Awaitable<void> evictOverflow();

    const std::string deviceID_;
    const std::shared_ptr<NotificationPoster> poster_;
    const Send send_;
    const NotificationLimits limits_;
    const RedactingLogger log_;
    CategoryRegistry categories_;
    std::map<std::string, Shown> shown_;
    // The action that takes a reply, of each notification whose post is still being awaited: the
    // desktop shows it during that wait, and a reply made as soon as it shows must find its action.
    std::map<std::string, std::optional<std::uint32_t>> posting_;
    // The reply actions of the notifications dismissed last, newest at the back: a reply and a
    // dismissal asked one after the other can arrive in either order, and the reply still goes.
    std::deque<std::pair<std::string, std::uint32_t>> dismissedReplies_;
    static constexpr std::size_t maxDismissedReplies = 64;
    // The live keys, least recently posted first.
    std::map<std::uint64_t, std::string> order_;
    std::uint64_t nextSequence_ = 0;
    std::size_t liveBytes_ = 0;
    bool evicting_ = false;
    std::set<std::string> backlog_;
    std::set<std::string> mutedApps_;
};

} // namespace velmora
