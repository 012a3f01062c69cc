/*
 * Runs screen mirroring from the phone's consent to teardown. A start takes a generation, acquires
 * the shared link, asks the phone and, if nothing has overtaken it, installs a pipeline and
 * publishes the live state. Commands and phone notices change state on the actor, while datagrams
 * arrive on the link's queue and reach the pipeline through the shared slot, never through actor
 * fields. Since the actor can serve other work at each suspension, code after a wait must check
 * again that its run still counts. Ending a run goes through one teardown, which hands back what
 * the start took.
 */
#include "FeatureMirroring/MirrorMacFeature.h"

#include "FeatureMirroring/StreamControl.h"
#include "VelmoraCore/Promise.h"

namespace velmora {

namespace {

using Kind = MirrorState::Kind;

} // namespace

FrameDepacketizer::Config MirrorMacFeature::depacketizer() {
    auto config = FrameDepacketizer::Config::make(1'500, 100'000, 500'000, true);
    config.nackRetryUs = 30'000;
    config.maxInFlight = 32;
    return config;
}

std::shared_ptr<MirrorMacFeature> MirrorMacFeature::create(const Executor& executor,
                                                           Dependencies dependencies) {
    return std::make_shared<MirrorMacFeature>(executor, std::move(dependencies));
}

// Fills each missing dependency with a default. The rate-limited log copies the clock and is built
// from the log member, so both must stay declared before it. Its clock is in nanoseconds, hence
// the factor of 1,000. The callbacks given to the start sequence hold a plain pointer to this
// object, which fits only because the sequence is a member.
MirrorMacFeature::MirrorMacFeature(const Executor& executor, Dependencies d)
    : Actor(executor), executor_(executor),
      hub_(d.hub ? d.hub : RealtimeHub::create(d.makeLink ? d.makeLink : liveLink(d.log))),
      makeDecoder_(d.makeDecoder ? d.makeDecoder : NoVideoDecoder::factory()),
      nowUs_(d.nowUs ? d.nowUs
                     : [clock = std::make_shared<SystemClock>()] { return clock->monotonicMicros(); }),
      tickInterval_(d.tickInterval), sleeper_(d.sleeper ? d.sleeper : systemSleeper()),
      blocking_(d.blocking ? d.blocking : std::make_shared<BlockingPool>(1)), log_(d.log),
      screenLine_(log_, [now = nowUs_] { return now() * 1'000; }),
      start_(executor, d.startTimeout, d.log,
             {.teardown = [this] { teardown(); },
              .abandoned = [this] { setState(MirrorState::idle()); },
              .tellPhoneToStop =
                  [this](std::shared_ptr<PhoneSession> session) {
                      // Calling the mutable accessor is what selects the message body; the stop
                      // message itself needs no fields.
                      VLEnvelope envelope;
                      envelope.mutable_mirror_stop();
                      return notifyPhone(std::move(envelope), std::move(session));
                  }}) {}

MirrorMacFeature::~MirrorMacFeature() {
    // Releasing the feature releases its fields only; a run still up is the owner's to close first.
    if (ticker_) ticker_->cancel();
}

// --- Observation -----------------------------------------------------------------------------------

std::optional<MirrorStats> MirrorMacFeature::pipelineStats() const {
    auto pipeline = current_->pipeline();
    if (!pipeline) return std::nullopt;
    return pipeline->stats();
}

std::optional<MirrorStats> MirrorMacFeature::stats() const {
    auto stats = pipelineStats();
    if (!stats) return std::nullopt;
    // The link answers on its own queue; from that queue it cannot be asked.
    if (auto link = current_->link(); link && !link->isOnQueue()) {
        // When this step is skipped, the caller still gets the pipeline's own figures, without the
        // link's counters.
        const auto diag = link->diag();
        stats->videoChannelConnected = diag.acked;
        stats->datagramsReceived = diag.datagramsReceived;
        stats->route = diag.route;
    }
    return stats;
}

void MirrorMacFeature::registerOn(MacRouter& router) {
    router.registerHandler([weak = weak_from_this()](const VLEnvelope& envelope,
                                                     std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
        // The strong reference lasts for the whole coroutine, so the feature cannot vanish while a
        // notice is being handled. Once the feature is gone, notices are reported as not claimed.
        auto self = weak.lock();
        if (!self) co_return false;
        switch (envelope.body_case()) {
        // Each value is read into a variable of its own before it is awaited on (GCC 12 and
        // temporaries inside co_await, see docs/ARCHITECTURE.md).
        case VLEnvelope::kMirrorStopped: {
            auto reason = mirrorStopReason(envelope.mirror_stopped());
            co_await self->phoneStopped(std::move(reason));
            co_return true;
        }
        case VLEnvelope::kMirrorConfigChanged: {
            const auto info = streamInfo(envelope.mirror_config_changed().config());
            co_await self->configChanged(info);
            co_return true;
        }
        case VLEnvelope::kPhoneScreenState: {
            const auto screen = PhoneScreen::of(envelope.phone_screen_state());
            co_await self->screenChanged(screen);
            co_return true;
        }
        default:
            co_return false;
        }
    });
}

// --- Commands --------------------------------------------------------------------------------------

Awaitable<void> MirrorMacFeature::sessionStarted(std::shared_ptr<PhoneSession> session) {
    return onActor([this, session]() -> Awaitable<void> {
        session_ = session;
        // Losing the session ends the run without a message, as there is no one left to send it
        // to. A start still waiting for its reply is then turned away because the state is no
        // longer waitingForConsent. A new session that replaces an old one leaves the run alone.
        if (!session && state_.isRunning()) {
            teardown();
            setState(MirrorState::stopped(MirrorStopReason::Kind::sessionLost));
        }
        co_return;
    });
}

Awaitable<void> MirrorMacFeature::start(MirrorRequest request, std::shared_ptr<FramePresenting> presenter) {
    return onActor(
        [this, request, presenter]() -> Awaitable<void> { co_await startOnActor(request, presenter); });
}

Awaitable<void> MirrorMacFeature::startOnActor(MirrorRequest request,
                                               std::shared_ptr<FramePresenting> presenter) {
    if (state_.isRunning()) co_return;
    autoPaused_ = false;
    if (!session_ || !RealtimeHub::available(*session_)) {
        setState(MirrorState::stopped(MirrorStopReason::Kind::unavailable));
        co_return;
    }
    const auto generation = start_.begin();
    auto early = std::make_shared<EarlyPackets>();
    // Runs on the link's queue for every datagram of the mirror stream and every clock-sync reply.
    auto inbound = [side = side_, current = current_, early](RtType type, ByteView payload) {
        // Input acknowledgements belong to the side channel and bypass the pipeline, so they get
        // through before a pipeline exists too; without a handler they are dropped.
        if (type == RtType::inputAck) {
            if (auto handler = side->handler()) (*handler)(type, payload);
            return;
        }
        if (auto pipeline = current->pipeline()) {
            pipeline->receive(type, payload);
            return;
        }
        // Video can arrive before the pipeline is in place. It is kept here, and goLive passes the
        // same store to installPipeline.
        early->add(type, payload);
    };
    auto link = hub_->acquire(RealtimeHub::User::mirror, session_, std::move(inbound));
    // No teardown is needed here: the link has not yet been stored in any field.
    if (!link) {
        setState(MirrorState::stopped(MirrorStopReason::Kind::unavailable));
        co_return;
    }
    setState(MirrorState::waitingForConsent());
    // Recorded before the first wait, so that a teardown served while the phone's user decides
    // finds the link and gives it back.
    link_ = link;
    side_->setLink(link);
    current_->open(generation, link);

    VLEnvelope envelope;
    *envelope.mutable_mirror_start() = makeMirrorStart(request.options());
    auto reply = co_await start_.request(generation, session_, std::move(envelope));
    if (!reply) {
        auto reason = co_await start_.failed(generation, std::move(reply.error()), &mirrorStartRefusal,
                                             "mirror.start_failed", session_);
        // Without a reason nothing is published, and the state stays as others have left it.
        if (reason) setState(MirrorState::stopped(std::move(*reason)));
        co_return;
    }
    // A stop, a stop from the phone or a newer start may have won meanwhile.
    if (!start_.isCurrent(generation) || state_.kind != Kind::waitingForConsent) co_return;
    auto outcome = mirrorStartOutcome(*reply);
    if (!outcome) {
        // The phone answered but did not grant a stream, so the link acquired above has to be
        // released before the stop is published.
        teardown();
        setState(MirrorState::stopped(outcome.error()));
        co_return;
    }
    co_await goLive(generation, *outcome, presenter, link, early);
}

// Builds the pipeline on the link's queue and makes the run live. It returns false when the run
// was overtaken while the pipeline was being installed; it then starts no ticker or diagnostics
// and publishes nothing, leaving the state to whatever overtook it.
Awaitable<bool> MirrorMacFeature::goLive(std::uint64_t generation, const StreamInfo& info,
                                         std::shared_ptr<FramePresenting> presenter,
                                         std::shared_ptr<RealtimeLink> link,
                                         std::shared_ptr<EarlyPackets> early) {
    // The send callback does not keep the link alive; once the link is gone, outgoing packets are
    // silently dropped.
    std::weak_ptr<RealtimeLink> weakLink = link;
    auto pipeline = MirrorPipeline::create(
        info.codec, link->queue(), std::move(presenter),
        [weakLink](RtType type, ByteView payload) {
            if (auto l = weakLink.lock()) l->sendFromQueue(type, payload, RtStream::mirror);
        },
        nowUs_, depacketizer(), MirrorPipeline::Timing{}, makeDecoder_, link);

    const bool installed =
        co_await installPipeline(current_, generation, pipeline, early, link, RtStream::mirror);
    // The actor may have served a stop (or another start) while the queue installed.
    if (!installed || !start_.isCurrent(generation) || state_.kind != Kind::waitingForConsent)
        co_return false;

    // Created only after the check above, so an overtaken start leaves no ticker behind. It holds
    // the pipeline weakly, which makes a late tick after teardown do nothing.
    ticker_ = std::make_unique<RealtimeTicker>(tickInterval_, link->queue(),
                                               [weak = std::weak_ptr<MirrorPipeline>(pipeline)] {
                                                   if (auto p = weak.lock()) p->tick();
                                               });
    startDiagnostics();
    log_.info("mirror live", LogField::flag("hevc", info.codec == CodecKind::hevc),
              LogField::count("w", info.width), LogField::count("h", info.height));
    setState(MirrorState::live(info));
    co_return true;
}

Awaitable<void> MirrorMacFeature::stop() {
    return onActor([this]() -> Awaitable<void> {
        if (!state_.isRunning()) co_return;
        // The start sequence does its work through the callbacks set in the constructor. Idle is
        // published only once this wait is over, so until then observers still see the earlier
        // state.
        co_await start_.stop(session_);
        setState(MirrorState::idle());
    });
}

Awaitable<void> MirrorMacFeature::pause() {
    return onActor([this]() -> Awaitable<void> {
        // Cleared even if the state is already paused. If hiding the window paused the run and the
        // user then pauses too, the pause becomes the user's, and showing the window again no
        // longer resumes it.
        autoPaused_ = false;
        co_await pauseOnActor(false);
    });
}

Awaitable<void> MirrorMacFeature::pauseOnActor(bool automatic) {
    // Hiding the window during a pause the user asked for returns here, before the flag is set, so
    // that pause is not mistaken for an automatic one. Pausing changes only the state and tells
    // the phone; the link, pipeline and ticker stay up for a quick resume.
    if (state_.kind != Kind::live) co_return;
    autoPaused_ = automatic;
    // Published before the message goes out, so a slow or failed send does not hold up observers.
    setState(MirrorState::paused(state_.info));
    if (session_) {
        VLEnvelope envelope;
        envelope.mutable_mirror_pause();
        co_await notifyPhone(std::move(envelope), session_);
    }
}

Awaitable<void> MirrorMacFeature::resume() {
    return onActor([this]() -> Awaitable<void> { co_await resumeOnActor(); });
}

Awaitable<void> MirrorMacFeature::resumeOnActor() {
    autoPaused_ = false;
    if (state_.kind != Kind::paused) co_return;
    setState(MirrorState::live(state_.info));
    if (session_) {
        VLEnvelope envelope;
        envelope.mutable_mirror_resume();
        co_await notifyPhone(std::move(envelope), session_);
    }
}

Awaitable<void> MirrorMacFeature::windowVisible(bool visible, std::uint64_t seq) {
    return onActor([this, visible, seq]() -> Awaitable<void> {
        // Reports may arrive out of order: if number 4 (shown) was handled first, a late number 3
        // (hidden) must not pause the run. The counter starts at 0 and is not reset between runs,
        // so the first report needs at least 1 and numbering must carry on across runs.
        if (seq <= visibilitySeq_) co_return; // stale or repeated
        visibilitySeq_ = seq;
        if (visible) {
            // A pause the user asked for is not undone by showing the window.
            if (autoPaused_) co_await resumeOnActor();
        } else {
            co_await pauseOnActor(true);
        }
    });
}

Awaitable<void> MirrorMacFeature::phoneStopped(MirrorStopReason reason) {
    return onActor([this, reason]() -> Awaitable<void> {
        if (!state_.isRunning()) co_return;
        // The phone has already ended the run, so unlike stop() this path passes no session for a
        // message.
        start_.end();
        setState(MirrorState::stopped(reason));
        co_return;
    });
}

Awaitable<void> MirrorMacFeature::configChanged(StreamInfo info) {
    return onActor([this, info]() -> Awaitable<void> {
        if (!state_.showsVideo()) co_return;
        // Must be compared before setState below replaces the stored info; the other way round a
        // codec change would never be noticed and the pipeline would keep the old codec.
        if (info.codec != state_.info.codec) {
            if (auto pipeline = current_->pipeline()) pipeline->reconfigure(info.codec);
        }
        // Size, rotation, frame rate and epoch need nothing else: the pipeline follows the epoch of
        // the packets themselves.
        setState(state_.kind == Kind::live ? MirrorState::live(info) : MirrorState::paused(info));
        co_return;
    });
}

Awaitable<void> MirrorMacFeature::screenChanged(PhoneScreen screen) {
    return onActor([this, screen]() -> Awaitable<void> {
        // Teardown resets the screen state, so a notice arriving after the run must not bring an
        // old one back.
        if (!state_.isRunning()) co_return;
        // Logged before the duplicate check, so repeated reports count here as well; observers
        // hear only of real changes.
        screenLine_.info("mirror.screen_state", LogField::flag("locked", screen.locked),
                         LogField::flag("off", screen.screenOff));
        if (screen == screen_) co_return;
        screen_ = screen;
        screenOut_.publish(screen);
        co_return;
    });
}

Awaitable<void> MirrorMacFeature::close() {
    return onActor([this]() -> Awaitable<void> {
        // Comes first because teardown moves the cancelled diagnostics task into the retired list;
        // collecting the list earlier would miss it.
        co_await start_.close();
        // The list is moved out before the joins, as each join may suspend and another command's
        // teardown could then add to the member in the middle of the loop.
        auto retired = std::move(retired_);
        retired_.clear();
        for (auto& task : retired)
            co_await task.join();
    });
}

Awaitable<void> MirrorMacFeature::notifyPhone(VLEnvelope envelope, std::shared_ptr<PhoneSession> session) {
    // Read now, because the envelope is moved into the send and the log line below still needs its
    // kind.
    const auto body = static_cast<std::int64_t>(envelope.body_case());
    const auto failure = co_await sendToPhone(std::move(session), std::move(envelope));
    if (!failure) co_return;
    // The local state change stands whether the phone heard of it or not.
    log_.info("mirror.notice_not_sent", LogField::count("body", body));
}

// --- Runs ------------------------------------------------------------------------------------------

void MirrorMacFeature::teardown() {
    // Observers go back to the default screen state between runs, and hear of it only if it
    // differs from the last one. The steps below check what is there, so a teardown with nothing
    // running does no harm.
    if (screen_ != PhoneScreen{}) {
        screen_ = PhoneScreen{};
        screenOut_.publish(screen_);
    }
    // Cleared before the link is released, so that sendRealtime on other threads stops picking up
    // a link this run is about to give back.
    side_->setLink(nullptr);
    if (ticker_) {
        ticker_->cancel();
        ticker_.reset();
    }
    // This function cannot wait, so the cancelled task is parked for close() to join. Finished
    // ones are dropped at the same time, which keeps the list from growing with every run.
    if (diagnostics_.valid()) {
        diagnostics_.cancel();
        std::erase_if(retired_, [](const Task& t) { return t.done(); });
        retired_.push_back(std::move(diagnostics_));
        diagnostics_ = Task();
    }
    // Closing the slot comes before releasing the link, since the pipeline was built on that
    // link's queue.
    if (auto pipeline = current_->close()) pipeline->shutdown();
    // The stored link marks an acquire not yet matched, so a repeated teardown cannot release the
    // hub's mirror user twice.
    if (link_) {
        hub_->release(RealtimeHub::User::mirror);
        link_.reset();
    }
}

// The one place where the state changes, which keeps the actor's copy and the published value,
// readable from any thread, in step.
void MirrorMacFeature::setState(MirrorState state) {
    state_ = std::move(state);
    stateOut_.publish(state_);
}

void MirrorMacFeature::startDiagnostics() {
    // The log takes whole numbers, so loss is written per thousand: 1.5 percent becomes 15. A
    // latency of -1 means that there was no sample to measure.
    auto line = [log = log_](const MirrorStats& s, const RealtimeDiag& d) {
        log.info("mirror.diag", LogField::flag("acked", d.acked), LogField::count("hellos", d.hellosSent),
                 LogField::count("received", d.datagramsReceived),
                 LogField::count("authFailures", d.open.authFailures),
                 LogField::count("malformed", d.open.malformed),
                 LogField::count("presented", s.framesPresented), LogField::count("framesLost", s.framesLost),
                 LogField::count("refreshes", s.refreshRequests),
                 LogField::count("fps", logInteger(s.presentedFps)),
                 LogField::count("kbps", logInteger(s.bitrateKbps)),
                 LogField::count("lossPermille", logInteger(s.lossPercent * 10)),
                 LogField::count("nacks", s.nacksSent), LogField::count("fecRecovered", s.fecRecovered),
                 LogField::count("latencyP50Ms", s.latencyP50Ms ? logInteger(*s.latencyP50Ms) : -1),
                 LogField::count("latencyP95Ms", s.latencyP95Ms ? logInteger(*s.latencyP95Ms) : -1));
    };
    // Holds the slot weakly and does not capture this, so the task keeps neither the run nor the
    // feature alive.
    auto body = [slot = std::weak_ptr<PipelineSlot>(current_), sleeper = sleeper_, blocking = blocking_,
                 line = std::move(line)]() {
        return pipelineDiagnostics(slot, sleeper, blocking, diagnosticsInterval, line);
    };
    diagnostics_ = Task::spawn(executor_, std::move(body));
}

// --- Any thread ------------------------------------------------------------------------------------

void MirrorMacFeature::presented(std::uint32_t frameID, std::uint64_t captureUs, std::uint64_t atUs) {
    // Goes through the shared slot rather than actor state, which makes it callable from any
    // thread; feedback that comes when no pipeline is installed is dropped.
    if (auto pipeline = current_->pipeline()) pipeline->presented(frameID, captureUs, atUs);
}

void MirrorMacFeature::droppedStale() {
    if (auto pipeline = current_->pipeline()) pipeline->frameDroppedStale();
}

void MirrorMacFeature::setSideChannel(SideChannel::Handler handler) {
    side_->setHandler(std::move(handler));
}

void MirrorMacFeature::sendRealtime(RtType type, ByteView payload) {
    // Takes the link from the side channel because link_ belongs to the actor, and uses send
    // rather than sendFromQueue because the caller may be on any thread.
    if (auto link = side_->link()) link->send(type, payload, RtStream::mirror);
}

} // namespace velmora
