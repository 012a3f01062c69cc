/*
 * Matches the streams in its care to the links usable at the moment. Setters, path watchers and
 * timers change no stream themselves: they record what they know and fire one shared signal. A
 * loop, started with the first adopted stream, answers that signal with a reconcile pass, which
 * compares the paths of each stream with its target and repairs the difference through bringUp and
 * openPath. What fails in a pass is turned into a timer, which fires the signal again. A failure
 * to open a new stream goes to the caller of openStream instead.
 */
#include "VelmoraSession/LinkManager.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraTransport/LinkHandshake.h"

#include <algorithm>
#include <utility>

namespace velmora {

using namespace std::chrono_literals;

const char* LinkError::what() const noexcept {
    switch (kind_) {
    case Kind::rejected:
        return "rejected";
    case Kind::legacyPhone:
        return "legacyPhone";
    case Kind::noLink:
        return "noLink";
    }
    return "LinkError";
}

namespace {

const VLLinkKind wifi = v1::WIFI;
const VLLinkKind usb = v1::USB;

} // namespace

// The manager must be owned by a shared_ptr, because its setters, openStream and close call
// shared_from_this, which throws on an object that has no such owner.
std::shared_ptr<LinkManager> LinkManager::create(const Executor& executor, std::shared_ptr<LinkDialer> dialer,
                                                 std::shared_ptr<DeviceClock> clock,
                                                 std::shared_ptr<Sleeper> sleeper,
                                                 std::shared_ptr<RandomSource> random, LinkPolicy policy,
                                                 RedactingLogger log) {
    return std::make_shared<LinkManager>(executor, std::move(dialer), std::move(clock), std::move(sleeper),
                                         std::move(random), policy, std::move(log));
}

// createdAt_ is read through the member clock_, since the parameter has been moved from by then.
// This relies on clock_ being declared before createdAt_ in the class.
LinkManager::LinkManager(const Executor& executor, std::shared_ptr<LinkDialer> dialer,
                         std::shared_ptr<DeviceClock> clock, std::shared_ptr<Sleeper> sleeper,
                         std::shared_ptr<RandomSource> random, LinkPolicy policy, RedactingLogger log)
    : Actor(executor), dialer_(std::move(dialer)), clock_(std::move(clock)), sleeper_(std::move(sleeper)),
      random_(std::move(random)), policy_(policy), log_(std::move(log)), createdAt_(clock_->monotonicNanos()),
      retryDelay_(policy.retryMin) {}

LinkManager::~LinkManager() = default;

// Times count from the creation of the manager, so they are only good for comparison with each
// other.
Nanoseconds LinkManager::now() const {
    return Nanoseconds(static_cast<std::int64_t>(clock_->monotonicNanos() - createdAt_));
}

bool LinkManager::isAvailable(VLLinkKind kind) const {
    auto found = available_.find(kind);
    return found != available_.end() && found->second;
}

// USB wins at once if it never went down or was away for at least flapWindow. Otherwise it must
// first stay up for flapStable. With the default periods, USB down at 10 s and up at 11 s was away
// for 1 s, less than 2 s, so Wi-Fi is chosen until 12 s. If Wi-Fi is unavailable, even a flapping
// USB link is taken.
std::optional<VLLinkKind> LinkManager::desired() const {
    const bool usbUsable = isAvailable(usb) && usbPreferred_;
    if (usbUsable && usbUpAt_) {
        if (!usbDownAt_ || *usbUpAt_ - *usbDownAt_ >= policy_.flapWindow) return usb;
        if (now() - *usbUpAt_ >= policy_.flapStable) return usb;
    }
    if (isAvailable(wifi)) return wifi;
    if (usbUsable) return usb;
    return std::nullopt;
}

std::optional<VLLinkKind> LinkManager::target(bool bulk) const {
    if (bulk && bulkPrefersWifi_ && isAvailable(wifi)) return wifi;
    return desired();
}

// Links to try, best first and without duplicates. With both links usable and USB stable, a
// control stream gets USB, then Wi-Fi; while USB is flapping the order is reversed. The list is
// empty when no link is usable.
std::vector<VLLinkKind> LinkManager::candidates(bool bulk) const {
    std::vector<VLLinkKind> list;
    if (auto first = target(bulk)) list.push_back(*first);
    auto add = [&](VLLinkKind kind, bool usable) {
        if (usable && std::find(list.begin(), list.end(), kind) == list.end()) list.push_back(kind);
    };
    add(wifi, isAvailable(wifi));
    add(usb, isAvailable(usb) && usbPreferred_);
    return list;
}

Awaitable<void> LinkManager::setAvailable(VLLinkKind kind, bool up) {
    auto self = shared_from_this();
    return onActor([self, kind, up]() -> Awaitable<void> {
        const bool old = self->isAvailable(kind);
        self->available_[kind] = up;
        // Only a real change moves the timestamps; a repeated report of "up" would otherwise
        // restart the stable period. The time of going down is kept when USB returns, because
        // desired() needs both to measure the gap.
        if (kind == usb && old != up) {
            if (up) {
                self->usbUpAt_ = self->now();
            } else {
                self->usbDownAt_ = self->now();
                self->usbUpAt_.reset();
            }
        }
        self->poke();
        co_return;
    });
}

Awaitable<void> LinkManager::setBulkPrefersWifi(bool value) {
    auto self = shared_from_this();
    return onActor([self, value]() -> Awaitable<void> {
        self->bulkPrefersWifi_ = value;
        self->poke();
        co_return;
    });
}

Awaitable<void> LinkManager::setUSBPreferred(bool value) {
    auto self = shared_from_this();
    return onActor([self, value]() -> Awaitable<void> {
        self->usbPreferred_ = value;
        self->poke();
        co_return;
    });
}

void LinkManager::publishHost(const ByteStream& link, VLLinkKind kind) {
    if (kind != wifi) return;
    // A link that reports no host leaves the last published one in place.
    if (auto host = link.remoteHost()) host_.publish(std::move(host));
}

Awaitable<std::shared_ptr<ResumableStream>> LinkManager::openStream(bool control) {
    auto self = shared_from_this();
    return onActor([self, control]() -> Awaitable<std::shared_ptr<ResumableStream>> {
        // One id serves all the tries of this call, whichever link ends up carrying the stream.
        const auto id = self->random_->bytes(16);
        const auto list = self->candidates(!control);
        if (list.empty()) throw LinkError::noLink();
        std::exception_ptr last;
        for (const auto kind : list) {
            std::shared_ptr<ByteStream> link;
            try {
                link = co_await self->dialer_->dial(kind);
            } catch (const LinkError& error) {
                // An old phone stays old on the other link too, so this ends the call instead of
                // moving on to the next candidate.
                if (error.kind() == LinkError::Kind::legacyPhone) throw;
                last = std::current_exception();
                continue;
            } catch (...) {
                if (isCancellation(std::current_exception())) throw;
                last = std::current_exception();
                continue;
            }
            LinkHandshake::Result result;
            try {
                result = co_await LinkHandshake::open(link, id, 0, true, kind, *self->sleeper_);
            } catch (...) {
                // The link is of no further use; it is closed rather than left to its holder.
                link->close();
                if (isCancellation(std::current_exception())) throw;
                last = std::current_exception();
                continue;
            }
            if (auto* rejected = std::get_if<LinkHandshake::Rejected>(&result)) {
                link->close();
                if (rejected->code == v1::INVALID_ARGUMENT) throw LinkError::legacyPhone();
                last = std::make_exception_ptr(LinkError::rejected(rejected->code));
                continue;
            }
            auto& accepted = std::get<LinkHandshake::Accepted>(result);
            // Published only now: a host whose handshake failed may not be the paired phone's.
            self->publishHost(*link, kind);
            auto stream = ResumableStream::create(self->strand().get_inner_executor(), id, LinkRole::mac,
                                                  link->peerFingerprint(), streamConfig(), self->clock_,
                                                  self->sleeper_, self->log_);
            // Zero matches the received count sent in the handshake above: a new stream has
            // nothing to resume.
            co_await stream->attach(accepted.path, kind, true, 0);
            self->adopt(stream, control);
            co_return stream;
        }
        // Never null here: the list was not empty, and each way to the next candidate stores its
        // failure first.
        std::rethrow_exception(last);
    });
}

// Puts the stream under the care of the loop and watches its path changes. A later control stream
// replaces the earlier one in control_, after which the watcher of the earlier one no longer
// publishes the active link.
void LinkManager::adopt(const std::shared_ptr<ResumableStream>& stream, bool control) {
    streams_.push_back(stream);
    if (control) {
        control_ = stream;
    } else {
        bulkStreams_.insert(stream.get());
    }
    std::weak_ptr<LinkManager> weak = weak_from_this();
    auto updates = std::make_shared<AsyncStream<StreamPaths>>(stream->pathUpdates());
    // Used only for comparison and never dereferenced, so the watcher does not keep the stream
    // alive.
    const ResumableStream* key = stream.get();
    watchers_.push_back(Task::spawnOn(strand(), [weak, updates, key]() -> Awaitable<void> {
        while (auto state = co_await updates->next()) {
            // The strong reference lasts for one update only; held across the wait, it would keep
            // the manager alive for as long as the stream reports.
            auto self = weak.lock();
            if (!self) co_return;
            if (self->control_.get() == key && self->link_.value() != state->active)
                self->link_.publish(state->active);
            self->poke();
        }
    }));
    if (!loop_.valid()) {
        auto pokes = pokes_;
        loop_ = Task::spawnOn(strand(), [weak, pokes]() -> Awaitable<void> {
            std::uint64_t seen = 0;
            for (;;) {
                co_await pokes->wait(seen);
                if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
                // Read before the pass, not after it: a poke fired while reconcile is suspended
                // then still counts as unseen, and the next wait returns for it.
                seen = pokes->generation();
                auto self = weak.lock();
                if (!self || self->closed_) co_return;
                co_await self->reconcile();
            }
        });
    }
    poke();
}

// Switches to a path that is already open if it can; if there is none, or the switch fails, it
// dials a new one and makes that active.
Awaitable<bool> LinkManager::bringUp(const std::shared_ptr<ResumableStream>& stream, VLLinkKind kind,
                                     bool open) {
    if (open) {
        const bool switched = co_await stream->activate(kind);
        if (switched) co_return true;
    }
    co_return co_await openPath(stream, kind, true);
}

Awaitable<void> LinkManager::reconcile() {
    bool needRetry = false;
    bool standbyFailed = false;
    std::set<const ResumableStream*> dead;
    // A copy, because a stream may be adopted while the pass is suspended, which would invalidate
    // iteration over streams_. It also keeps the raw pointers in the dead set valid.
    const auto snapshot = streams_;
    for (const auto& stream : snapshot) {
        const bool bulk = bulkStreams_.contains(stream.get());
        const auto goal = target(bulk);
        auto paths = stream->paths();
        if (paths.failed) {
            dead.insert(stream.get());
            continue;
        }
        // Without any usable link there is no goal, and the stream keeps the paths it has.
        if (goal && paths.active != goal) {
            const bool switched = co_await bringUp(stream, *goal, paths.open.contains(*goal));
            if (!switched) {
                needRetry = true;
                paths = stream->paths();
                // The goal could not be reached and nothing carries the stream, so one other
                // candidate is tried at once. If USB fails, for example, Wi-Fi takes over now
                // while the retry for USB stays due.
                if (!paths.active) {
                    for (const auto kind : candidates(bulk)) {
                        if (kind == *goal) continue;
                        co_await bringUp(stream, kind, paths.open.contains(kind));
                        break;
                    }
                }
            }
            paths = stream->paths();
        }
        // standbyFailedAt_ is only set after the loop, so a failure for one stream does not stop
        // the others from trying in the same pass.
        const bool standbyBlocked = standbyFailedAt_ && now() - *standbyFailedAt_ < policy_.standbyRetry;
        if (paths.active == usb && isAvailable(wifi) && !paths.open.contains(wifi) && !standbyBlocked) {
            const bool opened = co_await openPath(stream, wifi, false);
            if (!opened) standbyFailed = true;
        }
        // A USB path that is still active is spared, since dropping it would take away the link
        // the stream is running on. It goes once the stream has moved elsewhere.
        if (!(isAvailable(usb) && usbPreferred_) && paths.open.contains(usb) && paths.active != usb)
            co_await stream->dropPath(usb);
    }
    if (!dead.empty()) {
        std::vector<std::shared_ptr<ResumableStream>> kept;
        // Goes over streams_ and not the snapshot, so that streams adopted during the pass are
        // kept.
        for (auto& stream : streams_) {
            if (dead.contains(stream.get())) {
                // Failed already; closing makes sure nothing of it is left behind.
                stream->close();
                bulkStreams_.erase(stream.get());
            } else {
                kept.push_back(stream);
            }
        }
        streams_ = std::move(kept);
    }
    if (standbyFailed) standbyFailedAt_ = now();
    schedule(needRetry, standbyFailed);
}

// Failed passes in a row wait 250 ms, 500 ms, 1 s, 2 s and then 2 s each time with the default
// policy. A pass that needs no retry starts the series over.
void LinkManager::schedule(bool needRetry, bool standbyFailed) {
    if (needRetry) {
        timer("retry", retryDelay_);
        retryDelay_ = std::min(retryDelay_ * 2, policy_.retryMax);
    } else {
        retryDelay_ = policy_.retryMin;
    }
    if (standbyFailed) timer("standby", policy_.standbyRetry);
    // The same flapping test as in desired(). No event marks the end of the stable period, so a
    // timer must bring the pass that moves streams back to USB. Up at 11 s and now 11.4 s gives
    // 600 ms; the clock is read again here, so the lower bound covers a period that ran out in
    // between.
    if (isAvailable(usb) && usbPreferred_ && usbUpAt_ && usbDownAt_ &&
        *usbUpAt_ - *usbDownAt_ < policy_.flapWindow && now() - *usbUpAt_ < policy_.flapStable) {
        timer("flap", std::max<Nanoseconds>(*usbUpAt_ + policy_.flapStable - now(), 1ms));
    }
}

// Timers are kept by name, so a new one replaces the pending one of the same name instead of
// adding to it.
void LinkManager::timer(const std::string& name, Nanoseconds after) {
    std::weak_ptr<LinkManager> weak = weak_from_this();
    timers_[name] = sleeper_->startTimer(after, strand(), [weak] {
        if (auto self = weak.lock()) self->poke();
    });
}

Awaitable<bool> LinkManager::openPath(std::shared_ptr<ResumableStream> stream, VLLinkKind kind,
                                      bool activate) {
    std::shared_ptr<ByteStream> link;
    try {
        link = co_await dialer_->dial(kind);
    } catch (...) {
        absorbFailure(log_, "link.dial_failed", LogField::id("link", static_cast<int>(kind)));
        co_return false;
    }
    // Asked for after the dial, so that what arrived over another path in the meantime is included
    // in the handshake.
    const auto received = co_await stream->received();
    LinkHandshake::Result result;
    try {
        result = co_await LinkHandshake::open(link, stream->id(), received, activate, kind, *sleeper_);
    } catch (...) {
        link->close();
        absorbFailure(log_, "link.handshake_failed", LogField::id("link", static_cast<int>(kind)));
        co_return false;
    }
    if (auto* rejected = std::get_if<LinkHandshake::Rejected>(&result)) {
        link->close();
        log_.info("link.rejected", LogField::id("link", static_cast<int>(kind)),
                  LogField::id("code", static_cast<int>(rejected->code)));
        // The phone no longer knows this stream, so trying again on any link would be pointless.
        if (rejected->code == v1::NOT_FOUND) stream->close();
        co_return false;
    }
    auto& accepted = std::get<LinkHandshake::Accepted>(result);
    publishHost(*link, kind);
    co_await stream->attach(accepted.path, kind, activate, accepted.peerReceived);
    co_return true;
}

Awaitable<void> LinkManager::close() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        // Set before the first suspension, so a loop that wakes during the close does not begin
        // another pass.
        self->closed_ = true;
        self->timers_.clear();
        auto loop = std::move(self->loop_);
        auto watchers = std::move(self->watchers_);
        // All tasks are cancelled before the first join, so they wind down together. Joining the
        // loop also waits for a pass that is still running.
        loop.cancel();
        for (auto& watcher : watchers)
            watcher.cancel();
        co_await loop.join();
        for (auto& watcher : watchers)
            co_await watcher.join();
    });
}

} // namespace velmora
