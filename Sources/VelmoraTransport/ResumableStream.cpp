/*
 * Carries one ordered byte stream over links that come and go, giving every byte an absolute
 * offset so that a new link resumes where the last one stopped. Written bytes enter a replay ring
 * and stay there until acknowledged; the sender loop of the active path takes them from it, and
 * what arrives on a path passes through `handle` into an inbox that `read` empties. A path in use
 * has a reader, a sender and a watcher task, and whichever finds it broken calls `pathFailed`.
 * Losing the active path starts a grace timer, and only an activation before it fires saves the
 * stream. Stream state belongs to the actor's strand; the observers and the last published state
 * have a lock of their own.
 */
#include "VelmoraTransport/ResumableStream.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraTransport/TransportError.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace velmora {

using namespace std::chrono_literals;

// ---- Replay buffer ----

ReplayBuffer::ReplayBuffer(std::int64_t maxBytes)
    : maxBytes_(static_cast<std::size_t>(std::max<std::int64_t>(maxBytes, 1))),
      buf_(std::min<std::size_t>(maxBytes_, 65'536), 0) {}

// Growth at least doubles the ring, up to `maxBytes_`: with 65,536 bytes allocated and 70,000
// needed it becomes 131,072 if the cap allows. `needed` must not exceed the cap, or the ring would
// end up smaller than its content; `write` guarantees that by taking no more than the window has
// room for.
void ReplayBuffer::ensure(std::size_t needed) {
    if (buf_.size() >= needed) return;
    const auto grown = std::min(std::max(needed, 2 * buf_.size()), maxBytes_);
    Bytes next(grown, 0);
    // Unrolls the held bytes to the front of the new block, which is why `head_` returns to 0. It
    // has to run before `buf_` is replaced, since `copyOut` reads through the old capacity and
    // head.
    if (size_ > 0) copyOut(start_, size_, next.data());
    buf_ = std::move(next);
    head_ = 0;
}

// Reads by stream offset, in two pieces when the range wraps. With capacity 8, `head_` 6 and
// `start_` 100, copying 4 bytes from offset 101 starts at index 7, takes 1 byte there and the
// other 3 from index 0. The range must lie within the held bytes and the ring must not be empty of
// storage, as neither is checked here.
void ReplayBuffer::copyOut(std::uint64_t offset, std::size_t count, std::uint8_t* out) const {
    const auto capacity = buf_.size();
    const auto p = (head_ + static_cast<std::size_t>(offset - start_)) % capacity;
    const auto k = std::min(capacity - p, count);
    std::memcpy(out, buf_.data() + p, k);
    if (count > k) std::memcpy(out + k, buf_.data(), count - k);
}

void ReplayBuffer::append(ByteView bytes) {
    if (bytes.empty()) return;
    ensure(size_ + bytes.size());
    const auto capacity = buf_.size();
    // The first free index lies `size_` past the head. With capacity 16, `head_` 6 and 4 bytes
    // held, 8 new bytes start at index 10: 6 fit before the end and 2 go to the front.
    const auto pos = (head_ + size_) % capacity;
    const auto k = std::min(capacity - pos, bytes.size());
    std::memcpy(buf_.data() + pos, bytes.data(), k);
    if (bytes.size() > k) std::memcpy(buf_.data(), bytes.data() + k, bytes.size() - k);
    size_ += bytes.size();
}

// Frees everything below `offset` by moving the head, without touching the bytes. An offset at or
// below `start_` changes nothing, and one past the end frees just what is held, so `start_` never
// moves beyond the last appended byte.
void ReplayBuffer::discard(std::uint64_t offset) {
    if (offset <= start_) return;
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(size_, offset - start_));
    start_ += k;
    if (!buf_.empty()) head_ = (head_ + k) % buf_.size();
    size_ -= k;
}

// Adds to the end of `out` instead of replacing it, so that the sender can place data straight
// behind a frame header.
void ReplayBuffer::copy(std::uint64_t offset, std::size_t count, Bytes& out) const {
    if (count == 0) return;
    const auto at = out.size();
    out.resize(at + count);
    copyOut(offset, count, out.data() + at);
}

// ---- The stream ----

namespace {

LinkProtocolError malformed(std::string text) {
    return LinkProtocolError::malformed(std::move(text));
}

// Why a path was given up, for the one log line it gets (never the peer's own text).
enum class PathEnd {
    ended,
    readFailed,
    writeFailed,
    badFrame,
    protocol,
    silent,
    unanswered,
    replaced,
    dropped,
    closed
};

// The switch has no default, so that a compiler warning can point out an enumerator added without
// a text.
std::string_view rawValue(PathEnd end) {
    switch (end) {
    case PathEnd::ended:
        return "ended";
    case PathEnd::readFailed:
        return "readFailed";
    case PathEnd::writeFailed:
        return "writeFailed";
    case PathEnd::badFrame:
        return "badFrame";
    case PathEnd::protocol:
        return "protocol";
    case PathEnd::silent:
        return "silent";
    case PathEnd::unanswered:
        return "unanswered";
    case PathEnd::replaced:
        return "replaced";
    case PathEnd::dropped:
        return "dropped";
    case PathEnd::closed:
        return "closed";
    }
    return "unknown";
}

// Rounds down to whole microseconds, so 1,500 ns gives 1. Zero and negative times give 0, because
// a negative count would turn into a huge unsigned value.
std::uint64_t wholeMicros(Nanoseconds t) {
    return t.count() > 0 ? static_cast<std::uint64_t>(t.count() / 1'000) : 0;
}

} // namespace

// The stream keeps references to `clock` and `sleeper`, so both must outlive it. It has to be
// owned by a shared pointer, because its methods call `shared_from_this`.
std::shared_ptr<ResumableStream> ResumableStream::create(const Executor& executor, Bytes id, LinkRole role,
                                                         std::optional<Fingerprint> peerFingerprint,
                                                         ResumableConfig config, const DeviceClock& clock,
                                                         Sleeper& sleeper, RedactingLogger log) {
    return std::make_shared<ResumableStream>(executor, std::move(id), role, std::move(peerFingerprint),
                                             config, clock, sleeper, std::move(log));
}

// For callers that cannot promise the lifetime of the clock and sleeper: the stream shares their
// ownership. Both pointers must be non-null, since they are dereferenced before they are stored.
std::shared_ptr<ResumableStream> ResumableStream::create(const Executor& executor, Bytes id, LinkRole role,
                                                         std::optional<Fingerprint> peerFingerprint,
                                                         ResumableConfig config,
                                                         std::shared_ptr<const DeviceClock> clock,
                                                         std::shared_ptr<Sleeper> sleeper,
                                                         RedactingLogger log) {
    auto stream = create(executor, std::move(id), role, std::move(peerFingerprint), config, *clock, *sleeper,
                         std::move(log));
    stream->heldClock_ = std::move(clock);
    stream->heldSleeper_ = std::move(sleeper);
    return stream;
}

ResumableStream::ResumableStream(const Executor& executor, Bytes id, LinkRole role,
                                 std::optional<Fingerprint> peerFingerprint, ResumableConfig config,
                                 const DeviceClock& clock, Sleeper& sleeper, RedactingLogger log)
    : Actor(executor), id_(std::move(id)), role_(role), peerFingerprint_(std::move(peerFingerprint)),
      config_(config), clock_(clock), sleeper_(sleeper), log_(std::move(log)),
      createdAt_(clock.monotonicNanos()), replay_(config.maxUnacked) {}

ResumableStream::~ResumableStream() = default;

// Time since the stream was created; the stamps and deadlines of its paths are all on this scale.
Nanoseconds ResumableStream::now() const {
    return Nanoseconds(static_cast<std::int64_t>(clock_.monotonicNanos() - createdAt_));
}

// Counts bytes accepted in order from the peer, including those still waiting in the inbox. The
// lambda holds `self`, so the stream lives until the answer is given.
Awaitable<std::uint64_t> ResumableStream::received() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<std::uint64_t> { co_return self->receivedBytes_; });
}

Awaitable<std::uint64_t> ResumableStream::unacknowledged() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<std::uint64_t> { co_return self->written_ - self->acked_; });
}

// Hands out one received chunk at a time. The inbox is looked at before `inboxClosed_`, so data
// that arrived before the end is still delivered, and `nullopt` comes only once it is empty.
Awaitable<std::optional<Bytes>> ResumableStream::read() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<std::optional<Bytes>> {
        for (;;) {
            if (!self->inbox_.empty()) {
                auto chunk = std::move(self->inbox_.front());
                self->inbox_.pop_front();
                // Acknowledgements follow this count and not the bytes received, so a slow reader
                // holds the peer back once its window is full.
                self->consumed_ += chunk.size();
                self->maybeAck();
                co_return std::optional<Bytes>(std::move(chunk));
            }
            if (self->inboxClosed_) co_return std::nullopt;
            const auto generation = self->readable_.generation();
            co_await self->readable_.wait(generation);
            if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
        }
    });
}

// Completes when all bytes are in the replay buffer, not when they are sent or acknowledged. If it
// throws part-way, because of a close, a failure or cancellation, the bytes already taken remain
// part of the stream.
Awaitable<void> ResumableStream::write(Bytes bytes) {
    auto self = shared_from_this();
    return onActor([self, bytes = std::move(bytes)]() -> Awaitable<void> {
        // Held for the whole call, so that a large write waiting for room is not interleaved with
        // the bytes of another writer.
        auto turn = co_await self->writers_.acquire();
        std::size_t position = 0;
        while (position < bytes.size()) {
            if (self->failed_ || self->localClosed_) throw TransportError::closed();
            const auto unacked = static_cast<std::int64_t>(self->written_ - self->acked_);
            // Room is what the window leaves over. With `maxUnacked` 1,000 and 900 bytes
            // unacknowledged, a write of 250 stores 100 now and waits for an acknowledgement
            // before it goes on.
            const auto room = self->config_.maxUnacked - unacked;
            if (room < 1) {
                const auto generation = self->room_.generation();
                co_await self->room_.wait(generation);
                if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
                continue;
            }
            const auto n = std::min(static_cast<std::size_t>(room), bytes.size() - position);
            self->replay_.append(ByteView(bytes).subspan(position, n));
            self->written_ += n;
            // Without an active path the bytes just wait in the buffer; `activateLocally` wakes
            // the sender when a path takes over.
            if (self->active_) self->signal(*self->active_);
            position += n;
        }
    });
}

// May be called from any thread: the check of `closer_` runs on the strand, so a repeated call
// finds the first closer and does nothing.
void ResumableStream::close() {
    auto self = shared_from_this();
    asio::dispatch(strand(), [self] {
        if (self->closer_.valid()) return;
        self->closer_ = Task::spawnOn(self->strand(), [self]() { return self->closeLocally(); });
    });
}

Awaitable<void> ResumableStream::closeLocally() {
    if (localClosed_ || failed_) co_return;
    // Set before the wake-ups, so that a waiting writer sees it and throws instead of waiting
    // again. It also makes the sender issue the FIN once all data is out.
    localClosed_ = true;
    wakeWriters();
    closeInbox();
    if (active_) {
        signal(*active_);
        const auto generation = finHandedOver_.generation();
        // The FIN goes out behind the data still unsent; a link that cannot take it in time is
        // closed regardless.
        std::weak_ptr<ResumableStream> weak = weak_from_this();
        auto timer = sleeper_.startTimer(config_.activationTimeout, strand(), [weak] {
            if (auto self = weak.lock()) self->resolveFin();
        });
        if (!finSent_) co_await finHandedOver_.wait(generation);
        timer->cancel();
    }
    closeAllPaths();
}

// Marks the end of input and wakes readers so that they notice. Chunks already in the inbox can
// still be read.
void ResumableStream::closeInbox() {
    inboxClosed_ = true;
    readable_.fire();
}

// Accepts data only without gaps, while overlap is normal after a path switch, when the peer may
// repeat bytes. With 100 bytes received, 25 bytes at offset 90 have 10 skipped and 15 kept, which
// brings the count to 115. A chunk that holds nothing new is dropped silently.
void ResumableStream::receive(std::uint64_t offset, Bytes bytes) {
    if (offset > receivedBytes_)
        throw malformed("gap: data at " + std::to_string(offset) + ", have " +
                        std::to_string(receivedBytes_));
    const auto skip = receivedBytes_ - offset;
    if (bytes.empty() || skip >= bytes.size()) return;
    const auto fresh = bytes.size() - static_cast<std::size_t>(skip);
    // A peer keeps at most its window unacknowledged, and acknowledgements follow what was read: more
    // unread bytes than that would have the stream hold whatever the peer chose to send.
    if (receivedBytes_ + fresh - consumed_ > static_cast<std::uint64_t>(config_.maxUnacked))
        throw malformed("data beyond window");
    if (skip > 0) bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(skip));
    receivedBytes_ += fresh;
    inbox_.push_back(std::move(bytes));
    wakeReader();
    // The FIN can overtake data that is still under way on another path, so the end is checked
    // again after each delivery.
    if (peerFin_ && receivedBytes_ >= *peerFin_) closeInbox();
}

// An acknowledgement at or below `acked_` is stale and ignored, which makes repeats and late
// arrivals from an older path harmless. One beyond `written_` is a protocol error.
void ResumableStream::inboundAck(std::uint64_t n) {
    if (n > written_) throw malformed("ack beyond written");
    if (n <= acked_) return;
    acked_ = n;
    replay_.discard(n);
    // After a switch `sent_` may have gone back to 500 when an acknowledgement of 800 arrives. It
    // must jump to 800, because the replay buffer no longer holds anything below that.
    sent_ = std::max(sent_, acked_);
    wakeWriters();
}

// `n` is the total length of the peer's stream. If bytes below it are still missing, the inbox
// stays open and `receive` closes it when they arrive.
void ResumableStream::inboundFin(std::uint64_t n) {
    peerFin_ = n;
    if (receivedBytes_ >= n) closeInbox();
}

// Acknowledges at once when `ackBytes` have been read since the last acknowledgement; smaller
// amounts start one delay timer, which covers whatever else is read until it fires.
void ResumableStream::maybeAck() {
    const auto pending = consumed_ - ackSent_;
    if (pending >= static_cast<std::uint64_t>(config_.ackBytes)) {
        queueAck(false);
    } else if (pending > 0 && !ackTimer_) {
        std::weak_ptr<ResumableStream> weak = weak_from_this();
        ackTimer_ = sleeper_.startTimer(config_.ackDelay, strand(), [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->ackTimer_.reset();
            self->queueAck(false);
        });
    }
}

// With no active path `ackSent_` stays as it is, so nothing counts as acknowledged that was not
// queued. `force` is for a newly activated path, which must carry the current position even when
// it has not changed.
void ResumableStream::queueAck(bool force) {
    if (!active_) return;
    if (!force && ackSent_ >= consumed_) return;
    queueControl(*active_, LinkFrame::Ack{consumed_});
    ackSent_ = consumed_;
    signal(*active_);
}

void ResumableStream::queueControl(Path& path, LinkFrame frame) {
    // Acknowledgements are cumulative: one still waiting to go out is brought up to date instead of
    // queueing another behind a stalled link.
    if (auto* ack = std::get_if<LinkFrame::Ack>(&frame.value)) {
        for (auto& queued : path.control) {
            if (auto* waiting = std::get_if<LinkFrame::Ack>(&queued.value)) {
                waiting->value = ack->value;
                return;
            }
        }
    }
    // Bounds the memory a peer can tie up by causing answers without draining the link. The
    // exception makes the calling loop give the path up.
    if (path.control.size() >= maxControlFrames) throw malformed("too many control frames queued");
    path.control.push_back(std::move(frame));
}

// Adds a link as the path of its kind, taking the place of an existing one. `peerReceived` counts
// only when the link is to be active at once: it says how much of our data the peer already has.
Awaitable<void> ResumableStream::attach(std::shared_ptr<ByteStream> link, VLLinkKind kind, bool active,
                                        std::uint64_t peerReceived) {
    auto self = shared_from_this();
    return onActor([self, link = std::move(link), kind, active, peerReceived]() -> Awaitable<void> {
        if (self->failed_ || self->localClosed_) {
            link->close();
            co_return;
        }
        // Checked before the link replaces anything, so that a refused link leaves the path of its
        // kind as it was, still known to the stream.
        if (active && peerReceived > self->written_) {
            self->log_.warn("link.path_refused", LogField::state("reason", PathEnd::protocol));
            link->close();
            co_return;
        }
        auto path = std::make_shared<Path>();
        path->stream = link;
        path->link = kind;
        path->lastInbound = path->lastProbe = self->now();
        PathPtr replaced;
        if (auto found = self->byLink_.find(kind); found != self->byLink_.end()) replaced = found->second;
        self->byLink_[kind] = path;
        // Comes before the old path is failed, so that replacing the active path by an active one
        // never leaves the stream without a path and starts no grace timer. `pathFailed` finds the
        // new path under this kind and leaves the map entry alone.
        if (active) self->activateLocally(path, peerReceived);
        if (replaced) {
            self->log_.info("link.path_failed", LogField::state("reason", PathEnd::replaced));
            self->pathFailed(replaced);
        }
        self->publish();
        self->startTasks(path);
        co_return;
    });
}

void ResumableStream::startTasks(const PathPtr& path) {
    auto self = shared_from_this();
    path->reader = Task::spawnOn(strand(), [self, path]() { return self->readLoop(path); });
    path->sender = Task::spawnOn(strand(), [self, path]() { return self->writeLoop(path); });
    path->watcher = Task::spawnOn(strand(), [self, path]() { return self->watchLoop(path); });
}

void ResumableStream::activateLocally(const PathPtr& path, std::uint64_t peerReceived) {
    if (peerReceived > written_)
        throw malformed("peer claims " + std::to_string(peerReceived) + " of " + std::to_string(written_) +
                        " bytes");
    if (active_ && active_ != path) {
        // The path losing its role is now judged by the standby timeout. Fresh stamps give it that
        // whole period instead of counting silence from its time as the active path.
        active_->lastInbound = now();
        active_->lastProbe = active_->lastInbound;
    }
    active_ = path;
    // Sending resumes at what the peer has, but never below `acked_`, which the replay buffer has
    // already freed. With 2,000 written, 300 acknowledged and 500 received by the peer, it goes on
    // at 500.
    sent_ = std::max(peerReceived, acked_);
    graceTimer_.reset();
    queueAck(true);
    signal(*path);
    publish();
}

// Takes the promise out before resolving it, so that an answer, a timeout and a path failure can
// all come here and only the first one counts.
void ResumableStream::resolveActivation(Path& path, bool ok) {
    if (!path.activation) return;
    auto waiting = std::move(*path.activation);
    path.activation.reset();
    waiting.resolve(ok);
}

// Asks the peer to move the stream to an attached path and waits for ACTIVATED, the timeout or the
// failure of the path. The current path keeps carrying data until `handle` sees the answer.
Awaitable<bool> ResumableStream::activate(VLLinkKind kind) {
    auto self = shared_from_this();
    return onActor([self, kind]() -> Awaitable<bool> {
        auto found = self->byLink_.find(kind);
        if (found == self->byLink_.end()) co_return false;
        auto path = found->second;
        if (path == self->active_) co_return true;
        try {
            // Reports bytes received, not bytes read: what waits in the inbox is already here and
            // need not be sent again.
            self->queueControl(*path, LinkFrame::Activate{self->receivedBytes_});
        } catch (const LinkProtocolError&) {
            self->log_.warn("link.path_failed", LogField::state("reason", PathEnd::protocol));
            self->pathFailed(path);
            co_return false;
        }
        self->signal(*path);
        self->resolveActivation(*path, false);
        Promise<bool> answer;
        path->activation = answer;
        std::weak_ptr<ResumableStream> weakSelf = self;
        std::weak_ptr<Path> weakPath = path;
        auto timer =
            self->sleeper_.startTimer(self->config_.activationTimeout, self->strand(), [weakSelf, weakPath] {
                auto stream = weakSelf.lock();
                auto waiting = weakPath.lock();
                if (stream && waiting) stream->resolveActivation(*waiting, false);
            });
        bool ok = false;
        try {
            ok = co_await answer.take();
        } catch (...) {
            // The caller gave up: the activation is withdrawn, the path stays as it is.
            timer->cancel();
            // A later call may have put its own promise here in the meantime, and that one must
            // stay.
            if (path->activation && path->activation->sameAs(answer)) path->activation.reset();
            throw;
        }
        timer->cancel();
        if (!ok) {
            self->log_.info("link.path_failed", LogField::state("reason", PathEnd::unanswered));
            self->pathFailed(path);
        }
        co_return ok;
    });
}

// Dropping the active path does not end the stream: it starts the grace period, in which another
// path can be activated. A kind with no path is ignored.
Awaitable<void> ResumableStream::dropPath(VLLinkKind kind) {
    auto self = shared_from_this();
    return onActor([self, kind]() -> Awaitable<void> {
        if (auto found = self->byLink_.find(kind); found != self->byLink_.end()) {
            auto path = found->second;
            self->log_.info("link.path_failed", LogField::state("reason", PathEnd::dropped));
            self->pathFailed(path);
        }
        co_return;
    });
}

// Applies one frame. A violation throws `LinkProtocolError`, which `readLoop` turns into the loss
// of this path and not of the stream. ACTIVATE and PROBE go only to the phone, ACTIVATED only to
// the Mac.
void ResumableStream::handle(const PathPtr& path, LinkFrame frame) {
    std::visit(
        [&](auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, LinkFrame::Data>) {
                receive(f.offset, std::move(f.bytes));
            } else if constexpr (std::is_same_v<F, LinkFrame::Ack>) {
                inboundAck(f.value);
            } else if constexpr (std::is_same_v<F, LinkFrame::Activate>) {
                if (role_ == LinkRole::mac) throw malformed("ACTIVATE sent to the Mac");
                // Queued before the activation, which makes the sender eligible to send data;
                // control frames go first, so the Mac gets its answer ahead of any resumed bytes.
                queueControl(*path, LinkFrame::Activated{receivedBytes_});
                activateLocally(path, f.value);
            } else if constexpr (std::is_same_v<F, LinkFrame::Activated>) {
                if (role_ == LinkRole::phone) throw malformed("ACTIVATED sent to the phone");
                // An answer that comes after the timeout or after the caller gave up finds no
                // promise and changes nothing.
                if (path->activation) {
                    activateLocally(path, f.value);
                    resolveActivation(*path, true);
                }
            } else if constexpr (std::is_same_v<F, LinkFrame::Fin>) {
                inboundFin(f.value);
            } else if constexpr (std::is_same_v<F, LinkFrame::Probe>) {
                if (role_ == LinkRole::mac) throw malformed("PROBE sent to the Mac");
                queueControl(*path, LinkFrame::ProbeAck{f.value});
                signal(*path);
            } else {
                // A probe's answer: the chunk that carried it has refreshed the path already.
            }
        },
        frame.value);
}

// Feeds what the link delivers through a decoder of its own, so a frame cut off by a lost link
// never mixes with bytes from the next one. It ends when the link ends, fails or breaks the
// protocol, or when the path was given up elsewhere.
Awaitable<void> ResumableStream::readLoop(PathPtr path) {
    LinkFraming::Decoder decoder;
    try {
        for (;;) {
            auto chunk = co_await path->stream->read();
            if (path->dead) co_return;
            if (!chunk) {
                log_.info("link.path_failed", LogField::state("reason", PathEnd::ended));
                pathFailed(path);
                co_return;
            }
            if (chunk->empty()) continue;
            auto frames = decoder.feed(*chunk);
            if (!frames) {
                log_.warn("link.path_failed", LogField::state("reason", PathEnd::badFrame));
                pathFailed(path);
                co_return;
            }
            // Stamped before the frames are handled, so every kind of frame counts as a sign of
            // life.
            path->lastInbound = now();
            for (auto& frame : *frames) {
                handle(path, std::move(frame));
                if (path->dead) co_return;
            }
        }
    } catch (const LinkProtocolError&) {
        log_.warn("link.path_failed", LogField::state("reason", PathEnd::protocol));
    } catch (...) {
        if (isCancellation(std::current_exception())) co_return;
        absorbFailure(log_, "link.path_failed", LogField::state("reason", PathEnd::readFailed));
    }
    pathFailed(path);
}

// Sends in a fixed order: control frames, then data if this is the active path, then the FIN. The
// choice is made anew after each write, so an acknowledgement waits for one data frame at most and
// a path that lost its role stops sending data at the next turn.
Awaitable<void> ResumableStream::writeLoop(PathPtr path) {
    try {
        for (;;) {
            // Taken before the state is examined, so that a signal raised during one of the writes
            // below is not lost to the wait.
            const auto generation = path->wake.generation();
            for (;;) {
                if (path->dead) co_return;
                if (!path->control.empty()) {
                    auto frame = std::move(path->control.front());
                    path->control.pop_front();
                    auto encoded = LinkFraming::encode(frame);
                    if (!encoded) throw encoded.error();
                    co_await path->stream->write(std::move(*encoded));
                    continue;
                }
                if (path == active_ && sent_ < written_) {
                    const auto n = static_cast<std::size_t>(
                        std::min<std::uint64_t>(written_ - sent_, LinkFraming::maxDataBytes));
                    const auto header = LinkFraming::dataHeader(sent_, static_cast<std::int64_t>(n));
                    Bytes frame;
                    frame.reserve(header.size() + n);
                    frame.assign(header.begin(), header.end());
                    replay_.copy(sent_, n, frame);
                    // Advanced before the write suspends. An acknowledgement or activation may
                    // move `sent_` in the meantime, and adding `n` afterwards would skip bytes.
                    sent_ += n;
                    co_await path->stream->write(std::move(frame));
                    continue;
                }
                // Reached only when `sent_` has caught up with `written_`, so the FIN follows all
                // data, and its value is the final length.
                if (path == active_ && localClosed_ && !finSent_) {
                    finSent_ = true;
                    auto fin = LinkFraming::encode(LinkFrame::Fin{written_});
                    if (!fin) throw fin.error();
                    // The closer goes on once the FIN has been handed to the link (or the link
                    // failed), so that closing the paths does not cut it off.
                    try {
                        co_await path->stream->write(std::move(*fin));
                    } catch (...) {
                        resolveFin();
                        throw;
                    }
                    resolveFin();
                    continue;
                }
                break;
            }
            co_await path->wake.wait(generation);
            if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
        }
    } catch (...) {
        if (isCancellation(std::current_exception())) co_return;
        // A write error on a dead path is the result of `pathFailed` closing the link, and has
        // been logged already.
        if (!path->dead)
            absorbFailure(log_, "link.path_failed", LogField::state("reason", PathEnd::writeFailed));
    }
    pathFailed(path);
}

// Detects silent links and, on the Mac, sends the probes that keep them answering. Each round
// looks at the role of the path afresh, as it may change between active and standby during a
// sleep.
Awaitable<void> ResumableStream::watchLoop(PathPtr path) {
    const bool mac = role_ == LinkRole::mac;
    try {
        while (!path->dead) {
            const auto t = now();
            const auto idle = t - path->lastInbound;
            Nanoseconds wait{};
            // The phone sets no silence limit on its active path; it only wakes now and then to
            // see whether the path has become a standby one.
            if (path == active_ && !mac) {
                wait = config_.probeInterval;
            } else if (path == active_) {
                if (idle > config_.activeTimeout) {
                    log_.info("link.path_failed", LogField::state("reason", PathEnd::silent));
                    pathFailed(path);
                    co_return;
                }
                if (idle >= config_.activeProbeAfter && t - path->lastProbe >= config_.activeProbeAfter) {
                    path->lastProbe = t;
                    queueControl(*path, LinkFrame::Probe{wholeMicros(t)});
                    signal(*path);
                }
                // Wakes for the next probe or just past the timeout, whichever is first. Were
                // `activeProbeAfter` 2 s and `activeTimeout` 6 s, with both stamps at 10 s, that
                // would be 12 s and not 16.001 s. The extra millisecond is there because the
                // timeout test is a strict comparison.
                const auto next =
                    std::min(std::max(path->lastProbe, path->lastInbound) + config_.activeProbeAfter,
                             path->lastInbound + config_.activeTimeout + 1ms);
                wait = std::clamp(next - t, Nanoseconds(1ms),
                                  std::max<Nanoseconds>(config_.activeProbeAfter, 1ms));
            } else {
                if (idle > config_.standbyTimeout) {
                    log_.info("link.path_failed", LogField::state("reason", PathEnd::silent));
                    pathFailed(path);
                    co_return;
                }
                auto next = path->lastInbound + config_.standbyTimeout + 1ms;
                // Only the mac probes a standby path; the phone has no probe due at all.
                if (mac) {
                    if (t - path->lastProbe >= config_.probeInterval) {
                        path->lastProbe = t;
                        queueControl(*path, LinkFrame::Probe{wholeMicros(t)});
                        signal(*path);
                    }
                    next = std::min(next, path->lastProbe + config_.probeInterval);
                    // The upper bound is the active probe time, so that a standby path made active
                    // during the sleep is soon watched by the stricter rules. The lower bound of 1
                    // ms keeps the loop from spinning, and the inner `max` keeps the clamp's
                    // limits in order.
                    wait = std::clamp(next - t, Nanoseconds(1ms),
                                      std::max<Nanoseconds>(config_.activeProbeAfter, 1ms));
                } else {
                    wait = std::max<Nanoseconds>(next - t, 1ms);
                }
            }
            co_await sleeper_.sleep(wait);
        }
    } catch (const LinkProtocolError&) {
        log_.warn("link.path_failed", LogField::state("reason", PathEnd::protocol));
        pathFailed(path);
    } catch (...) {
        if (!isCancellation(std::current_exception())) {
            absorbFailure(log_, "link.path_failed", LogField::state("reason", PathEnd::silent));
            pathFailed(path);
        }
    }
}

// The single way out for a path, reached from its loops, a replacement, a drop or the close.
// `dead` is set first, so later calls return at once. The sender ends on the signal, the reader
// when the link closes, and the watcher by cancellation.
void ResumableStream::pathFailed(const PathPtr& path) {
    if (path->dead) return;
    path->dead = true;
    // The kind may already belong to a replacement, which must not be erased.
    if (auto found = byLink_.find(path->link); found != byLink_.end() && found->second == path)
        byLink_.erase(found);
    if (active_ == path) {
        active_.reset();
        if (!failed_ && !localClosed_) startGrace();
    }
    resolveActivation(*path, false);
    path->control.clear();
    signal(*path);
    path->stream->close();
    path->watcher.cancel();
    publish();
}

// Gives the stream a limited time without an active path, after which it fails for good. The weak
// pointer keeps the timer from prolonging the stream's life, and the checks cover a path activated
// before the callback runs.
void ResumableStream::startGrace() {
    std::weak_ptr<ResumableStream> weak = weak_from_this();
    graceTimer_ = sleeper_.startTimer(config_.grace, strand(), [weak] {
        auto self = weak.lock();
        if (!self || self->active_ || self->failed_) return;
        self->log_.info("link.stream_failed", LogField::state("reason", PathEnd::silent));
        // Set before the wake-ups, so that blocked writers find it and throw. Readers still get
        // what is in the inbox.
        self->failed_ = true;
        self->wakeWriters();
        self->closeInbox();
        self->closeAllPaths();
        self->publish();
    });
}

void ResumableStream::closeAllPaths() {
    // Works on a copy, because `pathFailed` erases from `byLink_`.
    std::vector<PathPtr> paths;
    for (auto& [kind, path] : byLink_)
        paths.push_back(path);
    for (auto& path : paths)
        pathFailed(path);
    // A local close ends in the same final state as a failure, which is what makes `publish`
    // finish the observers' streams.
    if (localClosed_) failed_ = true;
    if (failed_) graceTimer_.reset();
    publish();
}

StreamPaths ResumableStream::snapshot() const {
    StreamPaths state;
    if (active_) state.active = active_->link;
    for (const auto& [kind, path] : byLink_)
        state.open.insert(kind);
    state.failed = failed_;
    return state;
}

// Tells observers about a change and skips a state equal to the last one. A failed state is the
// last: the observers are removed and their streams finished after receiving it.
void ResumableStream::publish() {
    const auto state = snapshot();
    std::vector<AsyncStream<StreamPaths>::Continuation> targets;
    {
        std::lock_guard guard(observersLock_);
        if (state == lastPublished_) return;
        lastPublished_ = state;
        for (auto& [id, continuation] : observers_)
            targets.push_back(continuation);
        if (state.failed) observers_.clear();
    }
    // Outside the lock: a stream's termination handler takes it.
    for (auto& continuation : targets) {
        continuation.yield(state);
        if (state.failed) continuation.finish();
    }
}

// Takes the lock instead of the strand, so it can be called from any thread. It returns the last
// published state, not a fresh snapshot.
StreamPaths ResumableStream::paths() const {
    std::lock_guard guard(observersLock_);
    return lastPublished_;
}

// Each stream begins with the current state. That first value and the registration share one lock,
// so a concurrent `publish` is either already contained in the first value or reaches the new
// observer, and no change falls between. On a failed stream the caller gets the final state and
// then the end.
AsyncStream<StreamPaths> ResumableStream::pathUpdates() {
    auto [stream, continuation] = AsyncStream<StreamPaths>::make(Buffering::unbounded());
    std::uint64_t id = 0;
    bool ended = false;
    {
        std::lock_guard guard(observersLock_);
        continuation.yield(lastPublished_);
        ended = lastPublished_.failed;
        if (!ended) {
            id = nextObserver_++;
            observers_.emplace(id, continuation);
        }
    }
    if (ended) {
        continuation.finish();
        return std::move(stream);
    }
    // Installed after the lock is released, since the handler takes the same lock. The weak
    // pointer lets an observer outlive the stream.
    std::weak_ptr<ResumableStream> weak = weak_from_this();
    continuation.onTermination([weak, id](StreamTermination) {
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->observersLock_);
            self->observers_.erase(id);
        }
    });
    return std::move(stream);
}

} // namespace velmora
