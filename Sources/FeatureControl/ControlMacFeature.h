#pragma once

#include "FeatureControl/InputDraft.h"
#include "FeatureControl/InputSender.h"
#include "VelmoraCore/Async.h"
#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraProtocol/MirroringMessages.h"
#include "VelmoraProtocol/RealtimePacket.h"
#include "VelmoraSession/MacRouter.h"
#include "VelmoraSession/PhoneFeature.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora {

class RealtimeQueue;

/// Remote control of the phone while its screen is mirrored. Input drafts from the desktop's input
/// front end are numbered, batched and sent as input batches on the mirroring link; the phone's
/// acknowledgements come back through the mirroring feature's side channel (`onRealtime`); events
/// not yet acknowledged are sent again every tick. The feature lives as long as the phone
/// connection, but has an input sender only between `mirrorLive` and `mirrorEnded`: input at other
/// times is dropped. It also publishes whether the phone can accept remote input, from the phone's
/// ControlState notices.
///
/// Threading: the sender is guarded by the feature's mutex, and every call works on it at once on
/// the caller's thread: `submit` from the host's input thread, `onRealtime` from the realtime link's
/// queue, the resend timer on the feature's own serial `queue`. A desktop event's batch thus leaves
/// without waiting for another thread to wake (on a loaded machine such a wake-up alone costs more
/// than the whole input budget), and calls from one thread take effect in call order. `send` is
/// called with the mutex held and must only hand the datagram on (never wait, never call back into
/// the feature). Nothing waits for the network. The availability methods are safe from any thread.
/// The owner awaits `close` before letting go, which stops input and waits for the resend timer.
class ControlMacFeature : public PhoneFeature, public std::enable_shared_from_this<ControlMacFeature> {
public:
    /// Sends one realtime datagram of this type on the mirroring link (dropping it when there is
    /// none); called with the feature's mutex held, must not block.
    using Send = std::function<void(RtType type, ByteView payload)>;

    struct Dependencies {
        Send send;
        /// The resend timer's period.
        std::chrono::nanoseconds tickInterval = std::chrono::milliseconds(8);
        /// Monotonic time, for the events' time stamps.
        std::shared_ptr<DeviceClock> clock;
        /// Paces the resend timer.
        std::shared_ptr<Sleeper> sleeper;
        RedactingLogger log = RedactingLogger::none();
    };

    static constexpr std::uint32_t resendAfterMs = 8;

    /// `executor` runs the resend timer's serial queue; none: a thread of the feature's own.
    static std::shared_ptr<ControlMacFeature> create(std::optional<Executor> executor,
                                                     Dependencies dependencies);
    ControlMacFeature(std::optional<Executor> executor, Dependencies dependencies);
    ~ControlMacFeature();
    ControlMacFeature(const ControlMacFeature&) = delete;
    ControlMacFeature& operator=(const ControlMacFeature&) = delete;

    /// The serial queue on which the resend timer runs.
    const Strand& queue() const { return queue_; }

    ControlAvailability availability() const { return availabilityOut_.value(); }
    /// The current availability first, then every ControlState the phone sends.
    AsyncStream<ControlAvailability> availabilityUpdates() { return availabilityOut_.stream(); }

    /// Adds the handler of the phone's ControlState notices to the router; it holds the feature
    /// weakly and claims nothing else.
    void registerOn(MacRouter& router) override;
    /// Nothing: the input stream follows mirroring (`mirrorLive`, `mirrorEnded`), not the session.
    Awaitable<void> sessionStarted(std::shared_ptr<PhoneSession> session) override;

    /// Mirroring went live: a new input stream (numbers from 1, time stamps from now, a fresh resend
    /// timer). Called while live, it starts over and the old stream's pending input is lost.
    void mirrorLive();
    /// Mirroring ended: the sender and its unacknowledged input are dropped.
    void mirrorEnded();
    /// The drafts of one desktop event, sent together in one batch straight away.
    void submit(std::vector<InputDraft> drafts);
    /// A realtime datagram from the mirroring link; only input acknowledgements are taken.
    void onRealtime(RtType type, ByteView payload);

    /// Nothing: input ends with mirroring.
    Awaitable<void> stop() override;
    /// Stops input and waits until the resend timer has ended.
    Awaitable<void> close() override;

    /// Whether input is accepted now (between mirrorLive and mirrorEnded).
    bool isLive() const;
    /// Events waiting for the phone's acknowledgement; 0 while not live.
    std::size_t unacked() const;

private:
    void tick();
    void endLocked();
    void retireTimerLocked();

    // The queue's thread when the feature runs its own; declared first, so it goes last.
    std::unique_ptr<RealtimeQueue> ownQueue_;
    const Strand queue_;
    const Send send_;
    const std::chrono::nanoseconds tickInterval_;
    const std::shared_ptr<DeviceClock> clock_;
    const std::shared_ptr<Sleeper> sleeper_;
    const RedactingLogger log_;

    mutable std::mutex mutex_; // guards what follows; never held while awaiting
    std::optional<InputSender> sender_;
    Task timer_;
    std::vector<Task> retired_; // cancelled timers, awaited by close()

    Broadcaster<ControlAvailability> availabilityOut_{ControlAvailability::unknown};
};

} // namespace velmora
