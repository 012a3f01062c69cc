/*
 * Connects one phone's session to the notification mirror, the history and the icon cache. The
 * router handler cuts each envelope to the limits, queues it in the inbox and rings the doorbell;
 * a single worker then takes the envelopes one at a time, fetches icons, updates the mirror and
 * records the history. Responses run the other way: the mirror calls sendAction, which asks the
 * phone and passes its verdict to handleResult. History and icon cache calls run on pool_, off the
 * actor. Objects come from create, which starts the worker, and close ends it.
 */
#include "FeatureNotifications/NotificationsMacFeature.h"

#include "VelmoraProtocol/SessionMessages.h"
#include "VelmoraTransport/RPCSession.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

namespace velmora {

namespace {

// Why an icon was not filed.
enum class IconProblem { ref, notPNG, noAnswer, tooLarge };
std::string_view rawValue(IconProblem problem) {
    switch (problem) {
    case IconProblem::tooLarge:
        return "too_large";
    case IconProblem::ref:
        return "ref";
    case IconProblem::notPNG:
        return "not_png";
    case IconProblem::noAnswer:
        return "no_answer";
    }
    return "no_answer";
}

// Why an envelope (or part of one) was not taken as it came.
enum class Refusal { key, size };
std::string_view rawValue(Refusal refusal) {
    return refusal == Refusal::key ? "key" : "size";
}

std::uint64_t systemWallNowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// The feature's one clock is the wall clock the purge uses; the rate-limited lines count on it too.
RateLimitedLog::Clock millisToNanos(const std::function<std::uint64_t()>& millis) {
    // The function is captured by copy, so the clock does not depend on the caller's object. 5 ms
    // becomes 5,000,000 ns.
    return [millis] { return millis() * 1'000'000; };
}

// Compares the eight signature bytes and nothing after them; the image itself is not decoded here.
bool looksLikePNG(std::string_view bytes) {
    return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
}

// The apps whose notifications never alert.
std::set<std::string> mutedAppsOf(const NotificationSettings& settings) {
    std::set<std::string> muted;
    // Apps set to off are left out, since that mode is carried out by the phone through the filter
    // update.
    for (const auto& [package, mode] : settings.apps)
        if (mode == AppMode::silent) muted.insert(package);
    return muted;
}

} // namespace

// The steps that need a weak pointer to the feature happen here, because none can be had until a
// shared_ptr owns the finished object.
std::shared_ptr<NotificationsMacFeature> NotificationsMacFeature::create(const Executor& executor,
                                                                         Dependencies dependencies) {
    auto feature = std::make_shared<NotificationsMacFeature>(executor, std::move(dependencies));
    {
        std::lock_guard lock(feature->box_->lock);
        feature->box_->feature = feature;
    }
    // The feature owns its worker, so a strong pointer held by the worker would keep both alive
    // for good.
    std::weak_ptr<NotificationsMacFeature> weak = feature;
    feature->worker_ =
        Task::spawnOn(feature->strand(),
                      [weak, inbox = feature->inbox_, doorbell = feature->doorbell_]() -> Awaitable<void> {
                          while (true) {
                              // The inbox is emptied before the worker waits. The doorbell holds
                              // one ring at most, so a single ring can stand for several
                              // envelopes.
                              auto item = inbox->take();
                              if (!item) {
                                  // An empty result means the doorbell was finished, which close
                                  // does, and the worker ends.
                                  const auto rung = co_await doorbell->next();
                                  if (!rung) co_return;
                                  continue;
                              }
                              // The worker holds the feature only while it handles an envelope.
                              auto self = weak.lock();
                              if (!self) co_return;
                              // Awaited before the next take, so envelopes are handled strictly
                              // one after another. `self` is released at the end of the round,
                              // before the worker can wait again.
                              co_await self->handle(std::move(*item));
                          }
                      });
    return feature;
}

// Runs on the worker. The last branch takes whatever is neither posted nor removed as a snapshot,
// which holds because the router handler admits just these three kinds.
Awaitable<void> NotificationsMacFeature::handle(NotificationInbox::Item item) {
    if (item.resync) {
        co_await askForSnapshot(std::move(item.session));
        co_return;
    }
    auto& envelope = item.envelope;
    if (envelope.has_notification_posted()) {
        // The message is moved into the shared body, so the mirror and the history can both hold
        // it without another copy.
        SharedNotificationPayload payload(
            std::move(*envelope.mutable_notification_posted()->mutable_notification()));
        co_await posted(std::move(payload), item.session);
    } else if (envelope.has_notification_removed()) {
        // Withdraws the desktop notification and leaves the history as it is; handleResult, by
        // contrast, deletes the history row too.
        co_await mirror_->removed(envelope.notification_removed().key());
    } else {
        std::vector<SharedNotificationPayload> payloads;
        for (auto& payload : *envelope.mutable_notification_snapshot()->mutable_active())
            payloads.emplace_back(std::move(payload));
        co_await snapshot(std::move(payloads), item.session);
    }
}

// Asks the phone for its full list, when a session starts and when the inbox hands out a resync
// item. A failed send is logged and not retried here.
Awaitable<void> NotificationsMacFeature::askForSnapshot(std::shared_ptr<PhoneSession> session) {
    if (!session) co_return;
    VLEnvelope resync;
    resync.mutable_feature_resync()->set_want_notification_snapshot(true);
    try {
        co_await session->rpc()->send(std::move(resync));
    } catch (const boost::system::system_error& error) {
        // Cancellation has to travel on, or cancelling the worker in close would be swallowed as a
        // failed send.
        if (isCancellation(error)) throw;
        log_.debug("notif.resync_not_sent");
    } catch (const std::exception&) {
        log_.debug("notif.resync_not_sent");
    }
}

// Builds a new envelope holding just the notification part, cut to the limits, before anything is
// queued. An empty result means the key was refused, and the handler then treats the envelope as
// dealt with. The handler calls this without onActor, so it should not read state that the actor
// changes.
std::optional<VLEnvelope> NotificationsMacFeature::bounded(const VLEnvelope& envelope) const {
    if (envelope.has_notification_removed()) {
        // A key too long to have been kept names nothing shown.
        if (envelope.notification_removed().key().size() > limits_.maxKeyBytes) {
            refusedLine_.warn("notif.refused", LogField::state("reason", Refusal::key),
                              LogField::size("keyBytes", envelope.notification_removed().key().size()));
            return std::nullopt;
        }
        VLEnvelope copy;
        copy.mutable_notification_removed()->set_key(envelope.notification_removed().key());
        return copy;
    }
    if (envelope.has_notification_posted()) {
        VLEnvelope copy;
        const auto& posted = envelope.notification_posted().notification();
        PayloadCut cut;
        *copy.mutable_notification_posted()->mutable_notification() = boundedCopy(posted, limits_, cut);
        if (cut.refused) {
            refusedLine_.warn("notif.refused", LogField::state("reason", Refusal::key),
                              LogField::size("keyBytes", posted.key().size()));
            return std::nullopt;
        }
        if (cut.cut) cutLine_.debug("notif.cut", LogField::state("reason", Refusal::size));
        return copy;
    }
    // A snapshot: the newest entries, in the phone's order, each cut to the limits.
    const auto& active = envelope.notification_snapshot().active();
    const auto count = static_cast<std::size_t>(active.size());
    const auto keep = limits_.maxSnapshotEntries;
    // These starting values let everything through when the snapshot fits: no time is below 0, and
    // `count` places are enough even if every time equals 0.
    std::uint64_t threshold = 0;
    std::size_t atThreshold = count;
    if (count > keep) {
        std::vector<std::uint64_t> times;
        times.reserve(count);
        for (const auto& payload : active)
            times.push_back(payload.post_time_ms());
        // Handled apart because keep - 1 would wrap around. No time exceeds the maximum and no
        // places are left at it, so every entry is skipped.
        if (keep == 0) {
            threshold = std::numeric_limits<std::uint64_t>::max();
            atThreshold = 0;
        } else {
            const auto nth = times.begin() + static_cast<std::ptrdiff_t>(keep - 1);
            // Finds the time of the last entry that fits without sorting everything. For times 50,
            // 40, 40, 40, 10 and keep 3, the threshold is 40, one entry is newer, and atThreshold
            // becomes 3 - 1 = 2, so 50 and the first two 40s are kept. At most keep - 1 entries
            // can be newer, so the subtraction leaves at least 1.
            std::nth_element(times.begin(), nth, times.end(), std::greater<>{});
            threshold = *nth;
            const auto newer = static_cast<std::size_t>(
                std::count_if(times.begin(), times.end(), [&](std::uint64_t t) { return t > threshold; }));
            atThreshold = keep - newer;
        }
    }
    VLEnvelope copy;
    auto& snapshot = *copy.mutable_notification_snapshot();
    std::size_t refused = 0;
    // Walks the phone's list in its own order, so the chosen entries keep that order although they
    // were picked by time.
    for (const auto& payload : active) {
        if (payload.post_time_ms() < threshold) continue;
        if (payload.post_time_ms() == threshold) {
            if (atThreshold == 0) continue;
            --atThreshold;
        }
        PayloadCut cut;
        auto kept = boundedCopy(payload, limits_, cut);
        // The entry has already used its place, so no older one moves up to replace it.
        if (cut.refused) {
            ++refused;
            continue;
        }
        *snapshot.add_active() = std::move(kept);
    }
    if (count > keep)
        snapshotCutLine_.warn("notif.snapshot_cut", LogField::count("active", count),
                              LogField::count("kept", keep));
    if (refused > 0)
        refusedLine_.warn("notif.refused", LogField::state("reason", Refusal::key),
                          LogField::count("entries", refused));
    return copy;
}

// Makes its own pool and uses the system clock when the options carry none. The rate-limited lines
// read log_ and wallNowMs_ while they are initialised, so those two must be declared ahead of them
// in the class: members are initialised in declaration order.
NotificationsMacFeature::NotificationsMacFeature(const Executor& executor, Dependencies options)
    : Actor(executor), deviceID_(std::move(options.deviceID)), log_(std::move(options.log)),
      history_(std::move(options.history)), icons_(std::move(options.icons)),
      pool_(options.pool ? std::move(options.pool) : std::make_shared<BlockingPool>(1)),
      wallNowMs_(options.wallNowMs ? std::move(options.wallNowMs) : systemWallNowMs), limits_(options.limits),
      refusedLine_(log_, millisToNanos(wallNowMs_)), cutLine_(log_, millisToNanos(wallNowMs_)),
      snapshotCutLine_(log_, millisToNanos(wallNowMs_)), queueFullLine_(log_, millisToNanos(wallNowMs_)),
      collapsedLine_(log_, millisToNanos(wallNowMs_)), receivedLine_(log_, millisToNanos(wallNowMs_)),
      snapshotLine_(log_, millisToNanos(wallNowMs_)), iconRefLine_(log_, millisToNanos(wallNowMs_)),
      iconFailedLine_(log_, millisToNanos(wallNowMs_)), iconSizeLine_(log_, millisToNanos(wallNowMs_)),
      iconFormatLine_(log_, millisToNanos(wallNowMs_)), box_(std::make_shared<SessionBox>()),
      settings_(std::move(options.settings)), inbox_(std::make_shared<NotificationInbox>(options.inbox)),
      doorbell_(Channel<bool>::make({.maxValues = 1, .whenFull = WhenFull::dropNewest})) {
    // The mirror's callback holds the box and not the feature. The feature owns the mirror, so a
    // strong pointer back would form a cycle; the box carries a weak one that create fills in.
    auto box = box_;
    // The stored settings' silent apps reach the mirror now, before the first notification can.
    mirror_ = std::make_shared<NotificationMirror>(
        executor, deviceID_, std::move(options.poster),
        [box](VLNotificationAction action) { return sendAction(box, std::move(action)); }, limits_, log_,
        mutedAppsOf(settings_));
}

// Called by the mirror for each response, outside the feature's actor, which is why the session is
// read from the locked box and not from session_.
Awaitable<void> NotificationsMacFeature::sendAction(std::shared_ptr<SessionBox> box,
                                                    VLNotificationAction action) {
    std::shared_ptr<PhoneSession> session;
    std::weak_ptr<NotificationsMacFeature> weak;
    {
        // Held just long enough to copy the two pointers, and released before the first await.
        std::lock_guard lock(box->lock);
        session = box->session;
        weak = box->feature;
    }
    if (!session) {
        if (auto feature = weak.lock()) feature->countUndelivered();
        co_return;
    }
    // Copied before the action is moved into the envelope, because handleResult needs it once the
    // answer is there.
    const auto key = action.key();
    VLEnvelope envelope;
    *envelope.mutable_notification_action() = std::move(action);
    // Stays empty when the request throws, which is how a failure reaches the count below.
    std::optional<VLEnvelope> answer;
    try {
        answer = co_await session->rpc()->request(std::move(envelope), RPCTimeouts::defaultTimeout);
    } catch (const boost::system::system_error& error) {
        if (isCancellation(error)) throw;
    } catch (const std::exception&) {
        // A time-out, an error reply or a closed session: counted below.
    }
    // The feature may have been destroyed during the request; then there is nobody left to tell.
    auto feature = weak.lock();
    if (!feature) co_return;
    if (!answer) {
        feature->countUndelivered();
        co_return;
    }
    // A GONE verdict leads back into the mirror while its own send is still being awaited. That
    // works because the mirror is re-entrant at that await.
    if (auto status = actionResultFromAnswer(*answer)) co_await feature->handleResult(key, *status);
}

// Reached from sendAction and from reply without onActor, so the count is atomic. fetch_add
// returns the value before the addition, hence the + 1, and what is published is the running
// total.
void NotificationsMacFeature::countUndelivered() {
    const auto count = undeliveredCount_.fetch_add(1) + 1;
    log_.warn("notif.action_undelivered", LogField::count("count", count));
    undelivered_.publish(count);
}

// Needs an object already owned by a shared_ptr, as create returns it; otherwise the weak pointer
// is empty and the handler declines every envelope.
void NotificationsMacFeature::registerOn(MacRouter& router) {
    std::weak_ptr<NotificationsMacFeature> weak = weak_from_this();
    router.registerHandler([weak](const VLEnvelope& envelope,
                                  std::shared_ptr<PhoneSession> session) -> Awaitable<bool> {
        auto self = weak.lock();
        if (!self) co_return false;
        // False tells the router that the envelope is not for this feature. From here on the
        // handler returns true, even when the envelope is refused or dropped.
        if (!envelope.has_notification_posted() && !envelope.has_notification_removed() &&
            !envelope.has_notification_snapshot())
            co_return false;
        auto copy = self->bounded(envelope);
        if (!copy) co_return true;
        // A post is dropped when the worker is far behind; a stopped feature takes nothing more.
        const auto outcome = self->inbox_->add(std::move(*copy), std::move(session));
        // The session travels with the queued item, so a later icon request goes to the session
        // the notification came in on.
        if (outcome.added == NotificationInbox::Added::refused)
            self->queueFullLine_.warn("notif.queue_full", LogField::count("queued", self->inbox_->size()));
        if (outcome.collapsed)
            self->collapsedLine_.warn("notif.queue_collapsed",
                                      LogField::count("dropped", outcome.superseded));
        // Rung after the envelope is in the inbox; the other way round, the worker could wake,
        // find nothing and go back to waiting. A ring that finds one already pending is dropped
        // without harm, since the worker empties the inbox.
        if (outcome.added == NotificationInbox::Added::queued) self->doorbell_->offer(true);
        co_return true;
    });
}

// Its callers are on the feature's strand, either in the worker or through onActor, so increments
// do not overlap.
void NotificationsMacFeature::bump() {
    ++revision_;
    changes_.publish(revision_);
}

Awaitable<void> NotificationsMacFeature::sessionStarted(std::shared_ptr<PhoneSession> session) {
    return onActor([this, session]() -> Awaitable<void> {
        // The session is kept twice: session_ for work on the actor, and the box for sendAction,
        // which runs elsewhere. A null session clears both and ends the method there.
        session_ = session;
        {
            std::lock_guard lock(box_->lock);
            box_->session = session;
        }
        if (!session) co_return;
        listenerAccess_ = hasCapability(session->ack(), listenerCapability);
        log_.info("notif.session", LogField::flag("phoneListener", listenerAccess_.load()),
                  LogField::flag("showOnMac", settings_.showOnMac));
        bump();
        // Neither send can stop the other: both methods log an ordinary failure and return.
        co_await askForSnapshot(session);
        co_await pushFilters();
    });
}

// Sends the complete filter set each time. Without a session nothing goes out, but settings_ keeps
// the choice and sessionStarted pushes it at the next connection.
Awaitable<void> NotificationsMacFeature::pushFilters() {
    auto session = session_;
    if (!session) co_return;
    VLEnvelope envelope;
    *envelope.mutable_notification_filter_update() = settings_.filterUpdate();
    try {
        co_await session->rpc()->send(std::move(envelope));
    } catch (const boost::system::system_error& error) {
        if (isCancellation(error)) throw;
        log_.warn("notif.filters_not_sent");
    } catch (const std::exception&) {
        log_.warn("notif.filters_not_sent");
    }
}

Awaitable<void> NotificationsMacFeature::posted(SharedNotificationPayload payload,
                                                std::shared_ptr<PhoneSession> session) {
    receivedLine_.info("notif.received", LogField::flag("showOnMac", settings_.showOnMac));
    // With showOnMac off the notification is neither shown nor recorded in the history.
    if (!settings_.showOnMac) co_return;
    // Comes before the mirror so that the icon, if the phone supplies it, is in the cache when the
    // desktop is given its reference.
    co_await fetchIconIfNeeded(payload->app_icon_ref(), session);
    co_await mirror_->posted(payload);
    std::vector<SharedNotificationPayload> recorded{payload};
    co_await record(std::move(recorded));
    bump();
}

Awaitable<void> NotificationsMacFeature::snapshot(std::vector<SharedNotificationPayload> payloads,
                                                  std::shared_ptr<PhoneSession> session) {
    snapshotLine_.info("notif.snapshot", LogField::count("active", payloads.size()),
                       LogField::flag("showOnMac", settings_.showOnMac));
    if (!settings_.showOnMac) co_return;
    // Each app's icon is looked up once, however many of its notifications the snapshot lists.
    std::set<std::string> icons;
    // insert reports true the first time a reference is seen, so five notifications of one app
    // lead to one lookup.
    for (const auto& payload : payloads)
        if (icons.insert(payload->app_icon_ref()).second)
            co_await fetchIconIfNeeded(payload->app_icon_ref(), session);
    // The mirror gets a copy of the list of shared payloads, because record still needs it on the
    // next line.
    co_await mirror_->snapshot(payloads);
    co_await record(payloads);
    bump();
}

// Ensures the cache has the icon, as far as the phone supplies one. Each way out without an icon
// returns normally, so the notification is shown regardless; a cancelled request is the exception
// and is passed on.
Awaitable<void> NotificationsMacFeature::fetchIconIfNeeded(std::string ref,
                                                           std::shared_ptr<PhoneSession> session) {
    auto icons = icons_;
    if (ref.empty() || !icons || !session) co_return;
    // The reference comes from the phone and serves as the cache key, so its form is checked
    // before the cache or the phone is asked.
    if (!AppIconCache::isValidRef(asBytes(ref))) {
        iconRefLine_.warn("notif.icon_refused", LogField::state("reason", IconProblem::ref),
                          LogField::size("refBytes", ref.size()));
        co_return;
    }
    // Captures the cache pointer and the reference by value, since the job runs on a pool thread.
    auto lookup = [icons, ref]() { return icons->url(asBytes(ref)).has_value(); };
    const bool cached = co_await pool_->run(std::move(lookup));
    if (cached) co_return;
    VLEnvelope request;
    *request.mutable_app_icon_request() = makeAppIconRequest(ref);
    std::optional<std::string> png;
    try {
        const auto answer = co_await session->rpc()->request(std::move(request), RPCTimeouts::defaultTimeout);
        png = appIconFromAnswer(answer);
    } catch (const boost::system::system_error& error) {
        if (isCancellation(error)) throw;
    } catch (const std::exception&) {
        // No icon this time; the next notification with this reference asks again.
    }
    // Covers both a failed request and an answer that holds no icon.
    if (!png) {
        iconFailedLine_.debug("notif.icon_failed", LogField::state("reason", IconProblem::noAnswer));
        co_return;
    }
    // An icon of exactly maxIconBytes is accepted. Size and signature are both checked before the
    // bytes reach the cache.
    if (png->size() > icons->limits().maxIconBytes) {
        iconSizeLine_.warn("notif.icon_refused", LogField::state("reason", IconProblem::tooLarge),
                           LogField::size("bytes", png->size()));
        co_return;
    }
    if (!looksLikePNG(*png)) {
        iconFormatLine_.warn("notif.icon_refused", LogField::state("reason", IconProblem::notPNG),
                             LogField::size("bytes", png->size()));
        co_return;
    }
    // Filed under the reference that was asked for, not the one the answer names.
    auto store = [icons, ref, png = std::move(*png)]() { icons->store(asBytes(ref), asBytes(png)); };
    co_await pool_->run(std::move(store));
}

// Does nothing without a history or with an empty list.
Awaitable<void> NotificationsMacFeature::record(std::vector<SharedNotificationPayload> payloads) {
    auto history = history_;
    if (!history || payloads.empty()) co_return;
    auto write = [history, device = deviceID_, payloads = std::move(payloads)]() -> std::size_t {
        // Exceptions are turned into a count inside the job, so the caller has one number to test.
        // If the write of three payloads throws, all three are reported as failed.
        try {
            return history->record(device, payloads);
        } catch (const std::exception&) {
            return payloads.size();
        }
    };
    const auto failed = co_await pool_->run(std::move(write));
    if (failed > 0) log_.warn("notif.history_failed", LogField::count("rows", failed));
}

// Brought here by sendAction once the phone has answered. GONE removes the notification from the
// desktop and from the history; any other status just publishes a new revision.
Awaitable<void> NotificationsMacFeature::handleResult(std::string key,
                                                      VLNotificationActionResult::Status status) {
    return onActor([this, key = std::move(key), status]() -> Awaitable<void> {
        if (status == VLNotificationActionResult::GONE) {
            co_await mirror_->removed(key);
            if (auto history = history_) {
                auto remove = [history, device = deviceID_, key]() {
                    try {
                        history->remove(device, key);
                        return true;
                    } catch (const std::exception&) {
                        return false;
                    }
                };
                const bool removed = co_await pool_->run(std::move(remove));
                if (!removed) log_.warn("notif.history_failed", LogField::count("rows", 1));
            }
        }
        bump();
    });
}

// Goes straight to the mirror, which serialises the work on its own actor. The phone's verdict
// comes back through sendAction.
Awaitable<void> NotificationsMacFeature::userResponded(std::string identifier, std::string key,
                                                       UserAction action) {
    co_await mirror_->userResponded(std::move(identifier), std::move(key), std::move(action));
}

Awaitable<void> NotificationsMacFeature::reply(std::string key, std::int64_t actionIndex, std::string text) {
    // Made before the key is moved away in the call below.
    auto identifier = NotificationIdentifier::make(deviceID_, key);
    auto action = UserAction::action(actionIndex, std::move(text));
    co_await mirror_->userResponded(std::move(identifier), std::move(key), std::move(action));
}

Awaitable<void> NotificationsMacFeature::reply(std::string key, std::string text) {
    // False means that no action taking a reply was found and nothing was sent, so it is counted
    // here. When a message was handed over, sendAction has already counted any failure, and it
    // must not be counted twice.
    const bool sent = co_await mirror_->reply(std::move(key), std::move(text));
    if (sent) co_return;
    log_.warn("notif.reply_without_input_action");
    countUndelivered();
}

Awaitable<NotificationSettings> NotificationsMacFeature::currentSettings() {
    return onActor([this]() -> Awaitable<NotificationSettings> { co_return settings_; });
}

// The new settings are stored first because the later steps read them: the muted apps, the purge
// and the filter update.
Awaitable<void> NotificationsMacFeature::update(NotificationSettings settings) {
    return onActor([this, settings = std::move(settings)]() -> Awaitable<void> {
        settings_ = settings;
        co_await mirror_->setMuted(mutedAppsOf(settings_));
        if (auto history = history_) {
            // The time is read here on the actor when the job is created, so a busy pool does not
            // shift the moment the purge counts from.
            auto purge = [history, retention = settings_.retention, now = wallNowMs_()]() {
                try {
                    history->purge(retention, now);
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            };
            const bool purged = co_await pool_->run(std::move(purge));
            if (!purged) log_.warn("notif.purge_failed");
        }
        co_await pushFilters();
        bump();
    });
}

// Runs without the actor, as it uses just the history, the device id and the pool. An unreadable
// history is logged and gives an empty list, so callers cannot tell it from a history without
// matches.
Awaitable<std::vector<HistoryEntry>> NotificationsMacFeature::entries(std::optional<std::string> search) {
    auto history = history_;
    if (!history) co_return std::vector<HistoryEntry>{};
    auto list = [history, device = deviceID_,
                 search = std::move(search)]() -> std::optional<std::vector<HistoryEntry>> {
        try {
            // The view points into the string the job itself owns, which outlives the call.
            return history->entries(device, search ? std::optional<std::string_view>(*search) : std::nullopt);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    auto found = co_await pool_->run(std::move(list));
    if (!found) {
        log_.warn("notif.history_unreadable");
        co_return std::vector<HistoryEntry>{};
    }
    co_return std::move(*found);
}

// Clears the stored history first, then the desktop. A history that cannot be wiped is logged, and
// the notifications are still withdrawn.
Awaitable<void> NotificationsMacFeature::wipe() {
    return onActor([this]() -> Awaitable<void> {
        if (auto history = history_) {
            auto wipe = [history, device = deviceID_]() {
                try {
                    history->wipe(device);
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            };
            const bool wiped = co_await pool_->run(std::move(wipe));
            if (!wiped) log_.warn("notif.history_failed", LogField::count("rows", 0));
        }
        co_await mirror_->clearAll();
        bump();
    });
}

Awaitable<void> NotificationsMacFeature::stop() {
    co_return;
}

// Takes effect in a fixed order: no new envelopes, then the end of the worker, then the release of
// the session.
Awaitable<void> NotificationsMacFeature::close() {
    return onActor([this]() -> Awaitable<void> {
        inbox_->close();
        // Makes a worker waiting on the doorbell wake with an empty result; the cancel that
        // follows reaches one that is in the middle of an envelope.
        doorbell_->finish();
        worker_.cancel();
        // The worker shares this strand, so it can finish only because the join is awaited and
        // does not block.
        co_await worker_.join();
        {
            std::lock_guard lock(box_->lock);
            // From here on sendAction finds no session and counts each response as undelivered.
            box_->session.reset();
        }
        session_.reset();
    });
}

} // namespace velmora
