/*
 * Serves one phone session from its first request to its close and reports why it ended. The run
 * wraps a loop that takes requests one at a time: it handles goodbye, unpairing and clock sync
 * itself and hands the other kinds, apart from switch requests, to the router. Bulk transfers get
 * a stream of their own, tied to this session by an attach message sent first. Unpairing from this
 * side closes the connection with the local reason, which the loop reports once its requests run
 * out.
 */
#include "VelmoraSession/PhoneSession.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraProtocol/SessionMessages.h"
#include "VelmoraTransport/TransportError.h"

namespace velmora {

std::string_view rawValue(SessionEnd end) {
    switch (end) {
    case SessionEnd::dropped:
        return "dropped";
    case SessionEnd::unpairedByPhone:
        return "unpairedByPhone";
    case SessionEnd::switchedAway:
        return "switchedAway";
    case SessionEnd::local:
        return "local";
    }
    return "";
}

// Without a clock in the parts the system clock is used, so clock_ can be called without a null
// test.
PhoneSession::PhoneSession(Parts parts)
    : executor_(std::move(parts.executor)), rpc_(std::move(parts.rpc)), ack_(std::move(parts.ack)),
      macNonce_(std::move(parts.macNonce)), target_(std::move(parts.target)), route_(parts.route),
      router_(std::move(parts.router)), dialer_(std::move(parts.dialer)),
      phoneFingerprint_(std::move(parts.phoneFingerprint)), firstHost_(std::move(parts.phoneHost)),
      clock_(parts.clock ? std::move(parts.clock) : std::make_shared<const SystemClock>()),
      links_(std::move(parts.links)), usbMux_(std::move(parts.usbMux)), log_(std::move(parts.log)),
      realtimeCounter_(std::make_unique<RealtimeCounter>()) {}

// The link is looked at on each call, so the answer can change while the session lives; null means
// that USB is not the active link or that a part needed for it is absent.
std::shared_ptr<DatagramMux> PhoneSession::realtimeUSB() const {
    if (!links_ || !usbMux_ || links_->activeLink() != v1::USB) return nullptr;
    return usbMux_();
}

// Derived afresh on each call from the acknowledgement's secret and both sides' nonces, so the
// same session yields the same inputs every time.
RealtimeKeys PhoneSession::realtimeKeys() const {
    return RealtimeKeys::derive(asBytes(ack_.rt_secret()), macNonce_, asBytes(ack_.session_nonce()));
}

Awaitable<SessionEnd> PhoneSession::run() {
    // The session must end closed whatever happens to the caller, so clean-up below may await.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    // The setting belongs to the whole chain of awaiting coroutines, not to this one alone, so the
    // earlier value is kept and put back before returning.
    co_await asio::this_coro::throw_if_cancelled(false);
    std::optional<SessionEnd> end;
    try {
        // With throwing switched off, cancellation arrives as an error from the operation being
        // awaited. It leaves `end` empty, which is what starts the local close below.
        end = co_await serve();
    } catch (const boost::system::system_error& error) {
        // Only cancellation ends serving early; the session is closed below.
        if (!isCancellation(error)) throw;
    }
    if (!end) {
        // Shielded because the cancellation that led here would otherwise cut the close short too.
        co_await shielded(rpc_->close(CloseReason::local));
        end = SessionEnd::local;
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
    co_return *end;
}

Awaitable<SessionEnd> PhoneSession::serve() {
    auto self = shared_from_this();
    for (;;) {
        auto next = co_await rpc_->requests().next();
        if (!next) break;
        VLEnvelope& envelope = *next;
        switch (envelope.body_case()) {
        case VLEnvelope::kBye: {
            // A goodbye has two meanings, a switch to another computer or a plain end, and only
            // the message tells them apart; the close reason is the same for both.
            const bool switched = byeMeansSwitchedAway(envelope.bye());
            co_await rpc_->close(CloseReason::peerClosed);
            co_return switched ? SessionEnd::switchedAway : SessionEnd::dropped;
        }
        case VLEnvelope::kUnpair:
            co_await rpc_->close(CloseReason::peerClosed);
            co_return SessionEnd::unpairedByPhone;
        case VLEnvelope::kClockSyncRequest: {
            const auto t1 = clock_->monotonicMicros();
            // Both readings are taken before the reply is built, so the time spent building and
            // sending it lies outside them.
            const auto t2 = clock_->monotonicMicros();
            VLEnvelope reply;
            *reply.mutable_clock_sync_reply() = makeClockSyncReply(envelope.clock_sync_request(), t1, t2);
            try {
                co_await rpc_->reply(envelope, std::move(reply));
            } catch (const TransportError& error) {
                // A reply that cannot be sent is dropped; the session goes on.
                log_.info("session.clock_sync_not_sent", LogField::state("error", error.code()));
            } catch (...) {
                absorbFailure(log_, "session.clock_sync_not_sent");
            }
            break;
        }
        case VLEnvelope::kSwitchRequest:
            // Consumed without an answer and without reaching the router; the session goes on.
            break;
        default:
            // The next request is not taken until dispatch returns. The envelope is moved away
            // here and must not be read afterwards.
            co_await router_->dispatch(std::move(envelope), self);
            break;
        }
    }
    // The requests ran out with no goodbye or unpair message. A close made on this side counts as
    // local, anything else as a dropped connection.
    co_return rpc_->closeReason() == CloseReason::local ? SessionEnd::local : SessionEnd::dropped;
}

// With links present they supply the stream. Otherwise the phone is dialled directly at the bulk
// port it offered, and the fingerprint must be known so that the connection can be pinned to that
// phone.
Awaitable<std::shared_ptr<BulkChannel>> PhoneSession::openBulk(VLBulkAttach::Purpose purpose) {
    std::shared_ptr<ByteStream> stream;
    if (links_) {
        stream = co_await links_->openStream(false);
    } else {
        const auto port = offeredPort(ack_.bulk_port());
        std::optional<std::string> host = firstHost_;
        // The host given at construction wins; the target's address is the fallback, which a
        // target without an address cannot provide.
        if (!host && target_.address()) host = target_.address()->host;
        if (!dialer_ || !phoneFingerprint_ || !port || !host) throw BulkError::unavailable();

        // Named before the co_await: GCC 12 mishandles braced temporaries inside a co_await expression.
        auto target = DialTarget::hostPort(HostPort{*host, *port});
        auto trust = PeerTrust::pinned(*phoneFingerprint_);
        stream = co_await dialer_->dial(std::move(target), std::move(trust));
    }
    std::exception_ptr error;
    try {
        // The attach message has to be the first thing on the stream: its session token and nonce
        // are what link the new connection to this session.
        auto frame =
            ControlFraming::frame(encodeEnvelope(makeBulkAttachEnvelope(sessionToken(), purpose, macNonce_)));
        if (!frame) throw frame.error();
        co_await stream->write(std::move(*frame));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Until the channel takes over, the stream belongs to this method, so a failed attach
        // closes it and passes the original error to the caller.
        stream->close();
        std::rethrow_exception(error);
    }
    co_return BulkChannel::make(executor_, std::move(stream), bulkBufferCap, 0, log_.child("bulk"),
                                BulkChannel::Hashing::ownThread, earlyBudget_);
}

// Sends the notice first and closes second, since a closed connection could not carry it. Both
// steps are shielded and throwing is off, so a cancelled caller still gets the message attempted
// and the session closed.
Awaitable<void> PhoneSession::sendUnpair() {
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    VLEnvelope unpair;
    unpair.mutable_unpair();
    try {
        co_await shielded(rpc_->send(std::move(unpair)));
    } catch (const TransportError& error) {
        // The phone may be gone already; forgetting it goes on.
        log_.info("session.unpair_not_sent", LogField::state("error", error.code()));
    } catch (...) {
        absorbFailure(log_, "session.unpair_not_sent");
    }
    co_await shielded(rpc_->close(CloseReason::local));
    co_await asio::this_coro::throw_if_cancelled(throwing);
}

} // namespace velmora
