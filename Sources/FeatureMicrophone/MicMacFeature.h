#pragma once

#include "FeatureMicrophone/MicDecoder.h"
#include "FeatureMicrophone/MicOutput.h"
#include "FeatureMicrophone/MicRealtime.h"
#include "FeatureMicrophone/MicReceiver.h"
#include "FeatureMicrophone/MicStreamState.h"
#include "FeatureMirroring/RealtimeTicker.h"
#include "FeatureMirroring/StartSequence.h"
#include "VelmoraCore/Actor.h"
#include "VelmoraCore/AsyncStream.h"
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
#include <string_view>

namespace velmora {

/// The codec's word in log lines: "opus" or "pcm".
std::string_view rawValue(MicCodec codec);

/// Lets this computer use the phone's microphone. It asks the phone over the control session to
/// start, adjust and stop a stream; receives the audio over the realtime link it shares with the
/// video features (`MicRealtime`) through a `MicReceiver`, which writes into the output the caller
/// gives (the virtual microphone's ring); and publishes the stream's state. Every outcome of a
/// command is a published state, never an error.
///
/// An actor: commands, session changes and the phone's notices run one at a time on its strand and
/// suspend only while a message to the phone is under way. Every attempt at a stream, and every way
/// out of one (stop, the phone's stop, the session's loss), advances a generation; an answer or a
/// failure that belongs to an older generation changes nothing, also after the feature has itself
/// been waiting to tell the phone to stop.
///
/// Once a stream is confirmed, its receiver lives on the realtime link's queue: the feature reaches
/// it only by hopping there (awaited, never blocking the actor). A 2 ms ticker on that queue pumps
/// the receiver into the output.
///
/// The owner calls `close` before letting go: it ends a stream without telling the phone and waits
/// for the feature's own tasks (the slow-start watchdog, the route follower).
class MicMacFeature : public Actor, public PhoneFeature, public std::enable_shared_from_this<MicMacFeature> {
public:
    using DecoderFactory = MicDecoderFactory;
    /// Whether the session's realtime link runs over USB, as it changes; none when the session
    /// has no link management.
    using LinkIsUSB = std::function<std::optional<AsyncStream<bool>>(const std::shared_ptr<PhoneSession>&)>;

    struct Dependencies {
        std::shared_ptr<MicRealtime> realtime;
        DecoderFactory makeDecoder = liveDecoder();
        LinkIsUSB linkIsUSB = liveLink();
        /// Monotonic nanoseconds: the clock whose microseconds the video pipelines put into their
        /// clock-sync pings. Default: the system's monotonic clock.
        std::function<std::uint64_t()> nowNanos;
        std::chrono::nanoseconds pumpInterval = std::chrono::milliseconds(2);
        /// How long the start request may wait for the phone.
        std::chrono::nanoseconds startTimeout = std::chrono::seconds(60);
        /// After this the start shows as waiting on the phone.
        std::chrono::nanoseconds slowStartAfter = std::chrono::seconds(2);
        /// Paces the slow-start watchdog. Default: the real clock.
        std::shared_ptr<Sleeper> sleeper;
        RedactingLogger log = RedactingLogger::none();
    };

    /// How long a settings change may wait for the phone's answer.
    static constexpr std::chrono::seconds controlTimeout{5};

    /// PCM only (the command-line client's factory); the shared library's, with Opus, is
    /// `FFmpegOpusDecoder::decoders()`.
    static DecoderFactory liveDecoder();
    /// Sessions here run over one direct connection without link management: never a stream.
    static LinkIsUSB liveLink();
    /// The phone lists the capability "mic.v1" and serves "mic".
    static bool supported(const PhoneSession& session);
    /// The jitter buffer's minimum depth: 1 frame over USB, 2 over the network.
    static int minDelay(bool usb) { return usb ? 1 : 2; }

    static std::shared_ptr<MicMacFeature> create(const Executor& executor, Dependencies dependencies);
    MicMacFeature(const Executor& executor, Dependencies dependencies);
    ~MicMacFeature();
    MicMacFeature(const MicMacFeature&) = delete;
    MicMacFeature& operator=(const MicMacFeature&) = delete;

    // --- Observation (any thread) --------------------------------------------------------------

    /// The current state first, then every change.
    AsyncStream<MicStreamState> stateUpdates() { return stateOut_.stream(); }
    MicStreamState currentState() const { return stateOut_.value(); }

    /// Adds the handler of the phone's microphone notices to the router: it holds the feature
    /// weakly and claims MicStopped, MicPaused and MicResumed, whatever the state, and nothing else.
    void registerOn(MacRouter& router) override;

    // --- Commands (on the actor) ---------------------------------------------------------------

    /// The new phone session, or none when the session ended (which stops an active stream).
    Awaitable<void> sessionStarted(std::shared_ptr<PhoneSession> session) override;
    /// Starts a stream into `output`, unless one is starting, live or paused. Returns when the
    /// stream is live, has failed, or the attempt was overtaken. `takeOver` asks the phone to take
    /// the microphone from whoever holds it.
    Awaitable<void> start(MicSettings settings, std::shared_ptr<MicOutput> output, bool takeOver);
    /// Sends new settings while a stream is live or paused; the state shows what the phone answers.
    Awaitable<void> control(MicSettings settings);
    /// Ends the stream at the user's request (the phone is told); a stopped state stays.
    Awaitable<void> stop() override;
    /// The camera's current video latency (none when there is none) for lip sync, passed on to the
    /// receiver on its queue.
    Awaitable<void> setVideoLatency(std::optional<std::uint64_t> latencyUs, bool keepInSync);
    /// The live receiver's statistics, read on its queue; none without a stream.
    Awaitable<std::optional<MicReceiver::Stats>> stats();
    /// Ends a stream without a message to the phone and waits for the feature's tasks.
    Awaitable<void> close() override;

private:
    struct ReceiverSlot;

    Awaitable<void> startOnActor(MicSettings settings, std::shared_ptr<MicOutput> output, bool takeOver);
    Awaitable<void> answered(std::uint64_t generation, const VLEnvelope& reply,
                             std::shared_ptr<MicOutput> output, std::shared_ptr<PhoneSession> session,
                             std::shared_ptr<ReceiverSlot> slot);
    /// Tears the attempt down, tells the phone to stop, and reports `reason` if the attempt is
    /// still the newest once the message is out.
    Awaitable<void> refuse(std::uint64_t generation, MicStopReason reason,
                           std::shared_ptr<PhoneSession> session);
    Awaitable<void> markWaiting(std::uint64_t generation);
    Awaitable<void> phoneStopped(MicStopReason reason);
    Awaitable<void> phonePaused(MicPauseReason reason);
    Awaitable<void> phoneResumed();
    Awaitable<void> linkChanged(std::shared_ptr<PhoneSession> session, bool usb);
    /// Sends a one-way message; a failure is logged and otherwise ignored.
    Awaitable<void> sendEvent(VLEnvelope envelope, std::shared_ptr<PhoneSession> session);
    void teardown();
    void set(MicStreamState state);

    const Executor executor_;
    const std::shared_ptr<MicRealtime> realtime_;
    const DecoderFactory makeDecoder_;
    const LinkIsUSB linkIsUSB_;
    const std::function<std::uint64_t()> nowNanos_;
    const std::chrono::nanoseconds pumpInterval_;
    const std::chrono::nanoseconds slowStartAfter_;
    const std::shared_ptr<Sleeper> sleeper_;
    const RedactingLogger log_;
    StartSequence start_;

    // Actor state.
    std::shared_ptr<PhoneSession> session_;
    MicStreamState state_;
    std::shared_ptr<MicReceiver> receiver_;
    /// The realtime link's queue while the feature holds the link.
    std::optional<Executor> queue_;
    bool acquired_ = false;
    std::unique_ptr<RealtimeTicker> ticker_;
    bool usb_ = false;
    TaskGroup routes_;

    Broadcaster<MicStreamState> stateOut_{MicStreamState::idle()};
};

} // namespace velmora
