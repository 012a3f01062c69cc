/*
 * Keeps a record of the live notifications and turns phone events, user responses and snapshots
 * into calls on the poster and on send_. Operations that touch state run through onActor; posted
 * and snapshot choose an alert style and hand over to present, which builds the request, posts it
 * and then records it. shown_, order_, backlog_ and liveBytes_ describe the same entries, so a
 * single entry leaves them together through forget. Entries are looked up again after an await,
 * because another operation may have run in between. present ends in evictOverflow, which
 * withdraws the oldest entries once a bound is passed.
 */
#include "FeatureNotifications/NotificationMirror.h"

#include "VelmoraProtocol/StreamingSha256.h"

#include <algorithm>
#include <limits>

namespace velmora {

NotificationMirror::NotificationMirror(const Executor& executor, std::string deviceID,
                                       std::shared_ptr<NotificationPoster> poster, Send send,
                                       NotificationLimits limits, RedactingLogger log,
                                       std::set<std::string> mutedApps)
    : Actor(executor), deviceID_(std::move(deviceID)), poster_(std::move(poster)), send_(std::move(send)),
      limits_(limits), log_(std::move(log)), categories_(limits.maxActions),
      mutedApps_(std::move(mutedApps)) {}

Bytes NotificationMirror::contentOf(const VLNotificationPayload& payload) {
    // The title's length first, so that moving bytes between title and text changes the digest.
    const auto titleSize = static_cast<std::uint64_t>(payload.title().size());
    Bytes prefix(8);
    // The length goes in big-endian: a title of 258 bytes gives six zero bytes, then 1 and 2.
    for (int i = 0; i < 8; ++i)
        prefix[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(titleSize >> (56 - 8 * i));
    StreamingSha256 hash;
    hash.update(prefix);
    hash.update(asBytes(payload.title()));
    hash.update(asBytes(payload.text()));
    return hash.finish();
}

// A 40-byte key counts as 2 * 40 + 256 = 336. present adds this amount and forget subtracts it, so
// both have to use the same formula or liveBytes_ drifts from the entries it stands for.
std::size_t NotificationMirror::costOf(const std::string& key) {
    // The key is held twice (the entry and the order); the rest is the entries' fixed size.
    return 2 * key.size() + 256;
}

// The entry is erased from shown_ last, because the steps before it still read the key and the
// sequence through the iterator. The iterator is invalid on return, so callers take what they need
// from it first.
void NotificationMirror::forget(std::map<std::string, Shown>::iterator entry) {
    // The total is unsigned; the min stops it at zero instead of letting it wrap to a huge value.
    liveBytes_ -= std::min(liveBytes_, costOf(entry->first));
    order_.erase(entry->second.sequence);
    backlog_.erase(entry->first);
    shown_.erase(entry);
}

// Updates the maps for the whole batch before its one await, so an operation that enters during
// the removal finds them in step with each other.
Awaitable<void> NotificationMirror::evictOverflow() {
    std::vector<std::string> withdrawn;
    // The newest entry stays even if its key alone exceeds maxLiveBytes; otherwise the
    // notification just posted could be withdrawn at once.
    while (shown_.size() > 1 && (shown_.size() > limits_.maxLive || liveBytes_ > limits_.maxLiveBytes)) {
        const auto oldest = order_.begin();
        const auto entry = shown_.find(oldest->second);
        // Built before forget, which erases the order entry that `oldest` points to.
        withdrawn.push_back(NotificationIdentifier::make(deviceID_, oldest->second));
        if (entry == shown_.end()) {
            order_.erase(oldest); // cannot happen: every order entry has its live entry
            continue;
        }
        forget(entry);
    }
    // With maxLive at 100 the flag clears at 50 entries or fewer, if the bytes are at half their
    // bound too. This is tested during a post, so a drop caused by removals is noticed at the next
    // post.
    if (withdrawn.empty()) {
        // A flood is over once the live set is back to half the bound: the next one is logged again.
        if (evicting_ && shown_.size() <= limits_.maxLive / 2 && liveBytes_ <= limits_.maxLiveBytes / 2)
            evicting_ = false;
        co_return;
    }
    if (!evicting_) {
        evicting_ = true;
        log_.warn("notif.evicted", LogField::count("live", shown_.size()),
                  LogField::size("liveBytes", liveBytes_), LogField::count("withdrawn", withdrawn.size()));
    }
    co_await poster_->remove(std::move(withdrawn));
}

Awaitable<std::size_t> NotificationMirror::liveCount() {
    return onActor([this]() -> Awaitable<std::size_t> { co_return shown_.size(); });
}

std::string NotificationMirror::bodyOf(const VLNotificationPayload& payload) {
    // Tested first, so a redacted payload that still carries messages or text shows the fixed
    // sentence instead.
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

// Common last step of posted and snapshot, which call it while already on the actor. The entry is
// recorded after the post returns, so a post that throws leaves shown_ as it was.
Awaitable<void> NotificationMirror::present(SharedNotificationPayload shared, AlertStyle alert) {
    const auto& payload = *shared;
    MacNotificationRequest request;
    if (!payload.actions().empty()) {
        // The category change is awaited before the post below, since the request names its
        // category by id and the poster has to know it by then.
        const auto [id, changed] = categories_.category(payload.actions());
        request.categoryIdentifier = id;
        auto evicted = categories_.takeEvicted();
        if (changed) {
            // Only what changed: the new set, and the least recently used one it pushed out.
            std::vector<CategorySpec> added{*categories_.find(id)};
            co_await poster_->changeCategories(std::move(added), std::move(evicted));
        }
    }
    request.body = bodyOf(payload);
    request.title = titleOf(payload);
    request.subtitle = payload.app_label();
    // Package "org.chat" with shortcut "42" gives the thread "org.chat/42", apart from the app's
    // other notifications under "org.chat".
    request.threadIdentifier =
        payload.shortcut_id().empty() ? payload.package() : payload.package() + "/" + payload.shortcut_id();
    // Muting changes the request, not the `alert` parameter, so a backlog notification of a muted
    // app is still entered in backlog_ below.
    request.alert = payload.silent() || mutedApps_.contains(payload.package()) ? AlertStyle::silent : alert;
    request.identifier = NotificationIdentifier::make(deviceID_, payload.key());
    request.userInfoKey = payload.key();
    request.deviceID = deviceID_;
    if (!payload.app_icon_ref().empty()) request.iconRef = toBytes(payload.app_icon_ref());
    if (!payload.picture_jpeg().empty())
        request.pictureJPEG = PayloadBytes(shared, PayloadBytes::Field::pictureJPEG);
    std::optional<std::uint32_t> replyAction;
    // The phone's own index is kept, not the position in this list. The first action with remote
    // input wins, and without one replyAction stays empty.
    for (const auto& action : payload.actions())
        if (action.has_remote_input()) {
            replyAction = action.index();
            break;
        }
    posting_.insert_or_assign(payload.key(), replyAction);
    {
        // Whether the post ends or throws, the key is no longer being posted.
        struct Posted {
            std::map<std::string, std::optional<std::uint32_t>>& posting;
            // Refers into the payload, which the `shared` parameter keeps alive for the whole
            // coroutine.
            const std::string& key;
            ~Posted() { posting.erase(key); }
        } posted{posting_, payload.key()};
        co_await poster_->post(std::move(request));
    }
    // An update drops the old entry first: emplace would not overwrite it, and its cost would be
    // counted twice. The new sequence number makes the key the most recently posted one.
    if (auto found = shown_.find(payload.key()); found != shown_.end()) forget(found);
    const auto sequence = nextSequence_++;
    shown_.emplace(payload.key(), Shown{payload.post_time_ms(), contentOf(payload), sequence, replyAction});
    order_.emplace(sequence, payload.key());
    liveBytes_ += costOf(payload.key());
    // forget has just cleared any earlier mark, so a notification stays in the backlog only if it
    // is presented as backlog again.
    if (alert == AlertStyle::backlog) backlog_.insert(payload.key());
    co_await evictOverflow();
}

Awaitable<void> NotificationMirror::posted(SharedNotificationPayload payload) {
    return onActor([this, payload]() -> Awaitable<void> {
        // An unknown key, or changed content without only_alert_once, keeps the banner. A repeat,
        // or any update with only_alert_once, does not alert; it stays backlog if it was backlog,
        // so that present renews the mark.
        auto alert = AlertStyle::banner;
        if (auto found = shown_.find(payload->key()); found != shown_.end()) {
            const bool same = found->second.content == contentOf(*payload);
            if (payload->only_alert_once() || same)
                alert = backlog_.contains(payload->key()) ? AlertStyle::backlog : AlertStyle::silent;
        }
        co_await present(payload, alert);
    });
}

// Expects to be on the actor already. The withdrawal is sent even when shown_ has no such key,
// because the desktop may still show a notification that has no entry here.
Awaitable<void> NotificationMirror::removedBody(const std::string& key) {
    if (auto found = shown_.find(key); found != shown_.end()) forget(found);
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
        // Two sets of the same notifications: identifiers to compare with the desktop's list, keys
        // to compare with shown_.
        for (const auto& payload : payloads) {
            wanted.insert(NotificationIdentifier::make(deviceID_, payload->key()));
            keys.insert(payload->key());
        }
        // A notice the phone posts while this snapshot waits on the desktop is newer than the
        // snapshot: neither withdrawn from the desktop nor forgotten here because the snapshot lacks it.
        const auto startedAt = nextSequence_;
        const auto delivered = co_await poster_->deliveredIdentifiers(deviceID_);
        std::set<std::string> newer;
        for (const auto& [key, shown] : shown_)
            if (shown.sequence >= startedAt) newer.insert(NotificationIdentifier::make(deviceID_, key));
        // A post still in flight has no new entry in shown_ yet, but the desktop may already list
        // it.
        for (const auto& [key, replyAction] : posting_)
            newer.insert(NotificationIdentifier::make(deviceID_, key));
        std::vector<std::string> stale;
        for (const auto& identifier : delivered) // a std::set iterates in ascending order
            if (NotificationIdentifier::isOurs(identifier) && !wanted.contains(identifier) &&
                !newer.contains(identifier))
                stale.push_back(identifier);
        if (!stale.empty()) co_await poster_->remove(std::move(stale));
        // The successor is taken before forget invalidates the current iterator.
        for (auto entry = shown_.begin(); entry != shown_.end();) {
            const auto next = std::next(entry);
            if (!keys.contains(entry->first) && entry->second.sequence < startedAt) forget(entry);
            entry = next;
        }
        std::erase_if(backlog_, [&](const std::string& key) { return !keys.contains(key); });
        for (const auto& payload : payloads) {
            // Looked up for each payload, because present awaits and the map may have changed
            // since the previous round.
            const auto found = shown_.find(payload->key());
            if (found != shown_.end() && found->second.postTime == payload->post_time_ms() &&
                found->second.content == contentOf(*payload))
                continue;
            // A snapshot does not raise banners: an unknown key arrives as backlog, and a changed
            // one is refreshed silently or stays backlog.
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
            // Tested before the cast, which would turn 4294967296 into 0 and trigger a different
            // action.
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
            // The entry goes without a call to the poster, as the user has already dismissed it
            // there. Its reply action is copied out before forget destroys it.
            if (auto found = shown_.find(key); found != shown_.end()) {
                if (found->second.replyAction) {
                    dismissedReplies_.emplace_back(key, *found->second.replyAction);
                    if (dismissedReplies_.size() > maxDismissedReplies) dismissedReplies_.pop_front();
                }
                forget(found);
            }
            break;
        }
        co_await send_(std::move(message));
    });
}

Awaitable<bool> NotificationMirror::reply(std::string key, std::string text) {
    return onActor([this, key = std::move(key), text = std::move(text)]() -> Awaitable<bool> {
        // The live entry is asked first, then a post in flight, then the dismissals from the
        // newest back, so a key dismissed twice gives its latest action. A live entry without a
        // reply action ends the search with false.
        std::optional<std::uint32_t> replyAction;
        if (const auto found = shown_.find(key); found != shown_.end())
            replyAction = found->second.replyAction;
        else if (const auto posting = posting_.find(key); posting != posting_.end())
            replyAction = posting->second;
        else if (const auto dismissed = std::find_if(dismissedReplies_.rbegin(), dismissedReplies_.rend(),
                                                     [&](const auto& entry) { return entry.first == key; });
                 dismissed != dismissedReplies_.rend())
            replyAction = dismissed->second;
        if (!replyAction) co_return false;
        VLNotificationAction message;
        message.set_key(key);
        message.set_action_index(*replyAction);
        message.set_reply_text(text);
        co_await send_(std::move(message));
        co_return true;
    });
}

Awaitable<void> NotificationMirror::actionResult(std::string key, VLNotificationActionResult::Status status) {
    return onActor([this, key = std::move(key), status]() -> Awaitable<void> {
        // Any other status leaves the notification in place.
        if (status == VLNotificationActionResult::GONE) co_await removedBody(key);
    });
}

Awaitable<void> NotificationMirror::clearAll() {
    return onActor([this]() -> Awaitable<void> {
        // Asking the poster also finds notifications that have no entry in shown_.
        const auto delivered = co_await poster_->deliveredIdentifiers(deviceID_);
        std::vector<std::string> ours;
        for (const auto& identifier : delivered)
            if (NotificationIdentifier::isOurs(identifier)) ours.push_back(identifier);
        co_await poster_->remove(std::move(ours));
        // Emptied together so that they still agree; nextSequence_ runs on, so numbers are not
        // reused.
        shown_.clear();
        backlog_.clear();
        order_.clear();
        liveBytes_ = 0;
    });
}

} // namespace velmora
