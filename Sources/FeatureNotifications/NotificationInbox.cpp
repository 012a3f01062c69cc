/*
 * Keeps running totals of posts, removals and bytes beside a deque, so the limit checks in `add`
 * compare numbers instead of scanning. `add` first drops what the new envelope makes obsolete,
 * then checks the limits, then appends; `take` and `close` give the totals back. Queue and totals
 * must change under the same hold of `lock_`.
 */
#include "FeatureNotifications/NotificationInbox.h"

#include <algorithm>

namespace velmora {

// The caller holds `lock_`; this takes no lock itself.
void NotificationInbox::dropWhere(auto predicate, Outcome& outcome) {
    std::erase_if(queue_, [&](const Item& item) {
        if (!predicate(item)) return false;
        bytes_ -= item.bytes;
        if (item.envelope.has_notification_posted()) --posts_;
        if (item.envelope.has_notification_removed()) --removals_;
        ++outcome.superseded;
        return true;
    });
}

NotificationInbox::Outcome NotificationInbox::add(VLEnvelope envelope,
                                                  std::shared_ptr<PhoneSession> session) {
    Outcome outcome;
    const auto bytes = envelope.ByteSizeLong();
    std::lock_guard guard(lock_);
    if (closed_) {
        outcome.added = Added::closed;
        return outcome;
    }
    if (envelope.has_notification_snapshot()) {
        dropWhere([](const Item&) { return true; }, outcome);
    } else if (envelope.has_notification_removed()) {
        const auto& key = envelope.notification_removed().key();
        dropWhere(
            [&](const Item& item) {
                const auto& queued = item.envelope;
                return (queued.has_notification_posted() &&
                        queued.notification_posted().notification().key() == key) ||
                       (queued.has_notification_removed() && queued.notification_removed().key() == key);
            },
            outcome);
        // Checked after the drop, so a repeated removal frees its own slot: with 4096 queued and a
        // limit of 4096, a key already among them leaves 4095 and is queued, while a new key
        // collapses the queue.
        if (removals_ >= limits_.maxRemovals) {
            dropWhere([](const Item&) { return true; }, outcome);
            outcome.collapsed = true;
            queue_.push_back(Item{VLEnvelope{}, std::move(session), true, 0});
            return outcome;
        }
        ++removals_;
    } else {
        // Reaching `maxBytes` exactly is accepted: with 30 MiB queued under a 32 MiB limit, a 2
        // MiB post fits and a 3 MiB one is refused.
        const bool full =
            posts_ >= limits_.maxQueued || (!queue_.empty() && bytes_ + bytes > limits_.maxBytes);
        if (full) {
            outcome.added = Added::refused;
            return outcome;
        }
        ++posts_;
    }
    bytes_ += bytes;
    queue_.push_back(Item{std::move(envelope), std::move(session), false, bytes});
    return outcome;
}

std::optional<NotificationInbox::Item> NotificationInbox::take() {
    std::lock_guard guard(lock_);
    if (queue_.empty()) return std::nullopt;
    auto item = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= item.bytes;
    if (item.envelope.has_notification_posted()) --posts_;
    if (item.envelope.has_notification_removed()) --removals_;
    return item;
}

void NotificationInbox::close() {
    // Declared outside the locked block so the envelopes and session references are released after
    // the mutex is.
    std::deque<Item> dropped;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        dropped.swap(queue_);
        posts_ = removals_ = bytes_ = 0;
    }
}

std::size_t NotificationInbox::size() const {
    std::lock_guard guard(lock_);
    return queue_.size();
}

} // namespace velmora
