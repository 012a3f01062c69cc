/*
 * Carries many credit-controlled byte channels and a flow of datagrams over one link. Callers
 * queue encoded frames under one shared mutex and wake the writer task, which alone decides what
 * goes out next. The reader task decodes incoming bytes and passes each frame to `handle`, which
 * updates the state and wakes whoever waits on it. `start` must come first, since frames other
 * than HELLO are ignored until the greeting succeeds. Link failures, protocol breaches and silence
 * lead to `UsbMux::close`. Methods named `...Locked` expect the mutex to be held.
 */
#include "VelmoraTransport/UsbMux.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraTransport/TransportError.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace velmora {

using namespace std::chrono_literals;

namespace {

// This value and the next are compared with the first byte of an encoded frame in
// `nextFrameLocked` and `takeFrameLocked`, so they must match what MuxFraming writes there.
constexpr std::uint8_t datagramType = 6;
constexpr std::uint8_t closeType = 5;
// Limit per channel: with four full frames of 16,384 bytes queued, 65,536 bytes in all,
// `MuxStream::write` waits until the writer takes one.
constexpr std::size_t maxPendingFrames = 4;

// Why the multiplexer closed, for its one log line (never the peer's own text).
enum class MuxEnd { linkEnded, readFailed, writeFailed, badFrame, protocol, silent, noHello };

std::string_view rawValue(MuxEnd end) {
    switch (end) {
    case MuxEnd::linkEnded:
        return "linkEnded";
    case MuxEnd::readFailed:
        return "readFailed";
    case MuxEnd::writeFailed:
        return "writeFailed";
    case MuxEnd::badFrame:
        return "badFrame";
    case MuxEnd::protocol:
        return "protocol";
    case MuxEnd::silent:
        return "silent";
    case MuxEnd::noHello:
        return "noHello";
    }
    return "unknown";
}

// Reduces the encoder's result to a frame or nothing; callers skip the send when there is nothing.
std::optional<Bytes> encode(const MuxFrame& frame) {
    auto bytes = MuxFraming::encode(frame);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

} // namespace

// ---- The multiplexer ----

std::shared_ptr<UsbMux> UsbMux::create(const Executor& executor, std::shared_ptr<ByteStream> link,
                                       MuxRole role, const DeviceClock& clock, Sleeper& sleeper,
                                       MuxConfig config, RedactingLogger log) {
    // The object must be owned by a shared_ptr, because `start`, `open` and `handle` call
    // `shared_from_this`.
    return std::make_shared<UsbMux>(executor, std::move(link), role, clock, sleeper, config, std::move(log));
}

UsbMux::UsbMux(const Executor& executor, std::shared_ptr<ByteStream> link, MuxRole role,
               const DeviceClock& clock, Sleeper& sleeper, MuxConfig config, RedactingLogger log)
    : executor_(executor), link_(std::move(link)), role_(role), clock_(clock), sleeper_(sleeper),
      config_(config), log_(std::move(log)), createdAt_(clock.monotonicNanos()) {
    // `handle` yields the peer's channels into the continuation, `accept` takes them from the
    // stream, and `close` finishes it so that a waiting `accept` ends.
    auto [stream, continuation] = AsyncStream<std::weak_ptr<MuxStream>>::make(Buffering::unbounded());
    accepted_.emplace(std::move(stream));
    acceptedCont_.emplace(continuation);
}

UsbMux::~UsbMux() = default;

// Measured from construction and signed, so the liveness loop can subtract two readings even when
// the stored one is slightly newer than its own.
Nanoseconds UsbMux::now() const {
    return Nanoseconds(static_cast<std::int64_t>(clock_.monotonicNanos() - createdAt_));
}

std::uint32_t UsbMux::peerWindow() const {
    std::lock_guard guard(lock_);
    return peerWindow_;
}

bool UsbMux::isClosed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

// Takes an optional so that the result of `encode` can be passed in directly. The writer is woken
// after the mutex is released, since its next step takes the same mutex.
void UsbMux::enqueueUrgent(std::optional<Bytes> frame) {
    if (!frame) return;
    {
        std::lock_guard guard(lock_);
        urgent_.push_back(std::move(*frame));
    }
    wakeWriter();
}

// The first outcome wins. The timer, a HELLO and `close` can all get here; a time-out that fires
// after a good HELLO leaves the result true.
void UsbMux::resolveHelloLocked(bool ok) {
    if (helloResult_) return;
    helloResult_ = ok;
    hello_.resolve(ok);
}

Awaitable<bool> UsbMux::start() {
    auto self = shared_from_this();
    {
        std::lock_guard guard(lock_);
        // Left at zero, the stamps would stand for the time of construction, and idle time before
        // `start` would count as silence.
        lastSend_ = lastRecv_ = now();
    }
    // Spawned outside the mutex: a task may start running at once, and its first step takes it.
    auto reader = Task::spawn(executor_, [self]() { return self->readLoop(); });
    auto writer = Task::spawn(executor_, [self]() { return self->writeLoop(); });
    {
        std::lock_guard guard(lock_);
        tasks_.push_back(std::move(reader));
        tasks_.push_back(std::move(writer));
    }
    enqueueUrgent(
        encode(MuxFrame::Hello{MuxFraming::version, role_, MuxFraming::maxPayload, config_.window}));
    Task timer;
    if (config_.helloTimeout) {
        const auto limit = *config_.helloTimeout;
        // The timer only settles the greeting as failed; the waiting `start` then logs and closes.
        timer = Task::spawn(executor_, [self, limit]() -> Awaitable<void> {
            co_await self->sleeper_.sleep(limit);
            std::lock_guard guard(self->lock_);
            self->resolveHelloLocked(false);
        });
    }
    // Resumed by the peer's HELLO, by the timer, or by `close`, so a link that ends early does not
    // leave the caller hanging even when no time limit is set.
    const bool ok = co_await hello_.value();
    timer.cancel();
    if (!ok) {
        log_.info("mux.closed", LogField::state("reason", MuxEnd::noHello));
        close();
        co_return false;
    }
    auto liveness = Task::spawn(executor_, [self]() { return self->livenessLoop(); });
    std::lock_guard guard(lock_);
    // The multiplexer may have closed since the greeting, and `close` may already have emptied
    // `tasks_`. The loop is then not stored; it sees `closed_` and ends by itself.
    if (!closed_) tasks_.push_back(std::move(liveness));
    co_return true;
}

// Registers the channel and queues its OPEN in one locked step. OPEN travels in the urgent queue,
// which is drained before channel data, so the peer learns of the channel before its first DATA
// frame.
std::shared_ptr<MuxStream> UsbMux::open() {
    std::shared_ptr<MuxStream> stream;
    {
        std::lock_guard guard(lock_);
        if (closed_) throw TransportError::closed();
        // Every number from 1 to 65,535 is tried at most once: with all of them in use there is no
        // channel to give.
        auto candidate = nextChannel_;
        for (int tried = 0; streams_.contains(candidate); ++tried) {
            if (tried >= 65'535) throw TransportError::closed();
            candidate = candidate == 65'535 ? 1 : static_cast<std::uint16_t>(candidate + 1);
        }
        stream = std::make_shared<MuxStream>(candidate, shared_from_this(), peerWindow_);
        // Numbers wrap from 65,535 to 1, so 0 is not given out. If 65,535 is next but in use and 1
        // is free, this channel gets 1 and the next search starts at 2.
        nextChannel_ = candidate == 65'535 ? 1 : static_cast<std::uint16_t>(candidate + 1);
        streams_.emplace(candidate, stream);
        if (auto frame = encode(MuxFrame::Open{candidate})) urgent_.push_back(std::move(*frame));
    }
    wakeWriter();
    return stream;
}

Awaitable<std::optional<std::shared_ptr<MuxStream>>> UsbMux::accept() {
    // The queue holds weak pointers, so a channel that closed and was released before anyone took
    // it no longer locks and is skipped.
    while (auto next = co_await accepted_->next())
        if (auto stream = next->lock()) co_return stream;
    co_return std::nullopt;
}

void UsbMux::sendDatagram(ByteView bytes) {
    auto frame = encode(MuxFrame::Datagram{Bytes(bytes.begin(), bytes.end())});
    if (!frame) return;
    {
        std::lock_guard guard(lock_);
        // The count covers just the datagrams in `urgent_`, not the control frames beside them.
        // With 1,024 waiting, further datagrams are dropped until the writer takes one.
        if (closed_ || urgentDatagrams_ >= maxQueuedDatagrams) return;
        ++urgentDatagrams_;
        urgent_.push_back(std::move(*frame));
    }
    wakeWriter();
}

void UsbMux::setDatagramHandler(DatagramHandler handler) {
    std::lock_guard guard(lock_);
    datagramHandler_ = std::move(handler);
}

// `close` sets `closed_` before it collects the handlers, both under the mutex. A handler added
// earlier is in that list and a later one runs here, so neither is lost or run twice.
void UsbMux::onClose(std::function<void()> handler) {
    {
        std::lock_guard guard(lock_);
        if (!closed_) {
            closeHandlers_.push_back(std::move(handler));
            return;
        }
    }
    handler();
}

// Works in two locked steps: the first marks the end and detaches the channels, the second takes
// out tasks and handlers. The link, the tasks and the handlers are then dealt with outside the
// mutex, which they may need themselves.
void UsbMux::close() {
    std::vector<std::shared_ptr<MuxStream>> channels;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        closed_ = true;
        for (auto& [number, stream] : streams_)
            channels.push_back(stream);
        // The map holds each channel and each channel holds the multiplexer; clearing the map
        // breaks that cycle. `channels` keeps the objects alive until the mutex is released.
        streams_.clear();
        ready_.clear();
        for (auto& stream : channels)
            stream->peerClosedLocked();
        resolveHelloLocked(false);
    }
    link_->close();
    wakeWriter();
    acceptedCont_->finish();
    std::vector<Task> tasks;
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard guard(lock_);
        tasks.swap(tasks_);
        handlers.swap(closeHandlers_);
        urgent_.clear();
        urgentDatagrams_ = 0;
        pong_.reset();
    }
    for (auto& task : tasks)
        task.cancel();
    for (auto& handler : handlers)
        handler();
}

// Picks the waiting PONG first, then the urgent queue in order, then one frame from the channel at
// the front of `ready_`. With three frames on channel A and one on B, the order is A, B, A, A.
std::optional<Bytes> UsbMux::nextFrameLocked() {
    if (pong_) return std::exchange(pong_, std::nullopt);
    if (!urgent_.empty()) {
        auto frame = std::move(urgent_.front());
        urgent_.pop_front();
        if (!frame.empty() && frame[0] == datagramType) --urgentDatagrams_;
        return frame;
    }
    if (!ready_.empty()) {
        auto stream = std::move(ready_.front());
        ready_.pop_front();
        auto frame = stream->takeFrameLocked();
        // `queued_` is still true for a channel with frames left, so `enqueueLocked` does not add
        // it a second time.
        if (!stream->pending_.empty()) ready_.push_back(std::move(stream));
        return frame;
    }
    return std::nullopt;
}

Awaitable<void> UsbMux::readLoop() {
    MuxFraming::Decoder decoder;
    try {
        for (;;) {
            auto chunk = co_await link_->read();
            if (!chunk) {
                log_.info("mux.closed", LogField::state("reason", MuxEnd::linkEnded));
                break;
            }
            if (chunk->empty()) continue;
            {
                std::lock_guard guard(lock_);
                // Any non-empty chunk is a sign of life, even part of a frame, so a frame that
                // arrives slowly in pieces does not count as silence.
                lastRecv_ = now();
            }
            auto frames = decoder.feed(*chunk);
            if (!frames) {
                log_.warn("mux.closed", LogField::state("reason", MuxEnd::badFrame));
                break;
            }
            for (auto& frame : *frames)
                handle(std::move(frame));
        }
    } catch (const MuxProtocolError&) {
        log_.warn("mux.closed", LogField::state("reason", MuxEnd::protocol));
    } catch (...) {
        // `close` cancels this task, so a cancellation needs neither a log line nor another
        // `close`.
        if (isCancellation(std::current_exception())) co_return;
        absorbFailure(log_, "mux.closed", LogField::state("reason", MuxEnd::readFailed));
    }
    close();
}

// Runs on the reader task and is entered without the mutex. A breach is thrown as
// MuxProtocolError, which `readLoop` turns into a log line and a close.
void UsbMux::handle(MuxFrame frame) {
    bool greeted = false;
    {
        std::lock_guard guard(lock_);
        greeted = helloResult_ == true;
    }
    if (auto* hello = std::get_if<MuxFrame::Hello>(&frame.value)) {
        std::lock_guard guard(lock_);
        // A HELLO counts once, with the same version and from the opposite role. A second one
        // finds `greeted` true and falls through: the earlier result stands, but the throw closes
        // the multiplexer.
        if (hello->version == MuxFraming::version && !greeted && hello->role != role_) {
            peerWindow_ = hello->initialWindow;
            resolveHelloLocked(true);
            return;
        }
        resolveHelloLocked(false);
        throw MuxProtocolError::malformed("bad HELLO");
    }
    // Frames ahead of the HELLO are dropped; the peer's window, which each new channel starts
    // from, is not known yet.
    if (!greeted) return;
    std::visit(
        [&](auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, MuxFrame::Open>) {
                if (role_ == MuxRole::mac) throw MuxProtocolError::malformed("OPEN sent to the Mac");
                std::shared_ptr<MuxStream> stream;
                {
                    std::lock_guard guard(lock_);
                    if (streams_.contains(f.channel))
                        throw MuxProtocolError::malformed("channel " + std::to_string(f.channel) +
                                                          " already open");
                    stream = std::make_shared<MuxStream>(f.channel, shared_from_this(), peerWindow_);
                    streams_.emplace(f.channel, stream);
                }
                // The map already owns the channel, which matters because the queue keeps only a
                // weak pointer.
                acceptedCont_->yield(std::move(stream));
            } else if constexpr (std::is_same_v<F, MuxFrame::Data>) {
                std::lock_guard guard(lock_);
                // An unknown channel is ignored, not treated as a breach: data the peer sent
                // before it saw this side's CLOSE can arrive after the channel was forgotten.
                if (auto found = streams_.find(f.channel); found != streams_.end())
                    found->second->receivedLocked(std::move(f.bytes));
            } else if constexpr (std::is_same_v<F, MuxFrame::Credit>) {
                std::lock_guard guard(lock_);
                if (auto found = streams_.find(f.channel); found != streams_.end())
                    found->second->creditedLocked(f.increment);
            } else if constexpr (std::is_same_v<F, MuxFrame::Close>) {
                std::lock_guard guard(lock_);
                if (auto found = streams_.find(f.channel); found != streams_.end()) {
                    auto stream = std::move(found->second);
                    streams_.erase(found);
                    stream->peerClosedLocked();
                }
            } else if constexpr (std::is_same_v<F, MuxFrame::Datagram>) {
                DatagramHandler handler;
                {
                    std::lock_guard guard(lock_);
                    // Copied out so that the handler runs without the mutex and can itself call
                    // `sendDatagram`.
                    handler = datagramHandler_;
                }
                if (handler) handler(f.bytes);
            } else if constexpr (std::is_same_v<F, MuxFrame::Ping>) {
                if (auto pong = encode(MuxFrame::Pong{f.value})) {
                    {
                        std::lock_guard guard(lock_);
                        if (closed_) return;
                        pong_ = std::move(*pong);
                    }
                    wakeWriter();
                }
            } else {
                // A PONG has refreshed the silence count already; a HELLO was handled above.
            }
        },
        frame.value);
}

Awaitable<void> UsbMux::writeLoop() {
    try {
        for (;;) {
            // Read before the queues are drained, so that a frame queued after the last empty
            // check is not slept through: its wake-up comes after this generation.
            const auto generation = wake_.generation();
            for (;;) {
                std::optional<Bytes> frame;
                {
                    std::lock_guard guard(lock_);
                    // Checked before each frame, so frames still queued at the close are not
                    // written.
                    if (closed_) co_return;
                    frame = nextFrameLocked();
                }
                if (!frame) break;
                co_await link_->write(std::move(*frame));
                std::lock_guard guard(lock_);
                lastSend_ = now();
            }
            co_await wake_.wait(generation);
            if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
        }
    } catch (...) {
        if (isCancellation(std::current_exception())) co_return;
        absorbFailure(log_, "mux.closed", LogField::state("reason", MuxEnd::writeFailed));
    }
    close();
}

Awaitable<void> UsbMux::livenessLoop() {
    for (;;) {
        Nanoseconds lastSend{}, lastRecv{};
        const auto t = now();
        {
            std::lock_guard guard(lock_);
            if (closed_) co_return;
            lastSend = lastSend_;
            lastRecv = lastRecv_;
        }
        if (t - lastRecv > config_.deadAfter) {
            log_.info("mux.closed", LogField::state("reason", MuxEnd::silent));
            close();
            co_return;
        }
        if (t - lastSend >= config_.pingAfter) {
            {
                std::lock_guard guard(lock_);
                // Stamped when the PING is queued, not when it is written. With a stalled writer
                // the old stamp would leave the ping time in the past, the wait below would shrink
                // to 1 ms, and each pass would queue another PING.
                lastSend_ = t;
            }
            const auto micros = t.count() > 0 ? static_cast<std::uint64_t>(t.count() / 1'000) : 0;
            enqueueUrgent(encode(MuxFrame::Ping{micros}));
        }
        {
            std::lock_guard guard(lock_);
            lastSend = lastSend_;
            lastRecv = lastRecv_;
        }
        const auto ping = lastSend + config_.pingAfter;
        // The silence test above is strict, so the loop wakes 1 ms past the limit. With the
        // default settings, t = 10 s, last send at 9.6 s and last receive at 9 s, the ping is due
        // at 10.6 s and the limit at 12.001 s, so it sleeps 0.6 s.
        const auto dead = lastRecv + config_.deadAfter + 1ms;
        const auto wait = std::max<Nanoseconds>(std::min(ping, dead) - t, 1ms);
        co_await sleeper_.sleep(wait);
    }
}

// ---- Channels ----

MuxStream::MuxStream(std::uint16_t channel, std::shared_ptr<UsbMux> mux, std::uint32_t sendCredit)
    : channel_(channel), mux_(std::move(mux)), sendCredit_(sendCredit), recvBudget_(mux_->config_.window) {}

// Buffered payloads are returned before the end is reported, so data that came ahead of a CLOSE
// can still be read. `readerWaiting_` holds one promise: a channel takes one waiting reader at a
// time.
Awaitable<std::optional<Bytes>> MuxStream::read() {
    for (;;) {
        std::optional<Bytes> taken;
        bool ended = false;
        std::uint32_t grant = 0;
        {
            std::lock_guard guard(mux_->lock_);
            if (inbox_.empty()) {
                ended = peerGone_ || localClosed_;
            } else {
                taken = std::move(inbox_.front());
                inbox_.pop_front();
                consumedSinceGrant_ += static_cast<std::uint32_t>(taken->size());
                // With the default window of 262,144 bytes and payloads of 16,384, every eighth
                // read grants 131,072; smaller amounts are carried over to later reads.
                if (consumedSinceGrant_ >= (mux_->config_.window >> 1) && !peerGone_) {
                    // Raised before the CREDIT is queued, so data the peer sends on the strength
                    // of it already fits the budget.
                    recvBudget_ += consumedSinceGrant_;
                    grant = std::exchange(consumedSinceGrant_, 0);
                }
            }
        }
        if (grant > 0) mux_->enqueueUrgent(encode(MuxFrame::Credit{channel_, grant}));
        if (taken) co_return taken;
        if (ended) co_return std::nullopt;
        Promise<void> woken;
        {
            std::lock_guard guard(mux_->lock_);
            // Checked again under the lock that registers the promise: data or a close arriving
            // since the first look would have found no reader to wake.
            if (!inbox_.empty() || peerGone_ || localClosed_) continue;
            readerWaiting_ = woken;
        }
        co_await woken.take();
    }
}

// The budget starts at this side's window, shrinks here and grows in `read`. Testing before
// subtracting keeps the unsigned value from wrapping.
void MuxStream::receivedLocked(Bytes bytes) {
    if (recvBudget_ < bytes.size())
        throw MuxProtocolError::malformed("data beyond credit on channel " + std::to_string(channel_));
    recvBudget_ -= static_cast<std::uint32_t>(bytes.size());
    inbox_.push_back(std::move(bytes));
    if (readerWaiting_) std::exchange(readerWaiting_, std::nullopt)->resolve();
}

// The limit is tested by subtraction because the sum itself could wrap in 32 bits. Writers that
// ran out of credit are then woken.
void MuxStream::creditedLocked(std::uint32_t increment) {
    // Credit past 2^32 - 1 is no amount the peer could mean: it breaks the protocol.
    if (increment > std::numeric_limits<std::uint32_t>::max() - sendCredit_)
        throw MuxProtocolError::malformed("credit beyond limit on channel " + std::to_string(channel_));
    sendCredit_ += increment;
    resumeSpaceLocked();
}

// Serves both the peer's CLOSE and the close of the whole multiplexer. Woken writers find
// `peerGone_` and throw; a waiting reader finds its inbox empty and ends.
void MuxStream::peerClosedLocked() {
    peerGone_ = true;
    resumeSpaceLocked();
    if (readerWaiting_) std::exchange(readerWaiting_, std::nullopt)->resolve();
}

// A wake-up promises no space: each writer checks credit and queue length again and registers anew
// if it must.
void MuxStream::resumeSpaceLocked() {
    for (auto& waiter : std::exchange(spaceWaiters_, {}))
        waiter.resolve();
}

// `queued_` keeps a channel in `ready_` once, however many frames it holds, which is what gives
// channels equal turns.
void MuxStream::enqueueLocked(Bytes frame) {
    pending_.push_back(std::move(frame));
    if (!queued_) {
        queued_ = true;
        mux_->ready_.push_back(shared_from_this());
    }
}

// Needs a non-empty `pending_`, which holds because a channel enters `ready_` only with a frame
// queued.
Bytes MuxStream::takeFrameLocked() {
    auto frame = std::move(pending_.front());
    pending_.pop_front();
    if (pending_.empty()) queued_ = false;
    // Taking the CLOSE frees the number for `open`. The pointer held by `nextFrameLocked` keeps
    // this object alive once the map entry is gone.
    if (!frame.empty() && frame[0] == closeType) mux_->forgetLocked(channel_);
    resumeSpaceLocked();
    return frame;
}

// Returns when the last frame is queued, not when it has reached the link. Given enough credit,
// 40,000 bytes become frames of 16,384, 16,384 and 7,232. The turn is held for the whole call so
// that the bytes of two writers do not mix.
Awaitable<void> MuxStream::write(Bytes bytes) {
    // The write side, first come first served; a writer cancelled in the line leaves it, and one
    // cancelled just as it was handed the turn passes it on.
    {
        Promise<void> turn;
        bool wait = false;
        {
            std::lock_guard guard(mux_->lock_);
            if (writing_) {
                writerQueue_.push_back(turn);
                wait = true;
            } else {
                writing_ = true;
            }
        }
        if (wait) {
            try {
                co_await turn.take();
            } catch (...) {
                std::lock_guard guard(mux_->lock_);
                auto found = std::find_if(writerQueue_.begin(), writerQueue_.end(),
                                          [&](const Promise<void>& p) { return p.sameAs(turn); });
                if (found != writerQueue_.end()) {
                    writerQueue_.erase(found);
                } else if (!writerQueue_.empty()) {
                    writerQueue_.front().resolve();
                    writerQueue_.pop_front();
                } else {
                    writing_ = false;
                }
                throw;
            }
        }
    }
    // `writing_` stays true while the turn passes to a waiting writer, so a newcomer cannot slip
    // in ahead of it.
    auto release = [this] {
        std::lock_guard guard(mux_->lock_);
        if (!writerQueue_.empty()) {
            writerQueue_.front().resolve();
            writerQueue_.pop_front();
        } else {
            writing_ = false;
        }
    };
    try {
        std::size_t position = 0;
        while (position < bytes.size()) {
            std::size_t n = 0;
            Promise<void> space;
            {
                std::lock_guard guard(mux_->lock_);
                // Tested on each round, so a write can fail after some of its frames were queued.
                if (localClosed_ || peerGone_ || mux_->closed_) throw TransportError::closed();
                if (sendCredit_ != 0 && pending_.size() < maxPendingFrames) {
                    n = std::min<std::size_t>({bytes.size() - position, sendCredit_, MuxFraming::maxPayload});
                    sendCredit_ -= static_cast<std::uint32_t>(n);
                } else {
                    // Registered under the same lock as the credit test, so a CREDIT arriving in
                    // between cannot be missed.
                    spaceWaiters_.push_back(space);
                }
            }
            if (n == 0) {
                co_await space.take();
                continue;
            }
            Bytes payload(bytes.begin() + static_cast<std::ptrdiff_t>(position),
                          bytes.begin() + static_cast<std::ptrdiff_t>(position + n));
            auto frame = encode(MuxFrame::Data{channel_, std::move(payload)});
            {
                std::lock_guard guard(mux_->lock_);
                if (frame) enqueueLocked(std::move(*frame));
            }
            mux_->wakeWriter();
            position += n;
        }
    } catch (...) {
        release();
        throw;
    }
    release();
}

// The CLOSE is queued behind the channel's data and is not held to the four-frame limit, so
// closing does not wait. Waiting writers wake and throw, and a waiting reader ends.
void MuxStream::close() {
    bool queued = false;
    {
        std::lock_guard guard(mux_->lock_);
        if (localClosed_) return;
        localClosed_ = true;
        resumeSpaceLocked();
        if (readerWaiting_) std::exchange(readerWaiting_, std::nullopt)->resolve();
        if (!peerGone_ && !mux_->closed_) {
            if (auto frame = encode(MuxFrame::Close{channel_})) {
                enqueueLocked(std::move(*frame));
                queued = true;
            }
        }
    }
    if (queued) mux_->wakeWriter();
}

} // namespace velmora
