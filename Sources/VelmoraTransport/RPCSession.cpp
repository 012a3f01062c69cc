#include "VelmoraTransport/RPCSession.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraProtocol/ControlFraming.h"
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

// The one log line of a ping or pong that could not be written; the loops go on.
void logUnsent(const RedactingLogger& log, std::string_view event) {
    try {
        throw;
    } catch (const TransportError& error) {
        log.info(event, LogField::state("error", error.code()));
    } catch (const FrameTooLarge& error) {
        log.info(event, LogField::size("bytes", error.length));
    } catch (...) {
        absorbFailure(log, event);
    }
}

// Requests wait for room; the other policies would lose or refuse what the phone sent.
ChannelLimits waitingWhenFull(ChannelLimits limits) {
    limits.whenFull = WhenFull::wait;
    return limits;
}

} // namespace

Awaitable<std::optional<VLEnvelope>> RPCRequests::next() {
    while (auto payload = co_await raw_->next()) {
        // The session decoded it once before queueing it, so this does not fail; should it, the
        // request is left out rather than the stream ended.
        auto decoded = decodeEnvelope(*payload);
        if (decoded) co_return std::move(*decoded);
        log_.warn("rpc.request_undecodable", LogField::size("bytes", payload->size()));
    }
    co_return std::nullopt;
}

std::shared_ptr<RPCSession> RPCSession::create(const Executor& executor,
                                               std::shared_ptr<EnvelopeConnection> connection,
                                               Sleeper& sleeper, std::optional<Liveness> liveness,
                                               Limits limits, RedactingLogger log) {
    auto session =
        std::make_shared<RPCSession>(executor, std::move(connection), sleeper, limits, std::move(log));
    asio::dispatch(session->strand(), [session, liveness] { session->start(liveness); });
    return session;
}

RPCSession::RPCSession(const Executor& executor, std::shared_ptr<EnvelopeConnection> connection,
                       Sleeper& sleeper, Limits limits, RedactingLogger log)
    : Actor(executor), connection_(std::move(connection)), sleeper_(sleeper), log_(std::move(log)),
      requests_(std::make_shared<Requests>(waitingWhenFull(limits.requests), log_)) {
    // Before the connection's reader task starts, as a rule: the read loop then reads the stream
    // itself. A reader that started first goes on queueing, and the read loop takes from its queue.
    connection_->readInReceiver();
}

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
    for (;;) {
        // Read in this task when the session took the reading over: no hand-off between the stream
        // and the matching of replies.
        auto received = co_await connection_->receive();
        if (!received) break;
        sawInbound_ = true;
        auto decoded = received->decode();
        if (!decoded) {
            // Its wire format held, its contents did not (text that is no UTF-8): the peer broke the
            // format, as with bytes that are no envelope.
            log_.info("envelope.undecodable", LogField::size("bytes", received->payload.size()));
            closeOnActor(CloseReason::protocolError);
            co_return;
        }
        auto* const envelope = &*decoded;
        if (envelope->has_ping()) {
            VLEnvelope pong;
            pong.set_reply_to(envelope->id());
            pong.mutable_pong()->set_t_us(envelope->ping().t_us());
            try {
                co_await send0(std::move(pong));
            } catch (...) {
                // The next read tells whether the connection is still there.
                logUnsent(log_, "rpc.pong_not_sent");
            }
            continue;
        }
        if (envelope->reply_to() == 0) {
            // A pong that answers nothing is only a sign of life.
            if (envelope->has_pong()) continue;
            // Waits while the consumer is behind: the phone is held back, never cut off. It waits as
            // its bytes; the decoded envelope goes first, and the consumer decodes it again when it
            // takes it.
            VLEnvelope().Swap(&*decoded);
            heldBack_ = true;
            const bool delivered = co_await requests_->push(std::move(received->payload));
            heldBack_ = false;
            if (!delivered || !isOpen()) co_return;
            continue;
        }
        // A reply, error replies included; one that matches no waiting request is dropped. The id is
        // read before the envelope is moved away.
        const auto answers = envelope->reply_to();
        pending_->resolve(answers, std::move(*envelope));
    }
    // Bytes that break the format are the peer's fault, not an ordinary end of the stream: a caller
    // that reads meaning into the peer closing (the Hello's revocation) must be able to tell.
    closeOnActor(connection_->peerBrokeFormat() ? CloseReason::protocolError : CloseReason::peerClosed);
}

Awaitable<void> RPCSession::livenessLoop(Liveness liveness) {
    if (!isOpen()) co_return;
    std::int64_t missed = 0;
    for (;;) {
        co_await sleeper_.sleep(liveness.interval);
        // A read loop held back by a slow consumer has heard from the phone.
        if (sawInbound_ || heldBack_) {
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
            logUnsent(log_, "rpc.ping_not_sent");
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
    // Runs in the caller's task: the request registers itself in the table of waiting requests, which
    // the read loop shares, and writes itself; no hop onto the strand and no task of its own.
    if (auto reason = closeReason()) throw SessionClosed(reason);
    const auto self = shared_from_this(); // the session outlives the request
    const auto id = ids_.next();
    envelope.set_id(id);

    // Registered before anything is sent, so a reply can never arrive unexpected.
    Promise<VLEnvelope> reply;
    if (!pending_->add(id, reply)) throw SessionClosed(closeReason());
    // The time-out is a deadline called off when the request has its outcome: nothing is thrown on
    // the way.
    const auto deadline = sleeper_.startTimer(timeout, timeouts_, [pending = pending_, id] {
        pending->fail(id, std::make_exception_ptr(TransportError::timedOut()));
    });

    std::exception_ptr unsent;
    try {
        co_await connection_->send(std::move(envelope));
    } catch (const boost::system::system_error& error) {
        if (isCancellation(error)) {
            // A cancelled caller withdraws the request; a late reply is then dropped.
            pending_->withdraw(id, reply);
            throw;
        }
        unsent = std::current_exception();
    } catch (...) {
        // The request's own failure: its caller hears it.
        unsent = std::current_exception();
    }
    if (unsent) pending_->fail(id, unsent);

    std::optional<VLEnvelope> answer;
    try {
        answer.emplace(co_await reply.take());
    } catch (const boost::system::system_error& error) {
        if (isCancellation(error)) pending_->withdraw(id, reply);
        throw;
    }
    if (answer->has_error()) throw RPCError::from(answer->error());
    co_return std::move(*answer);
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
    // Every close is told once, whoever decided it: a session the phone broke (a frame too large or
    // cut short, bytes that are no envelope) or let fall silent otherwise ends without a trace, since
    // its requests fail with a reason that their callers often only pass on.
    if (reason == CloseReason::protocolError || reason == CloseReason::livenessTimeout) {
        log_.warn("rpc.closed", LogField::state("reason", reason));
    } else {
        log_.info("rpc.closed", LogField::state("reason", reason));
    }
    // The waiting requests learn the reason before the connection goes: a request whose write the
    // closing connection fails would otherwise end with that transport error instead.
    pending_->close(reason);
    connection_->close();
    requests_->finish();
    for (auto& task : tasks_)
        task.cancel();
    closed_.resolve(reason);
}

std::optional<CloseReason> RPCSession::closeReason() const {
    const int raw = closeReason_.load();
    if (raw < 0) return std::nullopt;
    return static_cast<CloseReason>(raw);
}

Awaitable<CloseReason> RPCSession::closed() {
    // The caller asked for the close reason, whatever else happens: the wait ignores the caller's
    // cancellation, and awaiting it does not throw in a task that is cancelled already.
    auto closed = closed_;
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto reason = co_await shielded(closed.value());
    co_await asio::this_coro::throw_if_cancelled(throwing);
    co_return reason;
}

} // namespace velmora
