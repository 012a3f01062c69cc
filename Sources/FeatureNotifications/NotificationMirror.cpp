#include "FeatureNotifications/NotificationMirror.h"

#include <algorithm>
#include <limits>

namespace velmora {

NotificationMirror::NotificationMirror(const Executor& executor, std::string deviceID,
                                       std::shared_ptr<NotificationPoster> poster, Send send)
    : Actor(executor), deviceID_(std::move(deviceID)), poster_(std::move(poster)), send_(std::move(send)) {}

std::string NotificationMirror::bodyOf(const VLNotificationPayload& payload) {
    if (payload.redacted()) return std::string(redactedBody);
    if (!payload.messages().empty()) return payload.messages().rbegin()->text();
    return payload.big_text().empty() ? payload.text() : payload.big_text();
}

std::string NotificationMirror::titleOf(const VLNotificationPayload& payload) {
    return payload.conversation_title().empty() ? payload.title() : payload.conversation_title();
}

Awaitable<void> NotificationMirror::setMuted(std::set<std::string> apps) {
    return onActor([this, apps = std::move(apps)]() -> Awaitable<void> {
        mutedApps_ = apps;
        co_return;
    });
}

Awaitable<void> NotificationMirror::present(SharedNotificationPayload shared, AlertStyle alert) {
    const auto& payload = *shared;
    MacNotificationRequest request;
    if (!payload.actions().empty()) {
        const auto [id, changed] = categories_.category(payload.actions());
        request.categoryIdentifier = id;
        if (changed) co_await poster_->setCategories(categories_.all());
    }
    request.body = bodyOf(payload);
    request.title = titleOf(payload);
    request.subtitle = payload.app_label();
    request.threadIdentifier =
        payload.shortcut_id().empty() ? payload.package() : payload.package() + "/" + payload.shortcut_id();
    request.alert = payload.silent() || mutedApps_.contains(payload.package()) ? AlertStyle::silent : alert;
    request.identifier = NotificationIdentifier::make(deviceID_, payload.key());
    request.userInfoKey = payload.key();
    request.deviceID = deviceID_;
    if (!payload.app_icon_ref().empty()) request.iconRef = toBytes(payload.app_icon_ref());
    if (!payload.picture_jpeg().empty())
        request.pictureJPEG = PayloadBytes(shared, PayloadBytes::Field::pictureJPEG);
    co_await poster_->post(std::move(request));
    shown_[payload.key()] = Shown{payload.post_time_ms(), payload.title(), payload.text()};
    if (alert == AlertStyle::backlog) {
        backlog_.insert(payload.key());
    } else {
        backlog_.erase(payload.key());
    }
}

Awaitable<void> NotificationMirror::posted(SharedNotificationPayload payload) {
    return onActor([this, payload]() -> Awaitable<void> {
        auto alert = AlertStyle::banner;
        if (auto found = shown_.find(payload->key()); found != shown_.end()) {
            const bool same =
                found->second.title == payload->title() && found->second.text == payload->text();
            if (payload->only_alert_once() || same)
                alert = backlog_.contains(payload->key()) ? AlertStyle::backlog : AlertStyle::silent;
        }
        co_await present(payload, alert);
    });
}

Awaitable<void> NotificationMirror::removedBody(const std::string& key) {
    shown_.erase(key);
    backlog_.erase(key);
    std::vector<std::string> gone{NotificationIdentifier::make(deviceID_, key)};
    co_await poster_->remove(std::move(gone));
}

Awaitable<void> NotificationMirror::removed(std::string key) {
    return onActor([this, key = std::move(key)]() -> Awaitable<void> { co_await removedBody(key); });
}

Awaitable<void> NotificationMirror::snapshot(std::vector<SharedNotificationPayload> payloads) {
    return onActor([this, payloads = std::move(payloads)]() -> Awaitable<void> {
        std::set<std::string> wanted;
        std::set<std::string> keys;
        for (const auto& payload : payloads) {
            wanted.insert(NotificationIdentifier::make(deviceID_, payload->key()));
            keys.insert(payload->key());
        }
        const auto delivered = co_await poster_->deliveredIdentifiers(deviceID_);
        std::vector<std::string> stale;
        for (const auto& identifier : delivered) // a std::set iterates in ascending order
            if (NotificationIdentifier::isOurs(identifier) && !wanted.contains(identifier))
                stale.push_back(identifier);
        if (!stale.empty()) co_await poster_->remove(std::move(stale));
        std::erase_if(shown_, [&](const auto& entry) { return !keys.contains(entry.first); });
        std::erase_if(backlog_, [&](const std::string& key) { return !keys.contains(key); });
        for (const auto& payload : payloads) {
            const auto found = shown_.find(payload->key());
            if (found != shown_.end() && found->second.postTime == payload->post_time_ms() &&
                found->second.title == payload->title() && found->second.text == payload->text())
                continue;
            const auto alert = found == shown_.end()               ? AlertStyle::backlog
                               : backlog_.contains(payload->key()) ? AlertStyle::backlog
                                                                   : AlertStyle::silent;
            co_await present(payload, alert);
        }
    });
}

Awaitable<void> NotificationMirror::userResponded(std::string, std::string key, UserAction action) {
    return onActor([this, key = std::move(key), action = std::move(action)]() -> Awaitable<void> {
        VLNotificationAction message;
        message.set_key(key);
        switch (action.kind) {
        case UserAction::Kind::action:
            if (action.index < 0 || action.index > std::numeric_limits<std::uint32_t>::max()) co_return;
            message.set_action_index(static_cast<std::uint32_t>(action.index));
            message.set_reply_text(action.reply.value_or(""));
            break;
        case UserAction::Kind::open:
            message.set_open_content(true);
            message.set_reply_text("");
            break;
        case UserAction::Kind::dismissed:
            message.set_dismiss(true);
            message.set_reply_text("");
            shown_.erase(key);
            break;
        }
        co_await send_(std::move(message));
    });
}

Awaitable<void> NotificationMirror::actionResult(std::string key, VLNotificationActionResult::Status status) {
    return onActor([this, key = std::move(key), status]() -> Awaitable<void> {
        if (status == VLNotificationActionResult::GONE) co_await removedBody(key);
    });
}

Awaitable<void> NotificationMirror::clearAll() {
    return onActor([this]() -> Awaitable<void> {
        const auto delivered = co_await poster_->deliveredIdentifiers(deviceID_);
        std::vector<std::string> ours;
        for (const auto& identifier : delivered)
            if (NotificationIdentifier::isOurs(identifier)) ours.push_back(identifier);
        co_await poster_->remove(std::move(ours));
        shown_.clear();
    });
}

} // namespace velmora
