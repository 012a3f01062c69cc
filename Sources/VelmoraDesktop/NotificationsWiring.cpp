/*
 * Serves the phone's notifications to the host: the history panel as JSON, replies and answers,
 * new settings, and forgetting a phone. For a connection, `prepare` loads the settings, `attach`
 * hands them to a new feature, and `follow` bumps the history counter on that feature's updates.
 * The panel and `forget` also work without a connection, since they can go to the history
 * directly, off the strand. `reply` and `respond` do nothing without a feature.
 */
#include "VelmoraDesktop/NotificationsWiring.h"

#include "VelmoraDesktop/ConnectionFollowers.h"
#include "VelmoraDesktop/DesktopShellTexts.h"

#include <nlohmann/json.hpp>

namespace velmora {

NotificationsWiring::NotificationsWiring(std::shared_ptr<const WiringServices> services,
                                         std::shared_ptr<DesktopNotifications> posted,
                                         std::shared_ptr<NotificationHistory> history,
                                         std::shared_ptr<AppIconCache> icons)
    : WiringOf(std::move(services), "notif"), posted_(std::move(posted)), history_(std::move(history)),
      icons_(std::move(icons)) {}

std::vector<std::string> NotificationsWiring::phoneSettingsKeys(std::string_view deviceID) const {
    return {perPhoneKey("notifications-", deviceID)};
}

std::string NotificationsWiring::settingsFile() const {
    return perPhoneKey("notifications-", services().firstDeviceID());
}

Awaitable<void> NotificationsWiring::prepare(std::string deviceID) {
    // Loaded ahead of `attach`, which is no coroutine and so cannot wait for the read.
    settings_ =
        co_await services().loadSetting(perPhoneKey("notifications-", deviceID), NotificationSettings{});
}

std::shared_ptr<PhoneFeature> NotificationsWiring::attach(ConnectionContext& context) {
    // Remembered so that `respond` and `forget` can tell whose feature is running. It is not
    // cleared when a connection ends, so both check `feature_` as well.
    deviceID_ = context.deviceID;
    return attached(NotificationsMacFeature::create(
        env().executor,
        {.deviceID = deviceID_,
         .poster = posted_,
         .history = history_,
         .icons = icons_,
         .settings = settings_,
         .log = log_,
         .pool = env().pool,
         .wallNowMs = [clock = env().clock] { return static_cast<std::uint64_t>(clock->wallMillis()); }}));
}

void NotificationsWiring::follow(ConnectionContext& context) {
    auto bump = [counter = historyOut_] { counter->bump(); };
    context.followers.push_back(Followers::followHistory(feature_->updates(), context.gate, std::move(bump)));
}

Awaitable<std::string> NotificationsWiring::panelJSON(std::optional<std::string> search) {
    const auto device = services().firstDeviceID();
    std::vector<HistoryEntry> entries;
    if (auto history = history_) {
        std::optional<std::string> text;
        // An empty search counts as no search: "" and a missing value both pass `nullopt` to the
        // history.
        if (search && !search->empty()) text = *search;
        // The lambda owns its copy of the text, and the view is made from that copy inside it, so
        // the view stays valid while the read runs off the strand.
        auto read = [history, device, text]() {
            return history->entries(device, text ? std::optional<std::string_view>(*text) : std::nullopt);
        };
        try {
            entries = co_await services().offStrand(std::move(read));
        } catch (const HistoryError&) {
            // Reported where it happened; the panel lists nothing.
            log_.warn("notifications.history_read_failed");
        }
    }
    // Stays true without a running feature: the panel gets false only when a connected phone's
    // feature reports it. `feature_` is read after the history, so the answer reflects the
    // connection at that later moment.
    bool access = true;
    if (auto notifications = feature_) access = notifications->phoneHasListenerAccess();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : entries) {
        list.push_back({{"key", entry.key},
                        {"package", entry.package},
                        {"app", entry.appLabel},
                        {"at", entry.postTimeMs},
                        {"title", entry.title},
                        {"text", entry.text},
                        {"redacted", entry.redacted},
                        {"canReply", entry.canReply}});
    }
    co_return DesktopShellTexts::encode(
        nlohmann::json{{"phoneHasAccess", access}, {"entries", std::move(list)}});
}

Awaitable<void> NotificationsWiring::reply(std::string key, std::string text) {
    if (auto notifications = feature_) co_await notifications->reply(std::move(key), std::move(text));
}

Awaitable<void> NotificationsWiring::respond(std::string identifier, UserAction action) {
    // An identifier without a key ends here, before the feature is looked at.
    const auto key = posted_->key(identifier);
    if (!key) co_return;
    auto notifications = feature_;
    if (!notifications) co_return;
    // With a notification posted by phone A and phone B now connected, the identifier gives A and
    // `deviceID_` is B, so the answer is dropped instead of reaching B.
    if (posted_->deviceOf(identifier) != deviceID_) co_return;
    co_await notifications->userResponded(identifier, *key, action);
}

// `settings_` keeps its old value here; the next `prepare` loads it anew. The counter is bumped
// even when no feature runs.
Awaitable<void> NotificationsWiring::apply(NotificationSettings settings) {
    if (auto notifications = feature_) co_await notifications->update(std::move(settings));
    historyOut_->bump();
}

Awaitable<void> NotificationsWiring::forget(std::string deviceID) {
    auto notifications = feature_;
    // While phone A is connected, forgetting A goes through its feature; forgetting B takes the
    // other branch and wipes the history directly.
    if (notifications && deviceID_ == deviceID) {
        co_await notifications->wipe();
    } else if (auto history = history_) {
        auto wipe = [history, deviceID] { history->wipe(deviceID); };
        // A `HistoryError` is logged and ends here, so the counter below is still bumped.
        try {
            co_await services().offStrand(std::move(wipe));
        } catch (const HistoryError&) {
            log_.warn("forget.history_wipe_failed");
        }
    }
    historyOut_->bump();
}

} // namespace velmora
