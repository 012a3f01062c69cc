#pragma once

#include "FeatureCamera/CameraStreamState.h"
#include "FeatureMirroring/MirrorPipeline.h"
#include "FeatureMirroring/PipelineSlot.h"
#include "FeatureMirroring/RealtimeHub.h"
#include "FeatureMirroring/RealtimeTicker.h"
#include "FeatureMirroring/StartSequence.h"
#include "FeatureMirroring/VideoDecoding.h"
#include "VelmoraCore/Actor.h"
#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/BlockingPool.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraSession/MacRouter.h"
#include "VelmoraSession/PhoneFeature.h"
#include "VelmoraSession/PhoneSession.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora {

/// The phone's camera on this computer. It asks the phone over the control session to start its
/// camera as H.264 at 1920 x 1080 and at most 30 frames per second, receives the stream over the
/// realtime link it shares with mirroring and the microphone (user `camera` of the `RealtimeHub`),
/// runs it through the same receive pipeline as the screen (`MirrorPipeline`, with the camera's own
/// reassembly tuning) into the given frame sink, lets the user change lens, zoom, torch,
/// stabilisation and focus while it runs, and publishes one `CameraStreamState`. Every outcome of a
/// command is a published state, never an error; nothing names a lens or another computer in a log.
///
/// An actor: commands, session changes, the phone's stop notice and the slow-start step run one at a
/// time on its strand, and suspend only while a control message is under way. Each start that passes
/// its checks, each stop, phone stop and session loss while active advances a generation; an answer
/// or a timer of an older generation changes nothing. `presented`, `stats`, `currentState` and
/// `stateUpdates` are synchronous and callable from any thread.
///
/// The owner awaits `close` before letting go: it ends a stream without telling the phone and waits
/// for the feature's tasks.
class CameraMacFeature : public Actor,
                         public PhoneFeature,
                         public std::enable_shared_from_this<CameraMacFeature> {
public:
    struct Dependencies {
        /// The hub shared with the other media features.
        std::shared_ptr<RealtimeHub> hub;
        /// Makes each stream's decoder; none: decoders that never answer (no video output).
        VideoDecoderFactory makeDecoder;
        /// Local monotonic time in microseconds (the pipeline's clock).
        std::function<std::uint64_t()> nowUs;
        std::chrono::nanoseconds tickInterval = std::chrono::milliseconds(2);
        /// How long the start request may wait for the phone (its user may first be asked).
        std::chrono::nanoseconds startTimeout = std::chrono::seconds(60);
        /// After this long without an answer a start is published as waiting on the phone.
        std::chrono::nanoseconds slowStartAfter = std::chrono::seconds(2);
        /// Paces the slow-start step and the diagnostics line.
        std::shared_ptr<Sleeper> sleeper;
        /// Where the diagnostics line reads the link's counters (a synchronous hop to its queue).
        std::shared_ptr<BlockingPool> blocking;
        RedactingLogger log = RedactingLogger::none();
    };

    /// How long a control change may wait for the phone's answer.
    static constexpr std::chrono::seconds controlTimeout{5};
    static constexpr std::chrono::seconds diagnosticsInterval{5};
    /// Reassembly tuning of the camera: a frame is waited for 250 ms, a NACK repeated after 60 ms,
    /// and a fresh recovery point asked for at most once a second.
    static FrameDepacketizer::Config depacketizer();

    /// Whether the phone offers the camera: its hello acknowledgement lists "camera.v1" and it
    /// serves "camera".
    static bool supported(const PhoneSession& session);

    static std::shared_ptr<CameraMacFeature> create(const Executor& executor, Dependencies dependencies);
    CameraMacFeature(const Executor& executor, Dependencies dependencies);
    ~CameraMacFeature();
    CameraMacFeature(const CameraMacFeature&) = delete;
    CameraMacFeature& operator=(const CameraMacFeature&) = delete;

    // --- Observation (any thread) --------------------------------------------------------------

    /// The current state first, then every state set (also one equal to the previous).
    AsyncStream<CameraStreamState> stateUpdates() { return stateOut_.stream(); }
    CameraStreamState currentState() const { return stateOut_.value(); }
    /// The running pipeline's statistics; none without a pipeline.
    std::optional<MirrorStats> stats() const;
    const std::shared_ptr<RealtimeHub>& hub() const { return hub_; }

    /// Adds the handler of the phone's CameraStopped notices to the router. It holds the feature
    /// weakly and claims every CameraStopped, whatever the state, and nothing else.
    void registerOn(MacRouter& router) override;

    /// A camera frame was shown at `atUs` (local monotonic microseconds). Any thread.
    void presented(std::uint32_t frameID, std::uint64_t captureUs, std::uint64_t atUs);

    // --- Commands (on the actor) ---------------------------------------------------------------

    /// The new phone session, or none when the session ended.
    Awaitable<void> sessionStarted(std::shared_ptr<PhoneSession> session) override;
    /// Starts the camera with `controls`, delivering frames to `sink`; `takeOver` asks the phone to
    /// take the camera from another computer that holds it. Returns when the stream is live, the
    /// start failed, or the call was ignored or overtaken.
    Awaitable<void> start(CameraControls controls, std::shared_ptr<FramePresenting> sink, bool takeOver);
    /// Asks the phone for new controls while live; the state changes only when the phone confirms.
    Awaitable<void> control(CameraControls controls);
    Awaitable<void> stop() override;
    /// Ends a stream without a message to the phone and waits for the feature's tasks.
    Awaitable<void> close() override;

private:
    Awaitable<void> startOnActor(CameraControls controls, std::shared_ptr<FramePresenting> sink,
                                 bool takeOver);
    Awaitable<void> goLive(std::uint64_t generation, CameraStreamInfo info,
                           std::shared_ptr<FramePresenting> sink, std::shared_ptr<RealtimeLink> link,
                           std::shared_ptr<EarlyPackets> early);
    Awaitable<void> phoneStopped(CameraStopReason reason);
    Awaitable<void> markWaiting(std::uint64_t generation);
    /// Sends CameraStop and waits until it is handed over; a failure is logged and otherwise ignored.
    Awaitable<void> sendStop(std::shared_ptr<PhoneSession> session);
    void startDiagnostics();
    void retire(Task& task);
    void teardown();
    void setState(CameraStreamState state);

    const Executor executor_;
    const std::shared_ptr<RealtimeHub> hub_;
    const VideoDecoderFactory makeDecoder_;
    const std::function<std::uint64_t()> nowUs_;
    const std::chrono::nanoseconds tickInterval_;
    const std::chrono::nanoseconds slowStartAfter_;
    const std::shared_ptr<Sleeper> sleeper_;
    const std::shared_ptr<BlockingPool> blocking_;
    const RedactingLogger log_;
    StartSequence start_;

    // Actor state.
    std::shared_ptr<PhoneSession> session_;
    CameraStreamState state_;
    std::shared_ptr<RealtimeLink> link_;
    std::unique_ptr<RealtimeTicker> ticker_;
    Task diagnostics_;
    std::vector<Task> retired_; // ended tasks, awaited by close()

    // Shared with the link's queue and other threads (guards itself).
    const std::shared_ptr<PipelineSlot> current_ = std::make_shared<PipelineSlot>();

    Broadcaster<CameraStreamState> stateOut_{CameraStreamState::idle()};
};

} // namespace velmora
