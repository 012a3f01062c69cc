/*
 * Keeps a broadcaster informed of a phone's system status by polling the current session in a
 * separate task. Session changes, watching and stopping all run on the actor and first end the
 * running poll, then decide through follow or sessionEnded what to publish. The poll task shares
 * only the session, the sleeper and the broadcaster with the feature, and each round turns a
 * fetched or absent reading into the next availability using the one published before it.
 */
#include "FeatureSystemStatus/SystemStatusMacFeature.h"

#include "VelmoraProtocol/SessionMessages.h"
#include "VelmoraProtocol/SessionVocabulary.h"
#include "VelmoraTransport/RPCSession.h"

namespace velmora {

namespace {

/// The reading a live or stale availability carries.
const VLSystemStatus* readingOf(const SystemStatusAvailability& availability) {
    // The pointer leads into the argument and is valid only as long as that object lives. Loading
    // and unsupported give null.
    if (const auto* live = std::get_if<SystemStatusAvailability::Live>(&availability.value))
        return &live->status;
    if (const auto* stale = std::get_if<SystemStatusAvailability::Stale>(&availability.value))
        return &stale->status;
    return nullptr;
}

/// The availability after one poll, given the one published before it.
SystemStatusAvailability afterPoll(const std::optional<VLSystemStatus>& fetched,
                                   const SystemStatusAvailability& current) {
    // A failed poll turns a live reading stale and leaves a stale one stale; with no reading to
    // fall back on it gives loading. The next success makes it live again.
    if (fetched) return SystemStatusAvailability::live(*fetched);
    if (const auto* status = readingOf(current)) return SystemStatusAvailability::stale(*status);
    return SystemStatusAvailability::loading();
}

// The pointers are taken by value so that the coroutine's frame owns them for the whole poll. It
// holds no reference to the feature, which owns the task, so the two form no cycle.
Awaitable<void> pollSession(std::shared_ptr<PhoneSession> session, std::shared_ptr<Sleeper> sleeper,
                            std::shared_ptr<Broadcaster<SystemStatusAvailability>> out) {
    // The interval serves as time-out and as pause: while requests go unanswered, a round lasts
    // about 5 s of waiting plus 5 s of sleep.
    auto fetch = [session]() {
        return SystemStatusMacFeature::fetch(session, SystemStatusMacFeature::interval);
    };
    auto publish = [out](std::optional<VLSystemStatus> status) -> Awaitable<void> {
        out->publish(afterPoll(status, out->value()));
        co_return;
    };
    co_await SystemStatusMacFeature::poll(*sleeper, SystemStatusMacFeature::interval, std::move(fetch),
                                          std::move(publish));
}

} // namespace

bool SystemStatusMacFeature::supported(const PhoneSession& session) {
    return hasCapability(session.ack(), Capabilities::status) &&
           helloAckServes(session.ack().serves(), PeerServices::status);
}

Awaitable<std::optional<VLSystemStatus>> SystemStatusMacFeature::fetch(std::shared_ptr<PhoneSession> session,
                                                                       Nanoseconds timeout) {
    // A null session is allowed and gives no reading; the order of the tests keeps it from being
    // dereferenced.
    if (!session || !supported(*session)) co_return std::nullopt;
    try {
        const auto answer = co_await session->rpc()->request(makeSystemStatusRequestEnvelope(), timeout);
        co_return systemStatusFromAnswer(answer);
    } catch (const boost::system::system_error& error) {
        // Cancellation is passed on so that poll can tell its own end from a failed request. This
        // handler has to come before the one for std::exception, from which system_error derives.
        if (isCancellation(error)) throw;
    } catch (const std::exception&) {
        // A time-out, an error reply or a closed session: no reading.
    }
    co_return std::nullopt;
}

Awaitable<void> SystemStatusMacFeature::poll(Sleeper& clock, Nanoseconds pause, Fetch fetch,
                                             Publish publish) {
    try {
        for (;;) {
            // Read explicitly, since a fetch or publish that returns normally does not show that a
            // cancellation came in meanwhile.
            if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
            auto status = co_await fetch();
            // Without this second check, a reading from a session being replaced would still go
            // out while endPoll waits for the task.
            if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
            co_await publish(std::move(status));
            co_await clock.sleep(pause);
        }
    } catch (const boost::system::system_error& error) {
        // A cancellation that arrives as an exception ends the loop as quietly as the checks
        // above; other errors leave through the task.
        if (!isCancellation(error)) throw;
    }
}

void SystemStatusMacFeature::sessionEnded(Broadcaster<SystemStatusAvailability>& out) {
    // `value()` gives a copy: kept while the reading in it is used.
    const auto current = out.value();
    if (const auto* status = readingOf(current)) out.publish(SystemStatusAvailability::stale(*status));
}

std::shared_ptr<SystemStatusMacFeature> SystemStatusMacFeature::create(const Executor& executor,
                                                                       Dependencies dependencies) {
    // The actor operations call shared_from_this, so an instance has to be owned by a shared_ptr.
    return std::make_shared<SystemStatusMacFeature>(executor, std::move(dependencies));
}

SystemStatusMacFeature::SystemStatusMacFeature(const Executor& executor, Dependencies dependencies)
    : Actor(executor), executor_(executor), sleeper_(std::move(dependencies.sleeper)),
      out_(std::move(dependencies.out)), log_(std::move(dependencies.log)), watching_(dependencies.watching) {
}

SystemStatusMacFeature::~SystemStatusMacFeature() = default;

void SystemStatusMacFeature::registerOn(MacRouter&) {}

Awaitable<void> SystemStatusMacFeature::sessionStarted(std::shared_ptr<PhoneSession> session) {
    auto self = shared_from_this();
    return onActor([self, session = std::move(session)]() -> Awaitable<void> {
        // The old poll is fully over before the new session is followed, so none of its results
        // can land after the new session's first publication.
        co_await self->endPoll();
        // Stored even when nobody watches, so that a later watch(true) has a session to poll.
        self->session_ = session;
        if (self->watching_ && !self->stopped_) self->follow(session);
    });
}

Awaitable<void> SystemStatusMacFeature::watch(bool on) {
    auto self = shared_from_this();
    return onActor([self, on]() -> Awaitable<void> {
        co_await self->endPoll();
        // Read after the await, so that a stop that ran during the join is seen.
        if (self->stopped_) co_return;
        self->watching_ = on;
        // Switching on while already on starts afresh and publishes loading again. Switching off
        // leaves the last publication standing, even a live one.
        if (on) self->follow(self->session_);
    });
}

Awaitable<void> SystemStatusMacFeature::stop() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        // Joined before the reading is marked stale; otherwise a late poll result could turn it
        // live again.
        co_await self->endPoll();
        // The session goes with the connection: what was live is now the last known status.
        if (self->watching_ && !self->stopped_) sessionEnded(*self->out_);
        // Set after the test above, which lets the first stop publish and keeps a repeated one
        // silent.
        self->stopped_ = true;
        self->session_.reset();
    });
}

Awaitable<void> SystemStatusMacFeature::close() {
    return stop();
}

// Callers await endPoll first, so no poll is running when a new one is put into poll_.
void SystemStatusMacFeature::follow(const std::shared_ptr<PhoneSession>& session) {
    if (!session) {
        sessionEnded(*out_);
        return;
    }
    if (!supported(*session)) {
        out_->publish(SystemStatusAvailability::unsupported());
        return;
    }
    // Clears the previous session's reading, so a first poll that fails stays at loading instead
    // of showing that reading as stale. Published before the spawn to precede the poll's own
    // results.
    out_->publish(SystemStatusAvailability::loading());
    poll_.emplace(Task::spawn(executor_, pollSession(session, sleeper_, out_)));
}

Awaitable<void> SystemStatusMacFeature::endPoll() {
    if (!poll_) co_return;
    // Taken out of poll_ before the await, so that another endPoll running during the join does
    // not join the same task twice.
    auto ending = std::move(*poll_);
    poll_.reset();
    // By default Asio makes an await throw once the coroutine has been cancelled. Turned off here,
    // so that a cancelled caller still gets as far as ending the poll.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await ending.cancelAndJoin();
}

} // namespace velmora
