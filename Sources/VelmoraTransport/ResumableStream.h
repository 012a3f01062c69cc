#pragma once

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/AsyncLock.h"
#include "VelmoraCore/AsyncSignal.h"
#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/LinkFraming.h"
#include "VelmoraTransport/ByteStream.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace velmora {

/// Which end of a resumable stream this is. The computer is always `mac`; `phone` exists for the
/// peer's side (the simulated phone in tests).
enum class LinkRole { mac, phone };

/// The limits and periods of one resumable stream; every duration runs on the stream's clock.
struct ResumableConfig {
    /// Most bytes written and not yet acknowledged, and so the largest the replay buffer grows; also
    /// the most bytes received and not yet read that the stream holds for its reader.
    std::int64_t maxUnacked = 0;
    /// Consumed bytes at which an acknowledgement goes out at once.
    std::int64_t ackBytes = 0;
    /// Longest delay before a smaller amount is acknowledged.
    Nanoseconds ackDelay{};
    /// How long the stream may be without an active path before it fails.
    Nanoseconds grace{};
    /// Probe period of a standby path (mac); sleep of the phone's watcher on its active path.
    Nanoseconds probeInterval{};
    /// Inbound silence after which a standby path fails.
    Nanoseconds standbyTimeout{};
    /// Longest wait for the answer to an activation, and for the FIN when closing.
    Nanoseconds activationTimeout{};
    /// Inbound silence on the active path after which the mac probes, and the spacing of its probes.
    Nanoseconds activeProbeAfter{};
    /// Inbound silence after which the active path fails (mac).
    Nanoseconds activeTimeout{};

    /// The values every stream of a phone session's link manager uses.
    static ResumableConfig linkManager() {
        using namespace std::chrono_literals;
        return {8'388'608, 262'144, 20ms, 15s, 5s, 15s, 1s, 1s, 3s};
    }
};

/// The published path state of a resumable stream.
struct StreamPaths {
    std::optional<VLLinkKind> active;
    std::set<VLLinkKind> open;
    bool failed = false;
    friend bool operator==(const StreamPaths&, const StreamPaths&) = default;
};

/// The bytes written and not yet acknowledged, in a ring that starts at 64 KiB (or the limit, if
/// smaller), doubles on demand up to `maxBytes` and never shrinks. Holds stream offsets
/// [start, start + size).
class ReplayBuffer {
public:
    explicit ReplayBuffer(std::int64_t maxBytes);

    /// Adds bytes at the end; the caller keeps size + bytes within `maxBytes`.
    void append(ByteView bytes);
    /// Drops every byte below `offset`.
    void discard(std::uint64_t offset);
    /// Appends the `count` bytes at stream offsets [offset, offset + count) to `out`; the caller
    /// keeps the range within what is held.
    void copy(std::uint64_t offset, std::size_t count, Bytes& out) const;

    std::uint64_t start() const { return start_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return buf_.size(); }

private:
    void ensure(std::size_t needed);
    void copyOut(std::uint64_t offset, std::size_t count, std::uint8_t* out) const;

    std::size_t maxBytes_;
    Bytes buf_;
    std::size_t head_ = 0;
    std::uint64_t start_ = 0;
    std::size_t size_ = 0;
};

/// A byte stream that outlives the links it travels on. Its bytes cross one link at a time (the
/// active path) while other links may stand by; when a link breaks, the stream carries on over
/// another without losing or repeating a byte: every written byte stays in the replay buffer until
/// the peer acknowledges it, and a path that becomes active resends from what the peer reports as
/// received. Each side acknowledges what its reader consumed, which is also the flow control:
/// writers wait while `maxUnacked` bytes are unacknowledged.
///
/// An actor: its operations, the three tasks of every path (reader, sender, watcher) and its timers
/// run on its strand. One reader at a time; any number of writers, served in call order. Whatever
/// goes wrong on one link (it ends, fails, breaks the framing, sends an impossible value, falls
/// silent) fails that path alone, closing its byte stream and logging one line; the stream goes on
/// over the others and, having lost its active path, fails after `grace` without a new one. What the
/// peer can make it hold is bounded: `maxUnacked` unread bytes (beyond that the path fails), one
/// frame in each path's decoder, and `maxControlFrames` queued control frames per path.
///
/// The path tasks and timers hold the stream; they end when their paths die, so a stream that is
/// closed (or has failed) is released once its last link has gone. A stream dropped without `close`
/// keeps its links until they fail.
class ResumableStream final : public ByteStream,
                              public Actor,
                              public std::enable_shared_from_this<ResumableStream> {
public:
    /// Control frames a path queues at most; a peer that makes it queue more loses the path.
    static constexpr std::size_t maxControlFrames = 1'024;

    /// A stream with no paths; nothing runs until one is attached. `clock` and `sleeper` must outlive
    /// the stream and its tasks.
    static std::shared_ptr<ResumableStream> create(const Executor& executor, Bytes id, LinkRole role,
                                                   std::optional<Fingerprint> peerFingerprint,
                                                   ResumableConfig config, const DeviceClock& clock,
                                                   Sleeper& sleeper, RedactingLogger log);
    /// As above, the stream holding the clock and the sleeper for as long as it lives: its tasks (the
    /// read loop of a path above all) may outlast whoever made it.
    static std::shared_ptr<ResumableStream> create(const Executor& executor, Bytes id, LinkRole role,
                                                   std::optional<Fingerprint> peerFingerprint,
                                                   ResumableConfig config,
                                                   std::shared_ptr<const DeviceClock> clock,
                                                   std::shared_ptr<Sleeper> sleeper, RedactingLogger log);

    const Bytes& id() const { return id_; }
    LinkRole role() const { return role_; }

    /// Bytes received in order (what the peer resumes from).
    Awaitable<std::uint64_t> received();
    /// Bytes written and not yet acknowledged.
    Awaitable<std::uint64_t> unacknowledged();

    // ByteStream
    /// The next chunk as one data frame carried it (never joined or split); nothing at the end.
    Awaitable<std::optional<Bytes>> read() override;
    /// Takes all the bytes into the replay buffer, waiting for room. Fails with
    /// TransportError::closed once the stream is closed or has failed; bytes taken before stay taken.
    Awaitable<void> write(Bytes bytes) override;
    /// Starts the orderly close: the rest of the data and the FIN go out on the active path (waiting
    /// at most `activationTimeout`), then every path closes and the stream has ended for good.
    void close() override;
    std::optional<Fingerprint> peerFingerprint() const override { return peerFingerprint_; }

    /// Adds `link` as the path of its kind, replacing (and closing) an earlier one of that kind.
    /// With `active`, it becomes the active path at once and sending resumes from `peerReceived`; a
    /// `peerReceived` beyond what was written refuses the link (it is closed and the earlier path of
    /// its kind stays). On a failed or closed stream the link is closed and nothing is attached.
    Awaitable<void> attach(std::shared_ptr<ByteStream> link, VLLinkKind kind, bool active,
                           std::uint64_t peerReceived);
    /// Mac role: asks the phone to switch to the path of `kind` and waits for its answer. False when
    /// there is no such path, or when the phone does not answer within `activationTimeout` or the
    /// path fails meanwhile (the path is then failed).
    Awaitable<bool> activate(VLLinkKind kind);
    /// Fails and closes the path of `kind`, if any.
    Awaitable<void> dropPath(VLLinkKind kind);
    /// The current path state.
    StreamPaths paths() const;
    /// The current path state at once, then every change; the stream ends after the state that has
    /// `failed` set.
    AsyncStream<StreamPaths> pathUpdates();

    ResumableStream(const Executor& executor, Bytes id, LinkRole role,
                    std::optional<Fingerprint> peerFingerprint, ResumableConfig config,
                    const DeviceClock& clock, Sleeper& sleeper, RedactingLogger log);
    ~ResumableStream() override;

private:
    struct Path {
        std::shared_ptr<ByteStream> stream;
        VLLinkKind link{};
        std::deque<LinkFrame> control;
        AsyncSignal wake;
        Nanoseconds lastInbound{};
        Nanoseconds lastProbe{};
        std::optional<Promise<bool>> activation;
        bool dead = false;
        Task reader;
        Task sender;
        Task watcher;
    };
    using PathPtr = std::shared_ptr<Path>;

    Nanoseconds now() const;
    void receive(std::uint64_t offset, Bytes bytes);
    void inboundAck(std::uint64_t n);
    void inboundFin(std::uint64_t n);
    void maybeAck();
    void queueAck(bool force);
    void queueControl(Path& path, LinkFrame frame);
    void signal(Path& path) { path.wake.fire(); }
    void closeInbox();
    void wakeReader() { readable_.fire(); }
    void wakeWriters() { room_.fire(); }
    void resolveFin() { finHandedOver_.fire(); }
    Awaitable<void> closeLocally();

    void activateLocally(const PathPtr& path, std::uint64_t peerReceived);
    void resolveActivation(Path& path, bool ok);
    void handle(const PathPtr& path, LinkFrame frame);
    void pathFailed(const PathPtr& path);
    void startGrace();
    void closeAllPaths();
    void publish();
    void startTasks(const PathPtr& path);
    Awaitable<void> readLoop(PathPtr path);
    Awaitable<void> writeLoop(PathPtr path);
    Awaitable<void> watchLoop(PathPtr path);
    StreamPaths snapshot() const;

    const Bytes id_;
    const LinkRole role_;
    const std::optional<Fingerprint> peerFingerprint_;
    const ResumableConfig config_;
    const DeviceClock& clock_;
    Sleeper& sleeper_;
    // What `clock_` and `sleeper_` refer to, when the stream holds them; set once, before any task.
    std::shared_ptr<const DeviceClock> heldClock_;
    std::shared_ptr<Sleeper> heldSleeper_;
    const RedactingLogger log_;
    const std::uint64_t createdAt_;

    // Touched only on the actor.
    ReplayBuffer replay_;
    std::uint64_t acked_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t sent_ = 0;
    AsyncLock writers_;
    AsyncSignal room_;
    bool finSent_ = false;
    AsyncSignal finHandedOver_;

    std::uint64_t receivedBytes_ = 0;
    std::deque<Bytes> inbox_;
    bool inboxClosed_ = false;
    AsyncSignal readable_;
    std::uint64_t consumed_ = 0;
    std::uint64_t ackSent_ = 0;
    std::unique_ptr<SleepTimer> ackTimer_;
    std::optional<std::uint64_t> peerFin_;

    PathPtr active_;
    std::map<VLLinkKind, PathPtr> byLink_;
    std::unique_ptr<SleepTimer> graceTimer_;
    bool failed_ = false;
    bool localClosed_ = false;
    Task closer_;

    // The published state and its subscribers, shared with any thread.
    mutable std::mutex observersLock_;
    StreamPaths lastPublished_;
    std::map<std::uint64_t, AsyncStream<StreamPaths>::Continuation> observers_;
    std::uint64_t nextObserver_ = 0;
};

} // namespace velmora
