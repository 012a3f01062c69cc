#include "FeatureMicrophone/MicMacFeature.h"

#include "FeatureMicrophone/PcmMicDecoder.h"
#include "FeatureMirroring/StreamControl.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/Failure.h"
#include "VelmoraProtocol/SessionMessages.h"
#include "VelmoraProtocol/SessionVocabulary.h"
#include "VelmoraTransport/RPCError.h"
#include "VelmoraTransport/TransportError.h"

namespace velmora {

namespace {

using Kind = MicStopReason::Kind;

VLEnvelope micStop() {
    VLEnvelope envelope;
    envelope.mutable_mic_stop();
    return envelope;
}

} // namespace

std::string_view rawValue(MicCodec codec) {
    return codec == MicCodec::opus ? "opus" : "pcm";
}

/// Where the hub's handler, registered before the stream is confirmed, finds the receiver once it
/// exists. Read and written only on the realtime queue.
struct MicMacFeature::ReceiverSlot {
    std::shared_ptr<MicReceiver> receiver;
};

MicMacFeature::DecoderFactory MicMacFeature::liveDecoder() {
    return [](const MicStreamInfo& info) -> std::unique_ptr<MicDecoder> {
        if (info.codec != MicCodec::pcm) return nullptr;
        return std::make_unique<PcmMicDecoder>(static_cast<int>(info.frameSamples),
                                               static_cast<int>(info.channels));
    };
}

MicMacFeature::LinkIsUSB MicMacFeature::liveLink() {
    return
        [](const std::shared_ptr<PhoneSession>&) -> std::optional<AsyncStream<bool>> { return std::nullopt; };
}

bool MicMacFeature::supported(const PhoneSession& session) {
    return offersFeature(session.ack(), Capabilities::mic, PeerServices::mic);
}

std::shared_ptr<MicMacFeature> MicMacFeature::create(const Executor& executor, Dependencies dependencies) {
    return std::make_shared<MicMacFeature>(executor, std::move(dependencies));
}

MicMacFeature::MicMacFeature(const Executor& executor, Dependencies d)
    : Actor(executor), executor_(executor), realtime_(std::move(d.realtime)),
      makeDecoder_(d.makeDecoder ? std::move(d.makeDecoder) : liveDecoder()),
      linkIsUSB_(d.linkIsUSB ? std::move(d.linkIsUSB) : liveLink()),
      nowNanos_(d.nowNanos ? std::move(d.nowNanos)
                           : [clock = std::make_shared<SystemClock>()] { return clock->monotonicNanos(); }),
      pumpInterval_(d.pumpInterval), slowStartAfter_(d.slowStartAfter),
      sleeper_(d.sleeper ? std::move(d.sleeper) : systemSleeper()), log_(d.log),
      start_(executor, d.startTimeout, d.log,
             {.teardown = [this] { teardown(); },
              .abandoned = [this] { set(MicStreamState::idle()); },
              .tellPhoneToStop =
                  [this](std::shared_ptr<PhoneSession> session) {
                      return sendEvent(micStop(), std::move(session));
                  }}),
      routes_(executor) {}

MicMacFeature::~MicMacFeature() {
    // Releasing the feature releases its fields only; a stream still up is the owner's to close.
    if (ticker_) ticker_->cancel();
}

void MicMacFeature::registerOn(MacRouter& router) {
    router.registerHandler([weak = weak_from_this()](const VLEnvelope& envelope,
                                                     std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
        auto self = weak.lock();
        if (!self) co_return false;
        // Each value is read into a variable of its own before it is awaited on (GCC 12 and
        // temporaries inside co_await, see docs/ARCHITECTURE.md).
        switch (envelope.body_case()) {
        case VLEnvelope::kMicStopped: {
            auto reason = micStopReason(envelope.mic_stopped());
            co_await self->phoneStopped(std::move(reason));
            co_return true;
        }
        case VLEnvelope::kMicPaused: {
            const auto reason = micPauseReason(envelope.mic_paused());
            co_await self->phonePaused(reason);
            co_return true;
        }
        case VLEnvelope::kMicResumed:
            co_await self->phoneResumed();
            co_return true;
        default:
            co_return false;
        }
    });
}

// --- Commands --------------------------------------------------------------------------------------

Awaitable<void> MicMacFeature::sessionStarted(std::shared_ptr<PhoneSession> session) {
    return onActor([this, session]() -> Awaitable<void> {
        session_ = session;
        routes_.cancelAll();
        usb_ = false;
        if (session) {
            if (auto updates = linkIsUSB_(session)) {
                auto stream = std::make_shared<AsyncStream<bool>>(std::move(*updates));
                routes_.spawn([weak = weak_from_this(), stream, session]() -> Awaitable<void> {
                    while (auto usb = co_await stream->next()) {
                        auto self = weak.lock();
                        if (!self) continue; // values that come while the feature is gone are skipped
                        co_await self->linkChanged(session, *usb);
                    }
                });
            }
            co_return;
        }
        // A new session leaves an active stream alone; the loss of the session ends it.
        if (state_.isActive()) {
            start_.end();
            set(MicStreamState::stopped(MicStopReason::of(Kind::sessionLost)));
        }
    });
}

Awaitable<void> MicMacFeature::start(MicSettings settings, std::shared_ptr<MicOutput> output, bool takeOver) {
    return onActor([this, settings, output, takeOver]() -> Awaitable<void> {
        co_await startOnActor(settings, output, takeOver);
    });
}

Awaitable<void> MicMacFeature::startOnActor(MicSettings settings, std::shared_ptr<MicOutput> output,
                                            bool takeOver) {
    if (state_.isActive()) co_return;
    if (!session_ || !supported(*session_) || !output) {
        set(MicStreamState::stopped(MicStopReason::of(Kind::unavailable)));
        co_return;
    }
    const auto generation = start_.begin();

    // Datagrams that come before the stream is confirmed find the slot empty and are dropped.
    auto slot = std::make_shared<ReceiverSlot>();
    auto handler = [slot](RtType type, ByteView payload) {
        if (slot->receiver) slot->receiver->receive(type, payload);
    };
    auto queue = realtime_->acquire(session_, std::move(handler));
    if (!queue) {
        set(MicStreamState::stopped(MicStopReason::of(Kind::unavailable)));
        co_return;
    }
    acquired_ = true;
    queue_ = *queue;
    set(MicStreamState::starting(false));
    auto waiting = [weak = weak_from_this(), generation]() -> Awaitable<void> {
        if (auto self = weak.lock()) co_await self->markWaiting(generation);
    };
    start_.watchSlowStart(sleeper_, slowStartAfter_, std::move(waiting));

    VLEnvelope envelope;
    *envelope.mutable_mic_start() = makeMicStart(settings, takeOver);
    log_.info("mic start requested");
    auto session = session_;
    auto reply = co_await start_.request(generation, session, std::move(envelope));
    if (reply) {
        co_await answered(generation, *reply, std::move(output), std::move(session), std::move(slot));
        co_return;
    }
    // Only the newest attempt's failure counts: a stop, the phone's stop, the session's end or a
    // newer start may have come meanwhile. After a time-out the phone, which may yet start streaming,
    // is told to stop on the session it was asked on.
    auto reason = co_await start_.failed(generation, std::move(reply.error()), &micStartRefusal,
                                         "mic start failed", std::move(session));
    if (reason) set(MicStreamState::stopped(std::move(*reason)));
}

Awaitable<void> MicMacFeature::answered(std::uint64_t generation, const VLEnvelope& reply,
                                        std::shared_ptr<MicOutput> output,
                                        std::shared_ptr<PhoneSession> session,
                                        std::shared_ptr<ReceiverSlot> slot) {
    // An answer counts only for the newest attempt, while it is still under way; otherwise it is
    // dropped and nothing is sent.
    if (!start_.isCurrent(generation) || !state_.isActive()) co_return;
    auto outcome = micStartOutcome(reply);
    if (!outcome) {
        if (!outcome.error().sendStop) {
            teardown();
            set(MicStreamState::stopped(outcome.error().reason));
            co_return;
        }
        auto refused = outcome.error().reason;
        co_await refuse(generation, std::move(refused), std::move(session));
        co_return;
    }
    const MicStreamInfo info = std::move(*outcome);
    auto decoder = makeDecoder_(info);
    if (!decoder) {
        auto unplayable = MicStopReason::of(Kind::unavailable);
        co_await refuse(generation, std::move(unplayable), std::move(session));
        co_return;
    }

    // Built here, its first minimum delay set before anyone else can reach it; from now on it is
    // touched only on the link's queue.
    auto receiver = std::make_shared<MicReceiver>(info, std::move(decoder), std::move(output), nowNanos_);
    receiver->setMinDelay(minDelay(usb_));
    const auto queue = *queue_;
    auto store = [slot, receiver]() -> Awaitable<void> {
        slot->receiver = receiver;
        co_return;
    };
    co_await runOn(asio::make_strand(queue), store());
    // The actor may have served a stop (or the phone's stop, or the session's end) meanwhile; that
    // already released the link, and with it the slot and this receiver.
    if (!start_.isCurrent(generation)) co_return;

    receiver_ = receiver;
    ticker_ =
        std::make_unique<RealtimeTicker>(pumpInterval_, queue, [weak = std::weak_ptr<MicReceiver>(receiver)] {
            if (auto r = weak.lock()) r->pump();
        });
    log_.info("mic live", LogField::state("codec", info.codec),
              LogField::count("inputs", static_cast<std::int64_t>(info.inputs.size())));
    set(MicStreamState::live(info));
}

Awaitable<void> MicMacFeature::refuse(std::uint64_t generation, MicStopReason reason,
                                      std::shared_ptr<PhoneSession> session) {
    // Sending took time: a stop and a newer start may have run meanwhile, and their state stands.
    const bool newest = co_await start_.windDown(generation, std::move(session));
    if (!newest) co_return;
    set(MicStreamState::stopped(std::move(reason)));
}

Awaitable<void> MicMacFeature::control(MicSettings settings) {
    return onActor([this, settings]() -> Awaitable<void> {
        if (!state_.info() || !session_) co_return;
        const auto generation = start_.generation();
        VLEnvelope envelope;
        *envelope.mutable_mic_control() = makeMicControl(settings);
        auto session = session_;
        auto reply = co_await captureFailure(session->rpc()->request(std::move(envelope), controlTimeout));
        if (!reply) {
            // A failed change changes nothing: the state shows what the phone reports.
            try {
                std::rethrow_exception(reply.error());
            } catch (const TransportError& error) {
                log_.info("mic control failed",
                          LogField::count("transportError", static_cast<int>(error.code())));
            } catch (const RPCError& error) {
                log_.info("mic control failed", LogField::count("errorCode", static_cast<int>(error.code)));
            } catch (...) {
                log_.info("mic control failed");
            }
            co_return;
        }
        // An unusable answer changes nothing either.
        if (!start_.isCurrent(generation) || !reply->has_mic_started()) co_return;
        const auto answer = micStreamInfo(reply->mic_started());
        if (!answer) co_return;
        if (const auto* live = std::get_if<MicStreamState::Live>(&state_.value())) {
            set(MicStreamState::live(live->info.withControlAnswer(*answer)));
        } else if (const auto* paused = std::get_if<MicStreamState::Paused>(&state_.value())) {
            set(MicStreamState::paused(paused->info.withControlAnswer(*answer), paused->reason));
        }
    });
}

Awaitable<void> MicMacFeature::stop() {
    return onActor([this]() -> Awaitable<void> {
        if (!state_.isActive()) co_return;
        // While the message went out, the phone's stop or the session's end may have reported
        // their own state, and a newer attempt begun: that stands.
        const bool newest = co_await start_.stop(session_);
        if (!newest) co_return;
        set(MicStreamState::idle());
    });
}

Awaitable<void> MicMacFeature::setVideoLatency(std::optional<std::uint64_t> latencyUs, bool keepInSync) {
    return onActor([this, latencyUs, keepInSync]() -> Awaitable<void> {
        if (receiver_ && queue_)
            asio::post(*queue_, [receiver = receiver_, latencyUs, keepInSync] {
                receiver->setVideo(latencyUs, keepInSync);
            });
        co_return;
    });
}

Awaitable<std::optional<MicReceiver::Stats>> MicMacFeature::stats() {
    return onActor([this]() -> Awaitable<std::optional<MicReceiver::Stats>> {
        if (!receiver_ || !queue_) co_return std::nullopt;
        auto read = [receiver = receiver_]() -> Awaitable<MicReceiver::Stats> {
            co_return receiver->stats();
        };
        auto stats = co_await runOn(asio::make_strand(*queue_), read());
        co_return stats;
    });
}

Awaitable<void> MicMacFeature::close() {
    return onActor([this]() -> Awaitable<void> {
        co_await start_.close();
        co_await routes_.cancelAndJoinAll();
    });
}

// --- The phone's notices and the route ---------------------------------------------------------------

Awaitable<void> MicMacFeature::phoneStopped(MicStopReason reason) {
    return onActor([this, reason]() -> Awaitable<void> {
        if (!state_.isActive()) co_return;
        start_.end();
        log_.info("mic stopped by the phone");
        set(MicStreamState::stopped(reason));
        co_return;
    });
}

Awaitable<void> MicMacFeature::phonePaused(MicPauseReason reason) {
    return onActor([this, reason]() -> Awaitable<void> {
        // The receiver, its pump and the link stay as they are during a pause.
        if (const auto* live = std::get_if<MicStreamState::Live>(&state_.value()))
            set(MicStreamState::paused(live->info, reason));
        co_return;
    });
}

Awaitable<void> MicMacFeature::phoneResumed() {
    return onActor([this]() -> Awaitable<void> {
        if (const auto* paused = std::get_if<MicStreamState::Paused>(&state_.value()))
            set(MicStreamState::live(paused->info));
        co_return;
    });
}

Awaitable<void> MicMacFeature::linkChanged(std::shared_ptr<PhoneSession> session, bool usb) {
    return onActor([this, session, usb]() -> Awaitable<void> {
        // A value of an earlier session's route, delivered as that follower was cancelled.
        if (session != session_) co_return;
        usb_ = usb;
        if (receiver_ && queue_)
            asio::post(*queue_,
                       [receiver = receiver_, frames = minDelay(usb)] { receiver->setMinDelay(frames); });
        co_return;
    });
}

Awaitable<void> MicMacFeature::markWaiting(std::uint64_t generation) {
    return onActor([this, generation]() -> Awaitable<void> {
        if (start_.isCurrent(generation) && state_ == MicStreamState::starting(false))
            set(MicStreamState::starting(true));
        co_return;
    });
}

// --- Helpers -----------------------------------------------------------------------------------------

Awaitable<void> MicMacFeature::sendEvent(VLEnvelope envelope, std::shared_ptr<PhoneSession> session) {
    const auto body = static_cast<std::int64_t>(envelope.body_case());
    const auto failure = co_await sendToPhone(std::move(session), std::move(envelope));
    if (!failure) co_return;
    // Best effort: the local state change stands whether the phone heard of it or not.
    log_.info("mic notice not sent", LogField::count("body", body));
}

void MicMacFeature::teardown() {
    if (ticker_) {
        // Waits for a pump in progress; none starts afterwards.
        ticker_->cancel();
        ticker_.reset();
    }
    receiver_.reset();
    start_.cancelWatchdogs();
    if (acquired_) realtime_->release();
    acquired_ = false;
    queue_.reset();
}

void MicMacFeature::set(MicStreamState state) {
    state_ = std::move(state);
    stateOut_.publish(state_);
}

} // namespace velmora
