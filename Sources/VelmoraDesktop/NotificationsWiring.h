#pragma once

#include "FeatureNotifications/NotificationsMacFeature.h"
#include "VelmoraDesktop/ChangeCounter.h"
#include "VelmoraDesktop/DesktopNotifications.h"
#include "VelmoraDesktop/FeatureWiring.h"

#include <optional>

namespace velmora {

/// The phone's notifications: the desktop notification model and the history the client made, and
/// the counter that tells the host the history changed.
class NotificationsWiring final : public WiringOf<NotificationsMacFeature> {
public:
    NotificationsWiring(std::shared_ptr<const WiringServices> services,
                        std::shared_ptr<DesktopNotifications> posted,
                        std::shared_ptr<NotificationHistory> history, std::shared_ptr<AppIconCache> icons);

    AsyncStream<std::int64_t> historyUpdates() { return historyOut_->stream(); }
    /// The first paired phone's notification settings file.
    std::vector<std::string> phoneSettingsKeys(std::string_view deviceID) const override;
    std::string settingsFile() const;

    Awaitable<void> prepare(std::string deviceID) override;
    std::shared_ptr<PhoneFeature> attach(ConnectionContext& context) override;
    void follow(ConnectionContext& context) override;

    /// The history panel of the first paired phone as JSON.
    Awaitable<std::string> panelJSON(std::optional<std::string> search);
    Awaitable<void> reply(std::string key, std::string text);
    /// An answer goes only to the phone that posted the notification.
    Awaitable<void> respond(std::string identifier, UserAction action);
    /// Applies new settings to the running feature and announces the change.
    Awaitable<void> apply(NotificationSettings settings);
    /// Forgets the phone's history: through the running feature when it serves the phone.
    Awaitable<void> forget(std::string deviceID);

private:
    const std::shared_ptr<DesktopNotifications> posted_;
    const std::shared_ptr<NotificationHistory> history_;
    const std::shared_ptr<AppIconCache> icons_;
    const std::shared_ptr<ChangeCounter> historyOut_ = std::make_shared<ChangeCounter>();

    NotificationSettings settings_;
    std::string deviceID_;
};

} // namespace velmora
