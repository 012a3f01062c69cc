#pragma once

#include "FeatureMirroring/MirrorPipeline.h"
#include "FeatureMirroring/MirrorState.h"
#include "FeatureMirroring/PipelineRun.h"
#include "FeatureMirroring/PipelineSlot.h"
#include "FeatureMirroring/RealtimeHub.h"
#include "FeatureMirroring/RealtimeTicker.h"
#include "FeatureMirroring/StartSequence.h"
#include "VelmoraCore/Actor.h"
#include "VelmoraCore/BlockingPool.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/RateLimitedLog.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraSession/MacRouter.h"
#include "VelmoraSession/PhoneFeature.h"
#include "VelmoraSession/PhoneSession.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora {

/// Shows the phone's screen on this computer. It asks the phone over the control session to start,
/// pause, resume and stop mirroring; takes the video from the realtime link it shares with the
/// camera and the microphone (`RealtimeHub`); runs one receive pipeline per mirroring run, which
/// decodes the video and hands frames to the presenter; and publishes the mirroring state and the
/// phone's screen state. Every outcome of a command is a published state, never an error.
///
/// An actor: commands, the session changes and the phone's notices run one at a time on its strand,
/// and suspend only while a control message is under way. Each start and stop advances a generation;
/// an answer that belongs to an older generation changes nothing. `presented`, `droppedStale`,
/// `stats`, `setSideChannel` and `sendRealtime` are synchronous and callable from any thread.
///
/// The owner calls `close` before letting go: it ends a run without telling the phone and waits for
/// the feature's diagnostics task.
class MirrorMacFeature : public Actor,
                         public PhoneFeature,
                         public std::enable_shared_from_this<MirrorMacFeature> {
public:
    struct Dependencies {
        /// The hub shared with the other media features; when none is given, one is made over
        /// `makeLink`.
        std::shared_ptr<RealtimeHub> hub;
        RealtimeLinkFactory makeLink; // empty: a live link logging to `log`
        /// Makes each run's decoder; none: decoders that never answer (no video output).
        VideoDecoderFactory makeDecoder;
        /// Local monotonic time in microseconds (the pipelines' clock).
        std::function<std::uint64_t()> nowUs;
        std::chrono::nanoseconds tickInterval = std::chrono::milliseconds(2);
        /// How long the start request may wait for the phone (its user may first be asked).
        std::chrono::nanoseconds startTimeout = std::chrono::seconds(60);
        /// Paces the diagnostics line.
        std::shared_ptr<Sleeper> sleeper;
        /// Where the diagnostics line reads the link's counters (a synchronous hop to its queue).
        std::shared_ptr<BlockingPool> blocking;
        RedactingLogger log = RedactingLogger::none();
    };

    /// The production link factory: the transport's realtime client.
    static RealtimeLinkFactory liveLink(RedactingLogger log) {
        return RealtimeClientLink::factory(SystemSleeper::shared(), std::move(log));
    }
    /// Reassembly tuning of mirroring.
    static FrameDepacketizer::Config depacketizer();
    static constexpr std::chrono::seconds diagnosticsInterval{5};

    static std::shared_ptr<MirrorMacFeature> create(const Executor& executor, Dependencies dependencies);
    MirrorMacFeature(const Executor& executor, Dependencies dependencies);
    ~MirrorMacFeature();
    MirrorMacFeature(const MirrorMacFeature&) = delete;
    MirrorMacFeature& operator=(const MirrorMacFeature&) = delete;

    // --- Observation (any thread) --------------------------------------------------------------

    /// The current state first, then every change.
    AsyncStream<MirrorState> stateUpdates() { return stateOut_.stream(); }
    AsyncStream<PhoneScreen> screenUpdates() { return screenOut_.stream(); }
    MirrorState currentState() const { return stateOut_.value(); }
    PhoneScreen phoneScreen() const { return screenOut_.value(); }
    /// The running pipeline's statistics with the link's counters filled in; none without a run.
    std::optional<MirrorStats> stats() const;
    const std::shared_ptr<RealtimeHub>& hub() const { return hub_; }

    /// Adds the feature's handler of the phone's mirroring notices to the router (it holds the
    /// feature weakly and claims only MirrorStopped, MirrorConfigChanged and PhoneScreenState).
    void registerOn(MacRouter& router) override;

    // --- Commands (on the actor) ---------------------------------------------------------------

    /// The new phone session, or none when the session ended.
    Awaitable<void> sessionStarted(std::shared_ptr<PhoneSession> session) override;
    /// Starts a run that shows its frames on `presenter`. Returns when the run is live, has failed,
    /// or the call was ignored or overtaken.
    Awaitable<void> start(MirrorRequest request, std::shared_ptr<FramePresenting> presenter);
    Awaitable<void> stop() override;
    Awaitable<void> pause();
    Awaitable<void> resume();
    /// The mirroring window was shown or hidden; `seq` grows with every report.
    Awaitable<void> windowVisible(bool visible, std::uint64_t seq);
    /// Ends a run without a message to the phone and waits for the diagnostics tasks.
    Awaitable<void> close() override;

    // --- Feedback and the remote-control side channel (any thread) ----------------------------

    void presented(std::uint32_t frameID, std::uint64_t captureUs, std::uint64_t atUs);
    void droppedStale();
    /// Receives every input acknowledgement of the mirroring link; stays across runs.
    void setSideChannel(SideChannel::Handler handler);
    /// Sends on the mirroring link (stream mirror); nothing when no run holds a link.
    void sendRealtime(RtType type, ByteView payload);

private:
    Awaitable<void> startOnActor(MirrorRequest request, std::shared_ptr<FramePresenting> presenter);
    Awaitable<bool> goLive(std::uint64_t generation, const StreamInfo& info,
                           std::shared_ptr<FramePresenting> presenter, std::shared_ptr<RealtimeLink> link,
                           std::shared_ptr<EarlyPackets> early);
    Awaitable<void> pauseOnActor(bool automatic);
    Awaitable<void> resumeOnActor();
    Awaitable<void> phoneStopped(MirrorStopReason reason);
    Awaitable<void> configChanged(StreamInfo info);
    Awaitable<void> screenChanged(PhoneScreen screen);
    /// Sends a one-way control message; a failure is logged and otherwise ignored.
    Awaitable<void> notifyPhone(VLEnvelope envelope, std::shared_ptr<PhoneSession> session);
    void teardown();
    void setState(MirrorState state);
    void startDiagnostics();
    std::optional<MirrorStats> pipelineStats() const;

    const Executor executor_;
    const std::shared_ptr<RealtimeHub> hub_;
    const VideoDecoderFactory makeDecoder_;
    const std::function<std::uint64_t()> nowUs_;
    const std::chrono::nanoseconds tickInterval_;
    const std::shared_ptr<Sleeper> sleeper_;
    const std::shared_ptr<BlockingPool> blocking_;
    const RedactingLogger log_;
    // The phone sends its screen's state as often as it likes: the line is written at most once an
    // interval.
    RateLimitedLog screenLine_;
    StartSequence start_;

    // Actor state.
    std::shared_ptr<PhoneSession> session_;
    MirrorState state_;
    PhoneScreen screen_;
    std::shared_ptr<RealtimeLink> link_;
    std::unique_ptr<RealtimeTicker> ticker_;
    Task diagnostics_;
    std::vector<Task> retired_; // ended diagnostics tasks, awaited by close()
    bool autoPaused_ = false;
    std::uint64_t visibilitySeq_ = 0;

    // Shared with the link's queue and other threads (each guards itself).
    const std::shared_ptr<PipelineSlot> current_ = std::make_shared<PipelineSlot>();
    const std::shared_ptr<SideChannel> side_ = std::make_shared<SideChannel>();

    Broadcaster<MirrorState> stateOut_{MirrorState::idle()};
    Broadcaster<PhoneScreen> screenOut_{PhoneScreen{}};
};

} // namespace velmora
