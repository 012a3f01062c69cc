#pragma once

// The desktop side of clipboard synchronisation for one connection to the phone. An actor that owns
// one sync engine and one pasteboard watcher for its whole life (across the phone sessions it
// serves): it polls the local clipboard through a PasteboardReader, sends local clips as clip_push
// requests (large representations and images on the session's clipboard bulk channel first), applies
// the phone's clips through the owner's write function, answers the phone's clipboard state, and
// publishes a small status.
//
// Threading: every operation runs on the feature's strand and is re-entrant at its suspension points.
// The router handler never waits for a clip to be fetched or written: it queues the phone's clip_push
// and clip_state envelopes for the feature's own worker, which handles them one at a time in arrival
// order, so a slow blob never holds up the phone's other envelopes (Bye, clock sync, notifications).
// The blobs of a clip are waited for by a task of its own, at most one at a time: the worker goes on
// meanwhile, and a newer clip from the phone cancels the wait (only the newest clip matters; the
// older one is acknowledged `applied` false, superseded, and its transfer abandoned). A blob is
// waited for at most `blobTimeout`; a clip whose blob does not come is acknowledged `applied` false.
//
// Memory: a clip's representations share their buffers (`SharedBytes`) with every holder, the owner's
// write, the engine and the recent clips, so an image from the phone is held once. A phone order
// beyond what the clock may follow (`ClipboardSyncEngine::maxOrderLead`) is refused and logged
// ("clip.order_refused").
//
// Ownership: `stop()` cancels and awaits the watching task and the worker; owners call it before they
// drop the feature. No operation reports an error: failures are absorbed and logged without content.

#include "FeatureClipboard/ClipSendOutcome.h"
#include "FeatureClipboard/ClipboardSyncEngine.h"
#include "FeatureClipboard/PasteboardWatcher.h"

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/RateLimitedLog.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraSession/MacRouter.h"
#include "VelmoraSession/PhoneFeature.h"
#include "VelmoraSession/PhoneSession.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora {

/// A clip received from the phone, as the desktop's list of recent clips shows it.
struct RecentClip {
    /// A fresh random UUID (lowercase, 8-4-4-4-12).
    std::string id;
    ClipContent content;
    std::chrono::system_clock::time_point receivedAt;

    /// The first 80 user-perceived characters of the text; "Image" for an item without text whose
    /// first representation is an image; "Clip" otherwise.
    std::string preview() const;
    bool operator==(const RecentClip&) const = default;
};

/// Which phone clip was put on this computer's clipboard: the phone's stamp of it, never its content
/// (its hash would let anyone who reads it test guesses of a password). A phone that still holds the
/// clip pushes it again with the same stamp, at every session that lacks it.
struct AppliedPhoneClip {
    std::string originDeviceID;
    std::uint64_t originSeq = 0;
    std::uint64_t order = 0;
    std::int64_t createdAtUs = 0;

    static AppliedPhoneClip of(const VLClipMeta& meta);
    bool operator==(const AppliedPhoneClip&) const = default;
};

class ClipboardMacFeature : public Actor,
                            public PhoneFeature,
                            public std::enable_shared_from_this<ClipboardMacFeature> {
public:
    struct Status {
        bool needsPasteboardApproval = false;
        /// Newest first, at most `maxRecent`.
        std::vector<RecentClip> recent;
        ClipSettings settings;
        bool operator==(const Status&) const = default;
    };

    /// Puts a clip from the phone on the local clipboard; `sensitive` as the phone marked it.
    using Write = std::function<Awaitable<void>(ClipContent content, bool sensitive)>;
    /// Keeps the stamp of the phone clip just written, for the next start (`Dependencies::applied`).
    using Remember = std::function<Awaitable<void>(AppliedPhoneClip clip)>;

    /// What a stopped feature hands to the next one its owner builds for the same phone, so that a
    /// copy the phone has not yet had is not lost between two connections: the engine (its clock, its
    /// current and pending clips) and the change count up to which the clipboard was watched.
    struct Continuity {
        ClipboardSyncEngine engine;
        std::int64_t watchedChangeCount = 0;
        std::optional<AppliedPhoneClip> applied;
    };

    struct Dependencies {
        std::string deviceID;
        std::shared_ptr<PasteboardReader> pasteboard;
        Write write;
        /// How long the desktop user has been idle, in seconds.
        std::function<double()> idleSeconds = [] { return 0.0; };
        /// Every sleep of the feature (polling pauses, the debounce, the blob time limit).
        Sleeper* clock = &SystemSleeper::shared();
        /// Monotonic milliseconds for the engine; default: the system's monotonic clock.
        std::function<std::int64_t()> monotonicMs;
        /// Wall-clock microseconds since the Unix epoch (`created_at_us` of local clips).
        std::function<std::int64_t()> wallMicros;
        /// The date recorded with each received clip.
        std::function<std::chrono::system_clock::time_point()> now = [] {
            return std::chrono::system_clock::now();
        };
        /// Draws the ids of recent clips.
        std::shared_ptr<RandomSource> random;
        ClipSettings settings;
        RedactingLogger log = RedactingLogger::none();
        /// How long a clip's blob may take to arrive on the bulk channel.
        Nanoseconds blobTimeout = std::chrono::seconds(30);
        /// The state of the feature that served the same phone before (`continuity()`); without it
        /// the engine starts afresh and the item on the clipboard at construction is never reported.
        std::shared_ptr<const Continuity> continuing;
        /// The phone clip written last, as `remember` kept it (an earlier run of the program): the
        /// same clip pushed again is taken as the current one and acknowledged, but not written again
        /// (a password the phone still holds is not put back on the clipboard at every start).
        /// `continuing` holds its own.
        std::optional<AppliedPhoneClip> applied;
        /// Called after each phone clip is written; may be empty.
        Remember remember;
    };

    static constexpr std::size_t maxRecent = 5;
    /// The recent clips together hold at most this many bytes, the newest always kept: five clips of
    /// the largest size a clip may have would otherwise pin several hundred MiB for the life of the
    /// connection, for a list that shows previews.
    static constexpr std::uint64_t maxRecentBytes = std::uint64_t{64} << 20;
    /// A phone clip with more representations is refused (acknowledged `applied` false). There are six
    /// kinds and a phone lists each once; the figure leaves room for a phone that repeats some.
    static constexpr int maxPushRepresentations = 16;
    /// The bytes one phone clip may hold in all, its inline and its bulk representations: two
    /// pictures of the largest size the settings allow, each with the bulk slack (a PNG and a JPEG of
    /// one picture), which also covers any text beside them. A clip that would pass it is not
    /// applied.
    static std::uint64_t maxClipBytes(std::int64_t maxImageBytes);
    /// Why a phone clip was refused before anything of it was fetched ("clip.refused").
    enum class Refusal { tooManyRepresentations, tooLarge };
    /// Phone clips waiting for the worker; more are acknowledged `applied` false at once.
    static constexpr std::size_t maxQueued = 64;

    static std::shared_ptr<ClipboardMacFeature> create(const Executor& executor, Dependencies dependencies);
    ClipboardMacFeature(const Executor& executor, Dependencies dependencies);

    /// The latest published status, then every later one.
    AsyncStream<Status> statusUpdates() { return statusOut_.stream(); }

    /// Installs the envelope handler (claims clip_state and clip_push); it holds the feature weakly.
    void registerOn(MacRouter& router) override;

    /// A new session (opens the clipboard bulk channel, announces the clip state, starts watching),
    /// or none when the session ended (closes the bulk channel, stops watching).
    Awaitable<void> sessionStarted(std::shared_ptr<PhoneSession> session) override;
    /// One poll of the local clipboard (the watching task calls it every pause).
    Awaitable<void> pollOnce();
    /// Sends the current local clipboard at once (the host just put a new item on it); returns once
    /// the phone answered or the request gave up (`RPCTimeouts::defaultTimeout`).
    Awaitable<ClipSendOutcome> sendNow();
    Awaitable<void> update(ClipSettings settings);
    Awaitable<void> clearRecent();
    /// The user answered the approval request.
    Awaitable<void> approvalResolved();
    /// Puts an earlier received clip back on the local clipboard.
    Awaitable<void> recopy(RecentClip clip);
    /// Nothing: the clipboard runs nothing the user started.
    Awaitable<void> stop() override;
    /// Cancels and awaits the watching task and the worker, and closes the bulk channel.
    Awaitable<void> close() override;

    /// The state the next feature for the same phone continues from; asked after `close()`.
    Awaitable<std::shared_ptr<const Continuity>> continuity();

    /// Whether the watching task runs (for tests).
    Awaitable<bool> isWatching();

private:
    struct Inbound {
        VLEnvelope envelope;
        std::shared_ptr<PhoneSession> session;
    };

    Awaitable<void> sessionStartedBody(std::shared_ptr<PhoneSession> session);
    void startWatching();
    Awaitable<void> watchLoop();
    Awaitable<void> pollOnceBody();
    Awaitable<ClipSendOutcome> send(Outgoing outgoing);
    // A phone clip whose answer is still owed.
    struct PendingClip {
        VLEnvelope request;
        std::shared_ptr<PhoneSession> session;
        bool answered = false;
    };

    Awaitable<void> received(const VLClipPush& push, const VLEnvelope& request,
                             std::shared_ptr<PhoneSession> session);
    Awaitable<void> supersedeFetch();
    Awaitable<bool> fetchBlobs(ClipContent& content, const std::map<std::uint64_t, ClipKind>& needsBlobs);
    // The blobs one by one, each transfer taken recorded in `used`; false at the first that fails.
    Awaitable<bool> fetchSomeBlobs(ClipContent& content, const std::map<std::uint64_t, ClipKind>& needsBlobs,
                                   std::set<std::uint64_t>& used);
    Awaitable<void> finishClip(std::shared_ptr<PendingClip> pending, ClipContent content, bool complete);
    void logReceived(const VLClipPush& push, bool applied, bool superseded);
    Awaitable<void> peerState(const VLClipState& state);
    Awaitable<void> workLoop(AsyncStream<Inbound> inbound);
    Awaitable<void> acknowledge(const VLEnvelope& request, const VLClipPush& push, bool applied,
                                const std::shared_ptr<PhoneSession>& session);
    // `room`: the bytes the clip may still take.
    Awaitable<std::optional<Bytes>> receiveBlob(std::shared_ptr<BulkChannel> bulk, std::uint64_t transferID,
                                                std::uint64_t room);
    std::optional<Refusal> oversized(const VLClipPush& push) const;
    // Drops the oldest recent clips past `maxRecentBytes`.
    void trimRecent();
    std::string newClipID();
    void publish() { statusOut_.publish(status_); }

    ClipboardSyncEngine engine_;
    PasteboardWatcher watcher_;
    const std::shared_ptr<PasteboardReader> pasteboard_;
    const Write write_;
    const Remember remember_;
    std::optional<AppliedPhoneClip> applied_;
    const std::function<double()> idleSeconds_;
    Sleeper& clock_;
    const std::function<std::int64_t()> monotonicMs_;
    const std::function<std::int64_t()> wallMicros_;
    const std::function<std::chrono::system_clock::time_point()> now_;
    const std::shared_ptr<RandomSource> random_;
    const Nanoseconds blobTimeout_;
    std::shared_ptr<PhoneSession> session_;
    std::shared_ptr<BulkChannel> bulk_;
    Task loop_;
    Broadcaster<Status> statusOut_;
    Status status_;
    const RedactingLogger log_;
    // Lines the phone can make the feature write once per envelope: each at most once an interval,
    // with the count of those not written.
    RateLimitedLog queueFullLine_;
    RateLimitedLog resyncLine_;
    RateLimitedLog orderRefusedLine_;
    RateLimitedLog receivedLine_;
    RateLimitedLog blobFailedLine_;

    // The worker's queue: the router handler yields into it from the session's task.
    std::optional<AsyncStream<Inbound>::Continuation> inboundFeed_;
    Task worker_;
    // The one phone clip whose blobs are being fetched; a newer clip cancels it.
    Task fetch_;
    std::shared_ptr<PendingClip> fetching_;
};

/// The word of a refusal in "clip.refused" lines.
std::string_view rawValue(ClipboardMacFeature::Refusal refusal);

} // namespace velmora
