/*
 * Plays the far end of a control stream. The read loop turns bytes into envelopes, `handle`
 * matches each one to a waiting request, a ping or a script, and the answer goes out from the
 * reader itself or from a task in `actions_`. Framed and raw output share one writer, and `send`
 * and `request` draw ids from one counter. `mutex_` guards the scripts, the recorded envelopes and
 * the waiting requests. A `shared_ptr` must own the phone, because its tasks take references
 * through `shared_from_this`.
 */
#include "Support/SimulatedPhone.h"

#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraTransport/TransportError.h"

namespace velmora::test {

PhoneAction PhoneAction::reply(VLEnvelope reply) {
    PhoneAction action;
    action.kind = Kind::reply;
    action.envelope = std::move(reply);
    return action;
}

// Leaves `id` and `reply_to` unset: `send` assigns the first, and the reader or `perform` fills in
// the second.
PhoneAction PhoneAction::replyError(VLErrorCode code, std::string detail, std::string holderName) {
    VLEnvelope envelope;
    auto* error = envelope.mutable_error();
    error->set_code(code);
    error->set_detail(std::move(detail));
    error->set_holder_name(std::move(holderName));
    return reply(std::move(envelope));
}

PhoneAction PhoneAction::ignore() {
    return PhoneAction{};
}

PhoneAction PhoneAction::closeStream() {
    PhoneAction action;
    action.kind = Kind::closeStream;
    return action;
}

PhoneAction PhoneAction::after(Nanoseconds later) const {
    PhoneAction action = *this;
    action.delay = later;
    return action;
}

std::shared_ptr<SimulatedPhone> SimulatedPhone::create(const Executor& executor,
                                                       std::shared_ptr<ByteStream> stream, Sleeper& clock) {
    return std::make_shared<SimulatedPhone>(executor, std::move(stream), clock);
}

// `make` gives both ends of the received stream as one pair, so it is called once here and the
// private constructor splits the pair into two members.
SimulatedPhone::SimulatedPhone(const Executor& executor, std::shared_ptr<ByteStream> stream, Sleeper& clock)
    : SimulatedPhone(executor, std::move(stream), clock, AsyncStream<VLEnvelope>::make()) {}

SimulatedPhone::SimulatedPhone(const Executor& executor, std::shared_ptr<ByteStream> stream, Sleeper& clock,
                               ReceivedStream received)
    : executor_(executor), stream_(std::move(stream)), clock_(clock),
      writer_(SerialWriter::create(executor, stream_)), receivedStream_(std::move(received.first)),
      receivedFeed_(std::move(received.second)), actions_(executor) {}

SimulatedPhone::~SimulatedPhone() {
    stop();
}

void SimulatedPhone::start() {
    // The closure holds a strong reference, so the phone outlives its caller's pointer for as long
    // as the closure exists.
    auto self = shared_from_this();
    reader_ = Task::spawn(executor_, [self]() { return self->readLoop(); });
}

void SimulatedPhone::stop() {
    reader_.cancel();
    actions_.cancelAll();
}

void SimulatedPhone::close() {
    stream_->close();
}

void SimulatedPhone::on(VLEnvelope::BodyCase bodyCase, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[static_cast<int>(bodyCase)] = std::move(script);
}

void SimulatedPhone::answerPings(bool answer) {
    answerPings_.store(answer);
}

void SimulatedPhone::keepReceived(bool keep) {
    // A plain bool that the reader tests without the lock, hence the rule to set it before
    // `start`.
    keepReceived_ = keep;
}

Awaitable<std::uint64_t> SimulatedPhone::send(VLEnvelope envelope) {
    // `fetch_add` gives the value before the increment, so ids begin at 1 and 0 stays free to mean
    // "not a reply" in `handle`.
    const auto id = nextId_.fetch_add(1);
    envelope.set_id(id);
    auto frame = ControlFraming::frame(encodeEnvelope(envelope));
    if (!frame) throw frame.error();
    co_await writer_->write(std::move(*frame));
    co_return id;
}

Awaitable<void> SimulatedPhone::sendBytes(Bytes bytes) {
    co_await writer_->write(std::move(bytes));
}

Awaitable<VLEnvelope> SimulatedPhone::request(VLEnvelope envelope) {
    const auto id = nextId_.fetch_add(1);
    envelope.set_id(id);
    auto frame = ControlFraming::frame(encodeEnvelope(envelope));
    if (!frame) throw frame.error();
    auto self = shared_from_this();
    // The wait is registered before the request goes out, so a quick reply cannot slip past.
    Promise<VLEnvelope> reply;
    {
        std::lock_guard lock(mutex_);
        // The map gets a copy of the promise while this coroutine waits on its own; `handle`
        // resolves the copy, which relies on both sharing one result.
        awaitingReplies_.emplace(id, reply);
    }
    // The write runs in `actions_`, so the wait for the reply starts without it and `stop` can
    // cancel it.
    auto writeFrame = [self, frame = std::move(*frame)]() -> Awaitable<void> {
        co_await self->writer_->write(frame);
    };
    spawn(std::move(writeFrame));
    try {
        co_return co_await reply.take();
    } catch (const boost::system::system_error& error) {
        if (!isCancellation(error)) throw;
    }
    {
        std::lock_guard lock(mutex_);
        // After a cancelled wait, a late reply finds no entry here and is treated like any other
        // envelope, script included.
        awaitingReplies_.erase(id);
    }
    throwCancelled();
}

std::vector<VLEnvelope> SimulatedPhone::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t SimulatedPhone::receivedCount() const {
    std::lock_guard lock(mutex_);
    return received_.size();
}

Awaitable<std::optional<VLEnvelope>> SimulatedPhone::nextReceived() {
    return receivedStream_.next();
}

Awaitable<void> SimulatedPhone::readLoop() {
    ControlFraming::Decoder decoder;
    try {
        for (bool reading = true; reading;) {
            auto chunk = co_await stream_->read();
            if (!chunk) break;
            decoder.append(std::move(*chunk));
            for (;;) {
                auto payload = decoder.next();
                // `next` has three outcomes: an error, which ends the reader; success without a
                // payload, which means more bytes are needed; or one payload. The flag is needed
                // because `break` leaves only the inner loop.
                if (!payload) {
                    malformed_.store(true);
                    reading = false;
                    break;
                }
                if (!*payload) break;
                auto envelope = decodeEnvelope(**payload);
                if (!envelope) {
                    malformed_.store(true);
                    reading = false;
                    break;
                }
                // An action comes back only in the mode that keeps nothing. The reader then
                // finishes this write before it looks at the next envelope.
                if (auto due = handle(*envelope)) {
                    due->envelope.set_reply_to(envelope->id());
                    try {
                        co_await send(std::move(due->envelope));
                    } catch (const TransportError&) {
                        // The computer went away first; nothing to answer.
                    }
                }
            }
        }
    } catch (...) {
        // A failed read, or the reader stopped: the phone's side of the stream is over either way.
    }
    // Every way out of the loop arrives here, malformed input included. The flag is set before the
    // feed finishes, so a test that sees `nextReceived` run out also finds `streamEnded` true.
    ended_.store(true);
    receivedFeed_.finish();
}

std::optional<PhoneAction> SimulatedPhone::handle(const VLEnvelope& envelope) {
    Script script;
    std::optional<Promise<VLEnvelope>> waiting;
    {
        std::lock_guard lock(mutex_);
        if (keepReceived_) received_.push_back(envelope);
        if (envelope.reply_to() != 0) {
            auto found = awaitingReplies_.find(envelope.reply_to());
            if (found != awaitingReplies_.end()) {
                waiting = found->second;
                // Each waiter is served once: a second reply to the same id falls through to the
                // scripts.
                awaitingReplies_.erase(found);
            }
        }
        auto found = scripts_.find(static_cast<int>(envelope.body_case()));
        // Copied out so that the script runs without the lock and may itself call `on` or
        // `received`.
        if (found != scripts_.end()) script = found->second;
    }
    if (keepReceived_) receivedFeed_.yield(envelope);
    if (waiting) {
        waiting->resolve(envelope);
        return std::nullopt;
    }
    std::optional<PhoneAction> action;
    // Automatic pongs win over a script for pings; such a script runs only after
    // `answerPings(false)`.
    if (envelope.has_ping() && answerPings_.load()) {
        VLEnvelope pong;
        pong.mutable_pong()->set_t_us(envelope.ping().t_us());
        action = PhoneAction::reply(std::move(pong));
    } else if (script) {
        action = script(envelope);
    }
    if (!action) return std::nullopt;
    if (!keepReceived_ && action->kind == PhoneAction::Kind::reply && action->delay.count() == 0)
        return action;
    perform(envelope, std::move(*action));
    return std::nullopt;
}

void SimulatedPhone::perform(const VLEnvelope& received, PhoneAction action) {
    if (action.kind == PhoneAction::Kind::ignore) return;
    auto self = shared_from_this();
    // Copied now, since `received` refers to the reader's envelope, which may be gone when the
    // task runs.
    const auto requestId = received.id();
    auto body = [self, requestId, action = std::move(action)]() mutable -> Awaitable<void> {
        if (action.delay.count() > 0) co_await self->clock_.sleep(action.delay);
        if (action.kind == PhoneAction::Kind::closeStream) {
            self->close();
            co_return;
        }
        action.envelope.set_reply_to(requestId);
        try {
            co_await self->send(std::move(action.envelope));
        } catch (const TransportError&) {
            // The computer went away first; nothing to answer.
        }
    };
    // Each action is its own task, so answers can overtake one another: a reply delayed by 10 ms
    // does not hold back an immediate one to a later envelope.
    spawn(std::move(body));
}

void SimulatedPhone::spawn(std::function<Awaitable<void>()> body) {
    actions_.spawn(std::move(body));
}

} // namespace velmora::test
