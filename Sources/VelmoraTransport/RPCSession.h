#pragma once

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/Channel.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraProtocol/EnvelopeIDs.h"
#include "VelmoraTransport/CloseReason.h"
#include "VelmoraTransport/EnvelopeConnection.h"
#include "VelmoraTransport/PendingReplies.h"
#include "VelmoraTransport/RPCError.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velmora {

/// How an RPC session watches a quiet link: after each `interval` without inbound traffic it pings
/// the peer, and it closes with "livenessTimeout" at the first quiet check after `maxMissed` pings
/// went unanswered.
struct Liveness {
    Nanoseconds interval;
    std::int64_t maxMissed;

    /// What sessions with a phone use: 15 s, 3 missed checks.
    static Liveness phoneSession() { return {std::chrono::seconds(15), 3}; }
};

/// The named time-outs that callers pass to `RPCSession::request`.
struct RPCTimeouts {
    /// Every request unless named otherwise (the Hello and the pairing requests included).
    static constexpr Nanoseconds defaultTimeout = std::chrono::seconds(10);
    static constexpr Nanoseconds files = std::chrono::seconds(30);
    static constexpr Nanoseconds pairing = std::chrono::seconds(120);
};

/// How much an RPC session buffers for its consumers.
struct RPCSessionLimits {
    /// Inbound requests and notices waiting for their consumer, by number and by the bytes of their
    /// payloads (they wait undecoded and are decoded as they are taken). When either is reached the
    /// read loop waits for room (whatever `whenFull` says): the phone is held back by the stream
    /// itself, and nothing it sent is lost or refused. The weight limit admits at least the largest
    /// payload, so one envelope never holds more than the whole limit.
    ChannelLimits requests{.maxValues = 1024, .maxWeight = 16u << 20, .whenFull = WhenFull::wait};
};

static_assert(RPCSessionLimits{}.requests.maxWeight >= ControlFraming::maxFrameBytes,
              "the largest payload must fit into an empty request queue");

/// The peer's requests and notices as an RPC session offers them: they wait as their payloads, at
/// what their bytes weigh, and each is decoded when its consumer takes it, so a consumer that falls
/// behind costs the bytes the peer sent, not the many times more a frame of tiny entries holds
/// decoded. The session checked that each decodes before queueing it. One consumer; `next` ends
/// after the session closes and what it buffered was taken.
class RPCRequests {
public:
    RPCRequests(ChannelLimits limits, RedactingLogger log)
        : raw_(Channel<Bytes>::make(limits)), log_(std::move(log)) {}

    /// The next request or notice, decoded; nothing once the session closed and all were taken.
    Awaitable<std::optional<VLEnvelope>> next();
    /// Requests waiting, and the bytes they hold.
    std::size_t size() const { return raw_->size(); }
    std::size_t weight() const { return raw_->weight(); }
    bool isFinished() const { return raw_->isFinished(); }

    /// The session's side: waits for room, false once finished.
    Awaitable<bool> push(Bytes payload) {
        const auto bytes = payload.size();
        return raw_->push(std::move(payload), bytes);
    }
    void finish() { raw_->finish(); }

private:
    const std::shared_ptr<Channel<Bytes>> raw_;
    const RedactingLogger log_;
};

/// Requests and replies over one envelope connection. Every envelope it sends gets the next id
/// (1, 2, 3, …, shared by requests, replies, pings, pongs and plain sends). A request waits for the
/// envelope whose `reply_to` names it, bounded by its time-out; an error reply becomes `RPCError`.
/// The session answers the peer's pings itself, pings a quiet peer when it runs with a `Liveness`,
/// and offers every other inbound envelope (the peer's requests and notices) on `requests`.
///
/// The session closes itself with "peerClosed" when the peer ends the stream or reading it fails,
/// with "protocolError" when the peer's bytes break the frame format or do not decode as an envelope,
/// and with "livenessTimeout" from the liveness check.
///
/// An actor: its state is touched only on its strand, except the table of requests waiting for
/// their reply (`PendingReplies`, a plain object with its own mutex). A request runs in its caller's
/// task: it registers itself there, writes itself and waits, with a time-out that is called off,
/// never cancelled by an exception, when the reply comes; the read loop matches replies on the
/// strand, so a slow write never holds up the matching of replies. A pong or ping that cannot be
/// written is logged once ("rpc.pong_not_sent", "rpc.ping_not_sent"), and every close once with its
/// reason ("rpc.closed", a warning for "protocolError" and "livenessTimeout"); nothing else is.
///
/// `requests` is bounded (`Limits`). While it is full the read loop waits for its consumer, so a
/// burst of notices larger than the bound slows the phone down instead of ending a healthy session;
/// the liveness check counts a read loop held back this way as traffic. Replies behind the held-back
/// notices are matched once the consumer has made room, so a consumer of `requests` must not wait
/// for a reply itself: the phone session's handlers decide and return promptly and do long work on
/// their own actors.
class RPCSession : public Actor, public std::enable_shared_from_this<RPCSession> {
public:
    using Requests = RPCRequests;
    using Limits = RPCSessionLimits;

    /// Starts the read loop (and the liveness loop when `liveness` is given) on the session's strand
    /// and returns at once. `sleeper` measures request time-outs and the liveness interval; it must
    /// outlive the session (production passes `SystemSleeper::shared()`). The loops keep the session
    /// alive until it closes.
    static std::shared_ptr<RPCSession> create(const Executor& executor,
                                              std::shared_ptr<EnvelopeConnection> connection,
                                              Sleeper& sleeper, std::optional<Liveness> liveness,
                                              Limits limits = {},
                                              RedactingLogger log = RedactingLogger::none());

    /// Sends `envelope` with a fresh id (its `reply_to` and body as given) and returns the reply.
    /// Fails with `SessionClosed` when the session is or becomes closed (nothing sent, no id used when
    /// already closed), `TransportError::timedOut` when no reply came within `timeout`, `RPCError` for
    /// an error reply, or the error of encoding, framing or writing the request. Cancelling the caller
    /// withdraws the request (a late reply is then dropped).
    Awaitable<VLEnvelope> request(VLEnvelope envelope, Nanoseconds timeout);

    /// Sends `reply` as the answer to `request`: `reply_to` is the request's id, `id` a fresh one.
    /// Does not look at whether the session is closed: the closed connection's write error surfaces.
    Awaitable<void> reply(const VLEnvelope& request, VLEnvelope reply);

    /// Sends an error reply (code and detail; message, diagnostic id and holder name empty).
    Awaitable<void> replyError(const VLEnvelope& request, VLErrorCode code, std::string detail);

    /// Sends `envelope` with a fresh id, expecting nothing back.
    Awaitable<void> send(VLEnvelope envelope);

    /// Closes the session: the connection, then `requests` (after what it buffered), then every
    /// waiting request fails with `SessionClosed(reason)`, then the loops stop. Only the first call
    /// has an effect.
    Awaitable<void> close(CloseReason reason);

    /// Waits until the session is closed and gives the reason. Ignores cancellation of the waiting
    /// task: it returns only once the session has closed (without polling).
    Awaitable<CloseReason> closed();

    /// The reason the session closed; nothing while it is open. Readable from any thread.
    std::optional<CloseReason> closeReason() const;
    bool isOpen() const { return !closeReason().has_value(); }

    /// The peer's requests and notices: inbound envelopes that are neither replies nor pings or
    /// pongs. One consumer; ends after the session closes.
    Requests& requests() { return *requests_; }

    std::optional<Fingerprint> peerFingerprint() const { return connection_->peerFingerprint(); }

    RPCSession(const Executor& executor, std::shared_ptr<EnvelopeConnection> connection, Sleeper& sleeper,
               Limits limits, RedactingLogger log);
    ~RPCSession();

private:
    void start(std::optional<Liveness> liveness);
    Awaitable<void> readLoop();
    Awaitable<void> livenessLoop(Liveness liveness);
    Awaitable<std::uint64_t> send0(VLEnvelope envelope);
    void closeOnActor(CloseReason reason);

    const std::shared_ptr<EnvelopeConnection> connection_;
    // The strand as the sleeper takes it, made once: wrapping the strand anew for each request's
    // time-out would cost an allocation each time.
    const Executor timeouts_{strand()};
    Sleeper& sleeper_;
    const RedactingLogger log_;
    EnvelopeIDs ids_{1};
    // Shared with the requests, which run in their callers' tasks.
    const std::shared_ptr<PendingReplies> pending_ = std::make_shared<PendingReplies>();
    const std::shared_ptr<Requests> requests_;
    bool sawInbound_ = false;
    bool heldBack_ = false; // the read loop waits for room in `requests`
    std::vector<Task> tasks_;

    // The close reason is set on the strand and read from anywhere; -1 while open.
    std::atomic<int> closeReason_{-1};
    Promise<CloseReason> closed_;
};

} // namespace velmora
