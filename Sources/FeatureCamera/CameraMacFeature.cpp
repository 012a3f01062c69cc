/*
 * Carries a camera stream from the request to its teardown. `startOnActor` takes the realtime
 * link, opens the slot `current_`, asks the phone and hands a good answer to `goLive`, which
 * installs the pipeline and starts its ticker and diagnostics. Datagrams reach the pipeline on the
 * link's queue by way of the slot, which the actor and that queue share. The commands run through
 * `onActor`; a wait for the phone or the queue can let another command in, so the code after it
 * checks the generation and the state before it publishes a result.
 */
#include "FeatureCamera/CameraMacFeature.h"

#include "FeatureMirroring/PipelineRun.h"
#include "FeatureMirroring/StreamControl.h"
#include "VelmoraCore/Failure.h"
#include "VelmoraProtocol/SessionMessages.h"
#include "VelmoraProtocol/SessionVocabulary.h"
#include "VelmoraTransport/RPCError.h"
#include "VelmoraTransport/TransportError.h"

namespace velmora {

namespace {

using StopKind = CameraStopReason::Kind;

// What went wrong with a request, as a number for a log line: the transport's or the phone's error
// code, or -1 for anything else. Never the phone's texts.
std::int64_t failureCode(const std::exception_ptr& failure) {
    // Rethrowing lets the catch clauses tell the error types apart. The pointer must not be null,
    // which `sendStop` checks before it calls.
    try {
        std::rethrow_exception(failure);
    } catch (const TransportError& error) {
        return static_cast<std::int64_t>(error.code());
    } catch (const RPCError& error) {
        return static_cast<std::int64_t>(error.code);
    } catch (...) {
        return -1;
    }
}

} // namespace

FrameDepacketizer::Config CameraMacFeature::depacketizer() {
    auto config = FrameDepacketizer::Config::make(1'500, 250'000, 1'000'000, true);
    // 60 ms fits four times into the 250 ms a frame is waited for, which leaves room for repeats.
    config.nackRetryUs = 60'000;
    config.maxInFlight = 32;
    return config;
}

bool CameraMacFeature::supported(const PhoneSession& session) {
    return offersFeature(session.ack(), Capabilities::camera, PeerServices::camera);
}

// The object has to live in a `shared_ptr`: `registerOn` and `startOnActor` use
// `weak_from_this()`, which is empty for one built directly. The router's handler would then
// decline every notice and a slow start would never be marked as waiting.
std::shared_ptr<CameraMacFeature> CameraMacFeature::create(const Executor& executor,
                                                           Dependencies dependencies) {
    return std::make_shared<CameraMacFeature>(executor, std::move(dependencies));
}

// A missing decoder factory, clock, sleeper or blocking pool gets a default here; `hub` gets none
// and is needed by the first start that passes its checks. The callbacks given to `start_` hold a
// plain `this`, as `start_` is a member of this object.
CameraMacFeature::CameraMacFeature(const Executor& executor, Dependencies d)
    : Actor(executor), executor_(executor), hub_(std::move(d.hub)),
      makeDecoder_(d.makeDecoder ? d.makeDecoder : NoVideoDecoder::factory()),
      nowUs_(d.nowUs ? d.nowUs
                     : [clock = std::make_shared<SystemClock>()] { return clock->monotonicMicros(); }),
      tickInterval_(d.tickInterval), slowStartAfter_(d.slowStartAfter),
      sleeper_(d.sleeper ? d.sleeper : systemSleeper()),
      blocking_(d.blocking ? d.blocking : std::make_shared<BlockingPool>(1)), log_(d.log),
      start_(executor, d.startTimeout, d.log,
             {.teardown = [this] { teardown(); },
              .abandoned = [this] { setState(CameraStreamState::idle()); },
              .tellPhoneToStop =
                  [this](std::shared_ptr<PhoneSession> session) { return sendStop(std::move(session)); }}) {}

CameraMacFeature::~CameraMacFeature() {
    // Releasing the feature releases its fields only; a stream still up is the owner's to close first.
    if (ticker_) ticker_->cancel();
}

// --- Observation -----------------------------------------------------------------------------------

std::optional<MirrorStats> CameraMacFeature::stats() const {
    auto pipeline = current_->pipeline();
    if (!pipeline) return std::nullopt;
    return pipeline->stats();
}

void CameraMacFeature::registerOn(MacRouter& router) {
    router.registerHandler([weak = weak_from_this()](const VLEnvelope& envelope,
                                                     std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
        auto self = weak.lock();
        if (!self || envelope.body_case() != VLEnvelope::kCameraStopped) co_return false;
        // Read into a variable of its own before it is awaited on (GCC 12 and temporaries inside
        // co_await, see docs/ARCHITECTURE.md).
        auto reason = cameraStopReason(envelope.camera_stopped());
        // `phoneStopped` ignores the notice unless a stream is active, so a late one is claimed
        // here but changes nothing.
        co_await self->phoneStopped(std::move(reason));
        co_return true;
    });
}

void CameraMacFeature::presented(std::uint32_t frameID, std::uint64_t captureUs, std::uint64_t atUs) {
    if (auto pipeline = current_->pipeline()) pipeline->presented(frameID, captureUs, atUs);
}

// --- Commands --------------------------------------------------------------------------------------

Awaitable<void> CameraMacFeature::sessionStarted(std::shared_ptr<PhoneSession> session) {
    return onActor([this, session]() -> Awaitable<void> {
        session_ = session;
        if (!session && state_.isActive()) {
            // Advances the generation before the new state is published, so an answer still under
            // way cannot replace `stopped`.
            start_.end();
            setState(CameraStreamState::stopped(CameraStopReason::of(StopKind::sessionLost)));
        }
        co_return;
    });
}

Awaitable<void> CameraMacFeature::start(CameraControls controls, std::shared_ptr<FramePresenting> sink,
                                        bool takeOver) {
    return onActor([this, controls, sink, takeOver]() -> Awaitable<void> {
        co_await startOnActor(controls, sink, takeOver);
    });
}

Awaitable<void> CameraMacFeature::startOnActor(CameraControls controls, std::shared_ptr<FramePresenting> sink,
                                               bool takeOver) {
    // A start while a stream is active is ignored: the running one keeps its controls and its
    // sink.
    if (state_.isActive()) co_return;
    // Checked before `begin()`, so a start that cannot work leaves the generation as it was.
    if (!session_ || !supported(*session_) || !RealtimeHub::available(*session_)) {
        setState(CameraStreamState::stopped(CameraStopReason::of(StopKind::unavailable)));
        co_return;
    }
    const auto generation = start_.begin();
    // Datagrams may arrive before there is a pipeline to take them. They are kept here until
    // `goLive` passes them to `installPipeline`.
    auto early = std::make_shared<EarlyPackets>();
    // Runs on the link's queue for every datagram of the camera stream and every clock-sync reply.
    auto inbound = [current = current_, early](RtType type, ByteView payload) {
        if (auto pipeline = current->pipeline()) {
            pipeline->receive(type, payload);
            return;
        }
        // A reply to a ping of no pipeline of ours: nothing could use it.
        if (type == RtType::clockSyncPong) return;
        early->add(type, payload);
    };
    auto link = hub_->acquire(RealtimeHub::User::camera, session_, std::move(inbound));
    if (!link) {
        setState(CameraStreamState::stopped(CameraStopReason::of(StopKind::unavailable)));
        co_return;
    }
    link_ = link;
    // Opened before the request goes out, under the generation that `goLive` names again when it
    // installs the pipeline.
    current_->open(generation, link);
    setState(CameraStreamState::starting(false));
    // Held weakly, so a pending timer does not keep the feature alive; the generation tells
    // `markWaiting` whether this start is still the current one.
    auto waiting = [weak = weak_from_this(), generation]() -> Awaitable<void> {
        if (auto self = weak.lock()) co_await self->markWaiting(generation);
    };
    start_.watchSlowStart(sleeper_, slowStartAfter_, std::move(waiting));

    VLEnvelope envelope;
    *envelope.mutable_camera_start() = makeCameraStart(controls, takeOver);
    log_.info("camera start requested");
    auto reply = co_await start_.request(generation, session_, std::move(envelope));
    if (!reply) {
        // The phone's refusal is the published reason itself.
        auto reason = co_await start_.failed(generation, std::move(reply.error()), &cameraStartRefusal,
                                             "camera.start_failed", session_);
        // Without a reason nothing is published and the state stays as it is.
        if (reason) setState(CameraStreamState::stopped(std::move(*reason)));
        co_return;
    }
    // A stop, a stop from the phone or the session's end may have settled the state meanwhile.
    if (!start_.isCurrent(generation)) co_return;
    auto outcome = cameraStartOutcome(*reply);
    if (!state_.isActive() || !outcome) {
        // An answer of the wrong shape: the phone did not start the camera as asked.
        log_.info("camera.start_failed",
                  LogField::count("body", static_cast<std::int64_t>(reply->body_case())));
        // Comes before the publication, so the hub has its link back by the time `stopped` is
        // seen.
        teardown();
        setState(CameraStreamState::stopped(CameraStopReason::of(StopKind::unavailable)));
        co_return;
    }
    // Named, not built inside the co_await (GCC 12 and temporaries there, see docs/ARCHITECTURE.md).
    CameraStreamInfo info(std::move(*outcome));
    co_await goLive(generation, std::move(info), sink, link, early);
}

Awaitable<void> CameraMacFeature::goLive(std::uint64_t generation, CameraStreamInfo info,
                                         std::shared_ptr<FramePresenting> sink,
                                         std::shared_ptr<RealtimeLink> link,
                                         std::shared_ptr<EarlyPackets> early) {
    // The pipeline's sender holds the link weakly: once the link is gone, a packet is dropped
    // without an error.
    std::weak_ptr<RealtimeLink> weakLink = link;
    // Feedback, NACKs and refresh requests belong to the camera stream; clock-sync pings go unmarked.
    auto send = [weakLink](RtType type, ByteView payload) {
        if (auto l = weakLink.lock())
            l->sendFromQueue(type, payload, isStreamType(type) ? RtStream::camera : RtStream::mirror);
    };
    auto pipeline =
        MirrorPipeline::create(info.stream.codec, link->queue(), std::move(sink), std::move(send), nowUs_,
                               depacketizer(), MirrorPipeline::Timing{}, makeDecoder_, link);
    const bool installed =
        co_await installPipeline(current_, generation, pipeline, early, link, RtStream::camera);
    // The actor may have served a stop (or a phone stop, or the session's end) while the queue installed.
    if (!installed || !start_.isCurrent(generation) || !state_.isActive()) co_return;

    // Created only after the check above. A stop served during the wait has already run its
    // teardown, so a ticker made after it would go on running with no stream.
    ticker_ = std::make_unique<RealtimeTicker>(tickInterval_, link->queue(),
                                               [weak = std::weak_ptr<MirrorPipeline>(pipeline)] {
                                                   if (auto p = weak.lock()) p->tick();
                                               });
    startDiagnostics();
    log_.info("camera live", LogField::size("w", info.stream.width), LogField::size("h", info.stream.height),
              LogField::count("lenses", info.lenses.size()));
    // Published last, when pipeline, ticker and diagnostics are in place; the move also empties
    // `info`, which the log line above still reads.
    setState(CameraStreamState::live(std::move(info)));
}

Awaitable<void> CameraMacFeature::control(CameraControls controls) {
    return onActor([this, controls]() -> Awaitable<void> {
        const auto* live = std::get_if<CameraStreamState::Live>(&state_.value);
        if (!live || !session_) co_return;
        const auto generation = start_.generation();
        // Copied before the wait, because `live` points into `state_` and another command may
        // replace that state meanwhile.
        const auto stream = live->info.stream;
        VLEnvelope envelope;
        *envelope.mutable_camera_control() = makeCameraControl(controls);
        // This copy keeps the session alive through the request even if `sessionStarted` clears
        // `session_` meanwhile.
        auto session = session_;
        auto reply = co_await captureFailure(session->rpc()->request(std::move(envelope), controlTimeout));
        if (!reply) {
            // The earlier controls stay in effect as far as this computer knows.
            log_.info("camera.control_failed", LogField::count("code", failureCode(reply.error())));
            co_return;
        }
        // Only a CameraStarted confirms the change; an answer with any other body is logged by its
        // number and leaves the state alone.
        if (!reply->has_camera_started()) {
            log_.info("camera.control_failed",
                      LogField::count("body", static_cast<std::int64_t>(reply->body_case())));
            co_return;
        }
        // Only what the phone confirms is shown, and only for the stream it was asked for.
        if (!start_.isCurrent(generation) || !std::holds_alternative<CameraStreamState::Live>(state_.value))
            co_return;
        // Lenses and controls are taken from the answer, not from the request. `stream` is carried
        // over, so a control change leaves the published size and codec alone.
        auto confirmed = cameraStartedInfo(reply->camera_started());
        setState(CameraStreamState::live(
            CameraStreamInfo(stream, std::move(confirmed.lenses), std::move(confirmed.controls))));
    });
}

Awaitable<void> CameraMacFeature::stop() {
    return onActor([this]() -> Awaitable<void> {
        if (!state_.isActive()) co_return;
        // `idle` follows even if the phone could not be told, since `sendStop` only logs that
        // failure.
        co_await start_.stop(session_);
        setState(CameraStreamState::idle());
    });
}

Awaitable<void> CameraMacFeature::close() {
    return onActor([this]() -> Awaitable<void> {
        // Runs before the list is taken, so that a diagnostics task retired by the teardown is
        // among those joined below.
        co_await start_.close();
        // Moved out first: a join may suspend, and a `retire` in that time would change the vector
        // under the loop.
        auto retired = std::exchange(retired_, {});
        for (const auto& task : retired)
            co_await task.join();
    });
}

Awaitable<void> CameraMacFeature::phoneStopped(CameraStopReason reason) {
    return onActor([this, reason]() -> Awaitable<void> {
        // Keeps a notice that crosses a local stop from turning `idle` into `stopped`.
        if (!state_.isActive()) co_return;
        start_.end();
        log_.info("camera stopped by the phone");
        setState(CameraStreamState::stopped(reason));
        co_return;
    });
}

Awaitable<void> CameraMacFeature::markWaiting(std::uint64_t generation) {
    return onActor([this, generation]() -> Awaitable<void> {
        // Comparing with exactly `starting(false)` keeps a late timer from turning a live or
        // stopped state back into a waiting one.
        if (start_.isCurrent(generation) && state_ == CameraStreamState::starting(false))
            setState(CameraStreamState::starting(true));
        co_return;
    });
}

Awaitable<void> CameraMacFeature::sendStop(std::shared_ptr<PhoneSession> session) {
    VLEnvelope envelope;
    // Calling the mutable accessor is enough to select this message as the envelope's body; no
    // field of it is set.
    envelope.mutable_camera_stop();
    const auto failure = co_await sendToPhone(std::move(session), std::move(envelope));
    if (!failure) co_return;
    // The local state change stands whether the phone heard of it or not.
    log_.info("camera.stop_not_sent", LogField::count("code", failureCode(failure)));
}

// --- Streams ---------------------------------------------------------------------------------------

void CameraMacFeature::startDiagnostics() {
    auto line = [log = log_](const MirrorStats& s, const RealtimeDiag& d) {
        // A latency of -1 means that none was measured. Loss is logged in tenths of a percent: 1.5
        // percent becomes 15.
        log.info("camera.diag", LogField::flag("acked", d.acked),
                 LogField::count("received", d.datagramsReceived),
                 LogField::count("presented", s.framesPresented),
                 LogField::count("fps", logInteger(s.presentedFps)),
                 LogField::count("kbps", logInteger(s.bitrateKbps)),
                 LogField::count("framesLost", s.framesLost), LogField::count("refreshes", s.refreshRequests),
                 LogField::count("latencyP50Ms", s.latencyP50Ms ? logInteger(*s.latencyP50Ms) : -1),
                 LogField::count("lossPermille", logInteger(s.lossPercent * 10)),
                 LogField::count("nacks", s.nacksSent), LogField::count("fecRecovered", s.fecRecovered));
    };
    // Captures copies and a weak slot instead of the feature, so the task neither keeps it alive
    // nor reads its fields from outside the actor.
    auto body = [slot = std::weak_ptr<PipelineSlot>(current_), sleeper = sleeper_, blocking = blocking_,
                 line = std::move(line)]() {
        return pipelineDiagnostics(slot, sleeper, blocking, diagnosticsInterval, line);
    };
    // An earlier task moves to `retired_` first; overwriting its handle would leave `close`
    // nothing to join.
    retire(diagnostics_);
    diagnostics_ = Task::spawn(executor_, std::move(body));
}

// Cancels a task without waiting for it, as `teardown` is no coroutine and cannot await; `close`
// joins what is left. An empty handle is ignored, so a second call does nothing.
void CameraMacFeature::retire(Task& task) {
    if (!task.valid()) return;
    task.cancel();
    // Drops finished tasks at each retirement, so the list does not grow with the number of
    // streams.
    std::erase_if(retired_, [](const Task& t) { return t.done(); });
    retired_.push_back(std::move(task));
    task = Task();
}

// Takes down whatever part of a stream exists. Each step copes with a missing piece, so this also
// serves a start that never got as far as a pipeline or ticker.
void CameraMacFeature::teardown() {
    retire(diagnostics_);
    start_.cancelWatchdogs();
    if (ticker_) {
        ticker_->cancel();
        ticker_.reset();
    }
    // The slot gives up the pipeline before the shutdown, so a datagram handled afterwards is not
    // passed to one that is shutting down.
    if (auto pipeline = current_->close()) pipeline->shutdown();
    // `link_` records that the hub's `camera` user is taken. Clearing it matches each successful
    // acquire with one release, however often teardown runs.
    if (link_) {
        hub_->release(RealtimeHub::User::camera);
        link_.reset();
    }
}

// Every change of `state_` goes through here, which keeps the actor's copy and the one
// `currentState` reads from other threads in step.
void CameraMacFeature::setState(CameraStreamState state) {
    state_ = std::move(state);
    stateOut_.publish(state_);
}

} // namespace velmora
