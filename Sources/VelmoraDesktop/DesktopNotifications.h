#pragma once

#include "FeatureNotifications/AppIconCache.h"
#include "FeatureNotifications/NotificationPoster.h"
#include "VelmoraCore/BlockingPool.h"
#include "VelmoraDesktop/Events.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

/// One desktop notification as the host shows it.
struct DesktopNotification {
    /// The request's desktop identifier.
    std::string id;
    /// The label of the phone app that posted it.
    std::string app;
    std::string title;
    std::string body;
    /// Shown without alerting.
    bool silent = false;
    /// The buttons of the request's category, in the category's order.
    std::vector<CategoryAction> actions;
    /// The cached app icon, when one is cached.
    std::optional<std::filesystem::path> icon;

    friend bool operator==(const DesktopNotification&, const DesktopNotification&) = default;
};

/// What the host hears about desktop notifications: one to show (or to show again in place of the
/// one with the same id), or one that is gone.
struct DesktopNotificationEvent {
    struct Posted {
        DesktopNotification notification;
        friend bool operator==(const Posted&, const Posted&) = default;
    };
    struct Removed {
        std::string id;
        friend bool operator==(const Removed&, const Removed&) = default;
    };
    std::variant<Posted, Removed> value;

    static DesktopNotificationEvent posted(DesktopNotification n) { return {Posted{std::move(n)}}; }
    static DesktopNotificationEvent removed(std::string id) { return {Removed{std::move(id)}}; }
    friend bool operator==(const DesktopNotificationEvent&, const DesktopNotificationEvent&) = default;
};

/// The desktop side's model of the notifications the phone wants shown: the notification poster of
/// every connection's notifications feature. It shows nothing itself; it turns each post into a
/// `DesktopNotification`, publishes posted and removed events to every listener, and remembers for
/// each identifier it published which phone notification (key and device id) stands behind it, so
/// the user's answer goes back to the right one and a forgotten phone's notifications can be
/// withdrawn. One per desktop client, outliving connections.
///
/// A plain object behind one mutex that guards the shown identifiers and the categories; it is never
/// held while an icon is looked up or an event published. Any thread.
class DesktopNotifications final : public NotificationPoster {
public:
    /// `log` tells of events a listener lost; `icons` may be absent (no icons then); `pool` runs the
    /// icon lookups, which touch the disk (absent: they run on the caller's thread).
    DesktopNotifications(RedactingLogger log, std::shared_ptr<AppIconCache> icons,
                         std::shared_ptr<BlockingPool> pool = nullptr);

    // NotificationPoster
    /// A backlog request is ignored. Any other is remembered under its identifier (replacing an earlier
    /// one) and published with its category's actions and its cached icon.
    Awaitable<void> post(MacNotificationRequest request) override;
    /// Forgets and publishes the removal of each identifier shown, once, in the given order.
    Awaitable<void> remove(std::vector<std::string> identifiers) override;
    /// Replaces the categories as a whole; of two with one id the later wins. Notifications posted
    /// earlier keep their actions.
    Awaitable<void> setCategories(std::vector<CategorySpec> categories) override;
    /// Adds or replaces `added` and forgets the ids in `dropped`; notifications posted earlier keep
    /// their actions.
    Awaitable<void> changeCategories(std::vector<CategorySpec> added,
                                     std::vector<std::string> dropped) override;
    Awaitable<std::set<std::string>> deliveredIdentifiers(std::string deviceID) override;

    /// The phone's notification key behind a desktop identifier.
    std::optional<std::string> key(std::string_view identifier) const;
    /// The device id of the phone behind a desktop identifier.
    std::optional<std::string> deviceOf(std::string_view identifier) const;
    /// Every event published from now on. A listener that falls `backlog` events or `backlogBytes`
    /// behind loses its oldest ones (logged once per run of drops, with the count).
    AsyncStream<DesktopNotificationEvent> events() { return out_.stream(); }

    static constexpr std::size_t backlog = Events<DesktopNotificationEvent>::backlog;
    static constexpr std::size_t backlogBytes = std::size_t{32} << 20;
    /// What an event holds, about: its texts and its actions' texts.
    static std::size_t weight(const DesktopNotificationEvent& event);

private:
    struct Shown {
        std::string key;
        std::string deviceID;
    };

    const std::shared_ptr<AppIconCache> icons_;
    const std::shared_ptr<BlockingPool> pool_;
    mutable std::mutex lock_;
    std::map<std::string, Shown, std::less<>> shown_;
    std::map<std::string, CategorySpec> categories_;
    Events<DesktopNotificationEvent> out_;
};

} // namespace velmora
