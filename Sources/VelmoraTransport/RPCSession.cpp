#include "VelmoraTransport/RPCSession.h"

#include "VelmoraTransport/TransportError.h"

#include <algorithm>
#include <chrono>

namespace velmora {

namespace {

// The ping's timestamp is the system's wall clock in microseconds since 1970, as the peer expects;
// only the liveness interval runs on the injected clock.
std::uint64_t wallMicros() {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(now.count(), 0));
}

} // namespace

std::shared_ptr<RPCSession> RPCSession::create(const Executor& executor,
                                               std::shared_ptr<EnvelopeConnection> connection, Sleeper& clock,
                                               std::optional<Liveness> liveness, Limits limits) {
    auto session = std::make_shared<RPCSession>(executor, std::move(connection), clock, limits);
    asio::dispatch(session->strand(), [session, liveness] { session->start(liveness); });
    return session;
}

RPCSession::RPCSession(const Executor& executor, std::shared_ptr<EnvelopeConnection> connection,
                       Sleeper& clock, Limits limits)
    : Actor(executor), connection_(std::move(connection)), clock_(clock),
      requests_(Requests::make(limits.requests)), writes_(executor) {}

RPCSession::~RPCSession() {
    for (auto& task : tasks_)
        task.cancel();
}

void RPCSession::start(std::optional<Liveness> liveness) {
    auto self = shared_from_this();
    tasks_.push_back(Task::spawnOn(strand(), [self]() { return self->readLoop(); }));
    if (liveness)
        tasks_.push_back(Task::spawnOn(strand(), [self, l = *liveness]() { return self->livenessLoop(l); }));
}

// Inbound.

Awaitable<void> RPCSession::readLoop() {
    auto& incoming = connection_->incoming();
    for (;;) {
        auto envelope = co_await incoming.next();
        if (!envelope) break;
        sawInbound_ = true;
        if (envelope->has_ping()) {
            VLEnvelope pong;
            pong.set_reply_to(envelope->id());
            pong.mutable_pong()->set_t_us(envelope->ping().t_us());
            try {
                co_await send0(std::move(pong));
            } catch (...) {
                // A pong that cannot be written changes nothing; the next read tells whether the
                // connection is still there.
            }
            continue;
        }
        if (envelope->reply_to() == 0) {
            // A pong that answers nothing is only a sign of life.
            if (envelope->has_pong()) continue;
            deliverInbound(std::move(*envelope));
            if (!isOpen()) co_return;
            continue;
        }
        // A reply, error replies included; one that matches no waiting request is dropped.
        auto waiting = pending_.find(envelope->reply_to());
        if (waiting == pending_.end()) continue;
        auto resumer = waiting->second;
        pending_.erase(waiting);
        resumer.resume(std::move(*envelope));
    }
    closeOnActor(CloseReason::peerClosed);
}

void RPCSession::deliverInbound(VLEnvelope envelope) {
    const auto size = envelope.ByteSizeLong();
    if (requests_->offer(std::move(envelope), size) == Requests::Offer::full)
        closeOnActor(CloseReason::protocolError);
}

Awaitable<void> RPCSession::livenessLoop(Liveness liveness) {
    if (!isOpen()) co_return;
    std::int64_t missed = 0;
    for (;;) {
        co_await clock_.sleep(liveness.interval);
        if (sawInbound_) {
            sawInbound_ = false;
            if (!isOpen()) co_return;
            missed = 0;
            continue;
        }
        if (missed >= liveness.maxMissed) {
            closeOnActor(CloseReason::livenessTimeout);
            co_return;
        }
        VLEnvelope ping;
        ping.mutable_ping()->set_t_us(wallMicros());
        try {
            co_await send0(std::move(ping));
        } catch (...) {
            // An unwritable ping counts as unanswered; the checks go on.
        }
        if (!isOpen()) co_return;
        ++missed;
    }
}

// Outbound.

Awaitable<std::uint64_t> RPCSession::send0(VLEnvelope envelope) {
    const auto id = ids_.next();
    envelope.set_id(id);
    co_await connection_->send(std::move(envelope));
    co_return id;
}

Awaitable<VLEnvelope> RPCSession::request(VLEnvelope envelope, Nanoseconds timeout) {
    auto self = shared_from_this();
    return onActor([self, envelope = std::move(envelope), timeout]() mutable {
        return self->requestOnActor(std::move(envelope), timeout);
    });
}

Awaitable<VLEnvelope> RPCSession::requestOnActor(VLEnvelope envelope, Nanoseconds timeout) {
    if (auto reason = closeReason()) throw SessionClosed(reason);
    const auto id = ids_.next();
    envelope.set_id(id);
    auto self = shared_from_this();

    Task timer = Task::spawn(strand().get_inner_executor(), [self, id, timeout]() -> Awaitable<void> {
        co_await self->clock_.sleep(timeout);
        asio::dispatch(self->strand(),
                       [self, id] { self->fail(id, std::make_exception_ptr(TransportError::timedOut())); });
    });

    // Registered and sent before the strand is released, so a reply can never arrive unexpected.
    auto setup = [self, id, &envelope](const Resumer<VLEnvelope>& resumer) {
        self->pending_.emplace(id, resumer);
        self->writes_.spawn([self, id, envelope = std::move(envelope)]() -> Awaitable<void> {
            std::exception_ptr error;
            try {
                co_await self->connection_->send(envelope);
            } catch (...) {
                error = std::current_exception();
            }
            if (error) asio::dispatch(self->strand(), [self, id, error] { self->fail(id, error); });
        });
    };
    auto onCancel = [self, id](const Resumer<VLEnvelope>& resumer) {
        asio::dispatch(self->strand(), [self, id, resumer] {
            auto waiting = self->pending_.find(id);
            if (waiting != self->pending_.end() && waiting->second.sameAs(resumer))
                self->pending_.erase(waiting);
            resumer.cancel();
        });
    };

    std::optional<VLEnvelope> reply;
    std::exception_ptr error;
    try {
        reply.emplace(co_await suspend<VLEnvelope>(std::move(setup), std::move(onCancel)));
    } catch (...) {
        error = std::current_exception();
    }
    timer.cancel();
    if (error) std::rethrow_exception(error);
    if (reply->has_error()) throw RPCError::from(reply->error());
    co_return std::move(*reply);
}

void RPCSession::fail(std::uint64_t id, std::exception_ptr error) {
    auto waiting = pending_.find(id);
    if (waiting == pending_.end()) return;
    auto resumer = waiting->second;
    pending_.erase(waiting);
    resumer.fail(std::move(error));
}

Awaitable<void> RPCSession::reply(const VLEnvelope& request, VLEnvelope reply) {
    reply.set_reply_to(request.id());
    return send(std::move(reply));
}

Awaitable<void> RPCSession::replyError(const VLEnvelope& request, VLErrorCode code, std::string detail) {
    VLEnvelope reply;
    auto* error = reply.mutable_error();
    error->set_code(code);
    error->set_detail(std::move(detail));
    return this->reply(request, std::move(reply));
}

Awaitable<void> RPCSession::send(VLEnvelope envelope) {
    // Runs in the caller's task, outside the actor.
    envelope.set_id(ids_.next());
    co_await connection_->send(std::move(envelope));
}

// Closing.

Awaitable<void> RPCSession::close(CloseReason reason) {
    auto self = shared_from_this();
    return onActor([self, reason]() -> Awaitable<void> {
        self->closeOnActor(reason);
        co_return;
    });
}

void RPCSession::closeOnActor(CloseReason reason) {
    if (closeReason_.load() >= 0) return;
    closeReason_.store(static_cast<int>(reason));
    connection_->close();
    requests_->finish();
    auto pending = std::exchange(pending_, {});
    for (auto& [id, resumer] : pending)
        resumer.fail(std::make_exception_ptr(SessionClosed(reason)));
    for (auto& task : tasks_)
        task.cancel();
    std::vector<std::move_only_function<void()>> waiters;
    {
        std::lock_guard lock(closeWaitersMutex_);
        waiters.swap(closeWaiters_);
    }
    for (auto& waiter : waiters)
        waiter();
}

std::optional<CloseReason> RPCSession::closeReason() const {
    const int raw = closeReason_.load();
    if (raw < 0) return std::nullopt;
    return static_cast<CloseReason>(raw);
}

Awaitable<CloseReason> RPCSession::closed() {
    auto self = shared_from_this();
    // The wait deliberately installs no cancellation handler, and awaiting it must not throw in a
    // task that is already cancelled: the caller asked for the close reason, whatever else happens.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto initiate = [self](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto wake = [handler = std::move(handler), executor]() mutable {
            asio::post(executor, std::move(handler));
        };
        {
            std::lock_guard lock(self->closeWaitersMutex_);
            if (self->isOpen()) {
                self->closeWaiters_.emplace_back(std::move(wake));
                return;
            }
        }
        wake();
    };
    asio::use_awaitable_t<Executor> token;
    co_await asio::async_initiate<asio::use_awaitable_t<Executor>, void()>(std::move(initiate), token);
    co_await asio::this_coro::throw_if_cancelled(throwing);
    co_return *closeReason();
}

} // namespace velmora
