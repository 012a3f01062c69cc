#pragma once

// The desktop's controller for the notifications of one paired phone. It feeds the phone's mirror the
// notifications the phone posts, removes and lists; records posted ones in the history; fetches each
// app icon once into the icon cache; tells the phone which apps to forward and how; applies the history
// retention; and relays the user's actions and replies. A revision number, published on every change
// the user might see, lets views refresh.
//
// Threading: an actor, re-entrant at every await. The router handler never waits for the work an
// envelope causes: it queues notification_posted, _removed and _snapshot for the feature's own worker,
// which handles them one at a time in arrival order (icon request, mirror, history write), so a slow
// icon never holds up the phone's other envelopes. History and icon-cache calls block on the disk and
// run on the BlockingPool, never on a strand.
//
// Bounds: the handler cuts every payload to `limits` before queueing it (a key it cannot keep is
// refused), keeps the `limits.maxSnapshotEntries` newest entries of a snapshot, and queues through a
// `NotificationInbox`, which never loses a removal or a snapshot. An icon larger than the icon cache's
// bound is not filed. Each refusal is logged once, without content.
//
// Ownership: `stop()` cancels and awaits the worker; owners call it before dropping the feature.
// Nothing reports an error to its caller; failures are absorbed and logged without content.

#include "FeatureNotifications/AppIconCache.h"
#include "FeatureNotifications/NotificationHistory.h"
#include "FeatureNotifications/NotificationInbox.h"
#include "FeatureNotifications/NotificationMirror.h"
#include "FeatureNotifications/NotificationSettings.h"

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/BlockingPool.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/Channel.h"
#include "VelmoraCore/RateLimitedLog.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Task.h"
#include "VelmoraSession/MacRouter.h"
#include "VelmoraSession/PhoneFeature.h"
#include "VelmoraSession/PhoneSession.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class NotificationsMacFeature : public Actor,
                                public PhoneFeature,
                                public std::enable_shared_from_this<NotificationsMacFeature> {
public:
    /// The capability a phone lists when its notification listener access is granted.
    static constexpr std::string_view listenerCapability = "notif.listener";
    /// Posts waiting for the worker; more are dropped with a warning (removals and snapshots never are).
    static constexpr std::size_t maxQueued = 256;

    struct Dependencies {
        std::string deviceID;
        std::shared_ptr<NotificationPoster> poster;
        /// Absent: nothing is recorded or listed.
        std::shared_ptr<NotificationHistory> history;
        /// Absent: no icons are fetched.
        std::shared_ptr<AppIconCache> icons;
        NotificationSettings settings;
        RedactingLogger log = RedactingLogger::none();
        /// Runs the history's and the icon cache's disk work.
        std::shared_ptr<BlockingPool> pool;
        /// Wall-clock milliseconds since the Unix epoch (the purge's now).
        std::function<std::uint64_t()> wallNowMs;
        /// What is kept of the phone's notifications.
        NotificationLimits limits;
        /// What may wait for the worker.
        NotificationInbox::Limits inbox{.maxQueued = maxQueued};
    };

    static std::shared_ptr<NotificationsMacFeature> create(const Executor& executor,
                                                           Dependencies dependencies);
    NotificationsMacFeature(const Executor& executor, Dependencies dependencies);

    /// True until the first session; then whether the last session's phone listed `listenerCapability`.
    bool phoneHasListenerAccess() const { return listenerAccess_.load(); }
    /// The current revision, then every later one.
    AsyncStream<std::int64_t> updates() { return changes_.stream(); }
    /// The number of user actions that did not reach the phone (no session, time-out, error reply,
    /// closed session), then every later count: a reply the user typed is never lost without a sign.
    AsyncStream<std::uint64_t> undeliveredActions() { return undelivered_.stream(); }

    /// Installs the envelope handler (claims posted, removed and snapshot); it holds the feature weakly.
    void registerOn(MacRouter& router) override;

    Awaitable<void> sessionStarted(std::shared_ptr<PhoneSession> session) override;
    /// The phone's verdict on an action.
    Awaitable<void> handleResult(std::string key, VLNotificationActionResult::Status status);
    Awaitable<void> userResponded(std::string identifier, std::string key, UserAction action);
    Awaitable<void> reply(std::string key, std::int64_t actionIndex, std::string text);
    /// A reply typed in the history: sent with the notification's action that takes remote input.
    /// When the phone no longer shows it or none of its actions takes a reply, nothing is sent and the
    /// reply counts as undelivered.
    Awaitable<void> reply(std::string key, std::string text);
    Awaitable<NotificationSettings> currentSettings();
    Awaitable<void> update(NotificationSettings settings);
    /// This phone's history entries, newest first; empty without a history or when reading fails.
    Awaitable<std::vector<HistoryEntry>> entries(std::optional<std::string> search);
    /// Forgets this phone's notifications: its history rows and its desktop notifications.
    Awaitable<void> wipe();
    /// Nothing: notifications run nothing the user started.
    Awaitable<void> stop() override;
    /// Cancels and awaits the worker.
    Awaitable<void> close() override;

    const std::shared_ptr<NotificationMirror>& mirror() const { return mirror_; }

private:
    // What the mirror's send closure reaches from outside the actor.
    struct SessionBox {
        std::mutex lock;
        std::shared_ptr<PhoneSession> session;
        std::weak_ptr<NotificationsMacFeature> feature;
    };
    static Awaitable<void> sendAction(std::shared_ptr<SessionBox> box, VLNotificationAction action);
    /// What the handler queues for an envelope: a copy cut to the limits, or nothing when refused.
    std::optional<VLEnvelope> bounded(const VLEnvelope& envelope) const;
    Awaitable<void> handle(NotificationInbox::Item item);
    Awaitable<void> askForSnapshot(std::shared_ptr<PhoneSession> session);
    Awaitable<void> posted(SharedNotificationPayload payload, std::shared_ptr<PhoneSession> session);
    Awaitable<void> snapshot(std::vector<SharedNotificationPayload> payloads,
                             std::shared_ptr<PhoneSession> session);
    Awaitable<void> fetchIconIfNeeded(std::string ref, std::shared_ptr<PhoneSession> session);
    Awaitable<void> record(std::vector<SharedNotificationPayload> payloads);
    Awaitable<void> pushFilters();
    void bump();
    void countUndelivered();

    const std::string deviceID_;
    const RedactingLogger log_;
    const std::shared_ptr<NotificationHistory> history_;
    const std::shared_ptr<AppIconCache> icons_;
    const std::shared_ptr<BlockingPool> pool_;
    const std::function<std::uint64_t()> wallNowMs_;
    const NotificationLimits limits_;
    // Lines a phone can make the feature write once per message: each at most once an interval,
    // with the count of those not written.
    mutable RateLimitedLog refusedLine_;
    mutable RateLimitedLog cutLine_;
    mutable RateLimitedLog snapshotCutLine_;
    RateLimitedLog queueFullLine_;
    RateLimitedLog collapsedLine_;
    RateLimitedLog receivedLine_;
    RateLimitedLog snapshotLine_;
    RateLimitedLog iconRefLine_;
    RateLimitedLog iconFailedLine_;
    RateLimitedLog iconSizeLine_;
    RateLimitedLog iconFormatLine_;
    const std::shared_ptr<SessionBox> box_;
    std::shared_ptr<NotificationMirror> mirror_;
    NotificationSettings settings_;
    std::shared_ptr<PhoneSession> session_;
    Broadcaster<std::int64_t> changes_{0};
    std::int64_t revision_ = 0;
    std::atomic<bool> listenerAccess_{true};
    Broadcaster<std::uint64_t> undelivered_{0};
    std::atomic<std::uint64_t> undeliveredCount_{0};

    const std::shared_ptr<NotificationInbox> inbox_;
    // Rung after each add; the worker sleeps on it when the inbox is empty.
    const std::shared_ptr<Channel<bool>> doorbell_;
    Task worker_;
};

} // namespace velmora
