#include "FeatureClipboard/ClipboardMacFeature.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/TextEncoding.h"
#include "VelmoraTransport/BulkIntegrityError.h"
#include "VelmoraTransport/RPCSession.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <limits>
#include <set>

namespace velmora {

namespace {

// Whether two metas name the same clip.
bool sameClip(const VLClipMeta& a, const VLClipMeta& b) {
    return a.origin_device_id() == b.origin_device_id() && a.origin_seq() == b.origin_seq() &&
           a.order() == b.order() && a.content_hash() == b.content_hash() &&
           a.created_at_us() == b.created_at_us();
}

// Words of "clip.local" lines that are not engine outcomes.
enum class LocalEvent { concealed, ownWrite };
std::string_view rawValue(LocalEvent event) {
    return event == LocalEvent::concealed ? "concealed" : "own_write";
}

// Why a clip's blob could not be had.
enum class BlobFailure { noChannel, noTransfer, timedOut, tooLarge, checksum, closed, failed };
std::string_view rawValue(BlobFailure failure) {
    switch (failure) {
    case BlobFailure::noChannel:
        return "no_channel";
    case BlobFailure::noTransfer:
        return "no_transfer";
    case BlobFailure::timedOut:
        return "timed_out";
    case BlobFailure::tooLarge:
        return "too_large";
    case BlobFailure::checksum:
        return "checksum";
    case BlobFailure::closed:
        return "closed";
    case BlobFailure::failed:
        return "failed";
    }
    return "failed";
}

std::int64_t defaultMonotonicMs() {
    return static_cast<std::int64_t>(SystemClock().monotonicNanos() / 1'000'000);
}

// The rate-limited lines count on the engine's monotonic clock.
RateLimitedLog::Clock millisToNanos(const std::function<std::int64_t()>& millis) {
    return [millis] { return static_cast<std::uint64_t>(std::max<std::int64_t>(millis(), 0)) * 1'000'000; };
}

std::int64_t defaultWallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The largest transfer accepted for one representation: the image limit plus 1 MiB, without
// overflowing for any stored setting.
std::uint64_t receiveCap(std::int64_t maxImageBytes) {
    constexpr std::uint64_t slack = 1'048'576;
    const auto base = maxImageBytes < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(maxImageBytes);
    return base > std::numeric_limits<std::uint64_t>::max() - slack
               ? std::numeric_limits<std::uint64_t>::max()
               : base + slack;
}

} // namespace

std::string RecentClip::preview() const {
    if (auto text = content.text()) {
        const auto unicode = icu::UnicodeString::fromUTF8(*text);
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> characters(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) return *text;
        characters->setText(unicode);
        int32_t end = characters->first();
        for (int i = 0; i < 80; ++i) {
            const auto next = characters->next();
            if (next == icu::BreakIterator::DONE) break;
            end = next;
        }
        std::string out;
        unicode.tempSubString(0, end).toUTF8String(out);
        return out;
    }
    if (!content.reps.empty() && isImage(content.reps.front().kind)) return "Image";
    return "Clip";
}

std::shared_ptr<ClipboardMacFeature> ClipboardMacFeature::create(const Executor& executor,
                                                                 Dependencies dependencies) {
    auto feature = std::make_shared<ClipboardMacFeature>(executor, std::move(dependencies));
    auto [stream, feed] = AsyncStream<Inbound>::make(Buffering::keepOldest(maxQueued));
    feature->inboundFeed_ = feed;
    std::weak_ptr<ClipboardMacFeature> weak = feature;
    feature->worker_ =
        Task::spawnOn(feature->strand(), [weak, stream = std::move(stream)]() mutable -> Awaitable<void> {
            // The worker holds the feature only while it handles an envelope.
            while (auto inbound = co_await stream.next()) {
                auto self = weak.lock();
                if (!self) co_return;
                if (inbound->envelope.has_clip_push()) {
                    co_await self->received(inbound->envelope.clip_push(), inbound->envelope,
                                            inbound->session);
                } else {
                    co_await self->peerState(inbound->envelope.clip_state());
                }
            }
        });
    return feature;
}

AppliedPhoneClip AppliedPhoneClip::of(const VLClipMeta& meta) {
    return {meta.origin_device_id(), meta.origin_seq(), meta.order(), meta.created_at_us()};
}

ClipboardMacFeature::ClipboardMacFeature(const Executor& executor, Dependencies options)
    : Actor(executor),
      engine_(options.continuing ? options.continuing->engine
                                 : ClipboardSyncEngine(options.deviceID, true, options.settings)),
      watcher_(options.continuing ? options.continuing->watchedChangeCount
                                  : options.pasteboard->changeCount()),
      pasteboard_(std::move(options.pasteboard)), write_(std::move(options.write)),
      remember_(std::move(options.remember)),
      applied_(options.continuing ? options.continuing->applied : std::move(options.applied)),
      idleSeconds_(std::move(options.idleSeconds)), clock_(*options.clock),
      monotonicMs_(options.monotonicMs ? std::move(options.monotonicMs) : defaultMonotonicMs),
      wallMicros_(options.wallMicros ? std::move(options.wallMicros) : defaultWallMicros),
      now_(std::move(options.now)),
      random_(options.random ? std::move(options.random) : std::make_shared<SystemRandom>()),
      blobTimeout_(options.blobTimeout), statusOut_(Status{}), log_(std::move(options.log)),
      queueFullLine_(log_, millisToNanos(monotonicMs_)), resyncLine_(log_, millisToNanos(monotonicMs_)),
      orderRefusedLine_(log_, millisToNanos(monotonicMs_)), receivedLine_(log_, millisToNanos(monotonicMs_)),
      blobFailedLine_(log_, millisToNanos(monotonicMs_)) {
    status_.settings = options.settings;
    engine_.setSettings(options.settings);
}

void ClipboardMacFeature::registerOn(MacRouter& router) {
    std::weak_ptr<ClipboardMacFeature> weak = weak_from_this();
    router.registerHandler(
        [weak](const VLEnvelope& envelope, std::shared_ptr<PhoneSession> session) -> Awaitable<bool> {
            auto self = weak.lock();
            if (!self) co_return false;
            if (!envelope.has_clip_state() && !envelope.has_clip_push()) co_return false;
            const auto result = self->inboundFeed_->yield(Inbound{envelope, session});
            // The worker is far behind (dropped), or the feature has stopped (terminated): the clip is
            // refused rather than queued without bound.
            if (result == YieldResult::dropped)
                self->queueFullLine_.warn("clip.queue_full", LogField::count("queued", maxQueued));
            if (result != YieldResult::enqueued && envelope.has_clip_push())
                co_await self->acknowledge(envelope, envelope.clip_push(), false, session);
            co_return true;
        });
}

Awaitable<void> ClipboardMacFeature::sessionStarted(std::shared_ptr<PhoneSession> session) {
    return onActor([this, session]() -> Awaitable<void> { co_await sessionStartedBody(session); });
}

Awaitable<void> ClipboardMacFeature::sessionStartedBody(std::shared_ptr<PhoneSession> session) {
    session_ = session;
    if (auto bulk = std::exchange(bulk_, nullptr)) bulk->close();
    if (!session) {
        loop_.cancel();
        co_await loop_.join();
        loop_ = Task();
        co_return;
    }
    std::shared_ptr<BulkChannel> bulk;
    try {
        bulk = co_await session->openBulk(VLBulkAttach::CLIPBOARD);
    } catch (...) {
        absorbFailure(log_, "clip.bulk_unavailable");
    }
    if (session_ != session) {
        // Another session change came while the channel was opening: this one is no longer wanted.
        if (bulk) bulk->close();
        co_return;
    }
    bulk_ = bulk;

    VLEnvelope resync;
    auto& notice = *resync.mutable_feature_resync();
    notice.set_want_notification_snapshot(false);
    *notice.mutable_mac_clip_state() = engine_.stateForResync();
    try {
        co_await session->rpc()->send(std::move(resync));
    } catch (...) {
        absorbFailure(log_, "clip.resync_not_sent");
    }
    const auto state = engine_.stateForResync();
    log_.info("clip.resync_sent", LogField::count("order", state.has_current() ? state.current().order() : 0),
              LogField::flag("bulk", bulk_ != nullptr));
    startWatching();
}

void ClipboardMacFeature::startWatching() {
    if (loop_.valid() && !loop_.done()) return;
    loop_ = Task::spawnOn(strand(),
                          [self = shared_from_this()]() -> Awaitable<void> { co_await self->watchLoop(); });
}

Awaitable<void> ClipboardMacFeature::watchLoop() {
    for (;;) {
        if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
        co_await pollOnceBody();
        const auto pause = PasteboardPolicy::pollInterval(idleSeconds_());
        try {
            co_await clock_.sleep(pause);
        } catch (const boost::system::system_error&) {
            // An interrupted pause: the check at the top ends the loop when it was cancelled.
        }
    }
}

Awaitable<void> ClipboardMacFeature::pollOnce() {
    return onActor([this]() -> Awaitable<void> { co_await pollOnceBody(); });
}

Awaitable<void> ClipboardMacFeature::pollOnceBody() {
    const bool syncEnabled = status_.settings.macToPhone && session_ != nullptr;
    auto event = watcher_.poll(*pasteboard_, syncEnabled);
    if (event) {
        switch (event->kind) {
        case WatchEvent::Kind::changed: {
            const auto delay = engine_.localChanged(event->content, false, monotonicMs_());
            log_.info("clip.local", LogField::count("reps", event->content.reps.size()),
                      LogField::size("bytes", event->content.byteCount()),
                      LogField::state("outcome", engine_.lastLocal()));
            if (delay) {
                try {
                    co_await clock_.sleep(std::chrono::milliseconds(*delay));
                } catch (const boost::system::system_error&) {
                    // A debounce cut short by cancellation simply ends early.
                }
            }
            break;
        }
        case WatchEvent::Kind::sensitiveSkipped:
            log_.info("clip.local", LogField::state("outcome", LocalEvent::concealed));
            break;
        case WatchEvent::Kind::ownWrite:
            log_.debug("clip.local", LogField::state("outcome", LocalEvent::ownWrite));
            break;
        case WatchEvent::Kind::needsApproval:
            log_.warn("clip.needs_approval");
            status_.needsPasteboardApproval = true;
            publish();
            break;
        }
    }
    if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (auto outgoing = engine_.due(monotonicMs_(), wallMicros_())) co_await send(std::move(*outgoing));
}

Awaitable<ClipSendOutcome> ClipboardMacFeature::send(Outgoing outgoing) {
    auto session = session_;
    if (!session) co_return ClipSendOutcome::notSent;
    VLEnvelope envelope;
    *envelope.mutable_clip_push() = outgoing.push;
    if (!outgoing.blobs.empty()) {
        auto bulk = bulk_;
        if (!bulk) co_return ClipSendOutcome::notSent;
        for (auto& [id, bytes] : outgoing.blobs) {
            try {
                co_await bulk->send(id, bytes.buffer());
            } catch (...) {
                absorbFailure(log_, "clip.blob_not_sent", LogField::id("transfer", id));
            }
        }
    }
    // A time-out, an error reply or a closed session: logged as not delivered below.
    const auto reply =
        co_await captureFailure(session->rpc()->request(std::move(envelope), RPCTimeouts::defaultTimeout));
    const bool delivered = reply.has_value();
    const bool applied = delivered && reply->has_clip_ack() && reply->clip_ack().applied();
    const auto& meta = outgoing.push.meta();
    log_.info("clip.sent", LogField::count("reps", outgoing.push.representations_size()),
              LogField::size("bytes", outgoing.content.byteCount()), LogField::count("order", meta.order()),
              LogField::flag("sensitive", meta.sensitive()), LogField::flag("delivered", delivered),
              LogField::flag("applied", applied));
    if (!delivered) co_return ClipSendOutcome::notDelivered;
    co_return applied ? ClipSendOutcome::applied : ClipSendOutcome::notApplied;
}

Awaitable<ClipSendOutcome> ClipboardMacFeature::sendNow() {
    return onActor([this]() -> Awaitable<ClipSendOutcome> {
        auto content = pasteboard_->read();
        if (!content) co_return ClipSendOutcome::nothingToSend;
        if (PasteboardPolicy::isSensitive(pasteboard_->types())) co_return ClipSendOutcome::nothingToSend;
        // Dated one debounce period back, so it is due at once.
        engine_.localChanged(content, false, monotonicMs_() - ClipboardSyncEngine::debounceMs);
        if (auto outgoing = engine_.due(monotonicMs_(), wallMicros_()))
            co_return co_await send(std::move(*outgoing));
        co_return ClipSendOutcome::nothingToSend;
    });
}

std::uint64_t ClipboardMacFeature::maxClipBytes(std::int64_t maxImageBytes) {
    const auto one = receiveCap(maxImageBytes);
    return one > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                               : 2 * one;
}

Awaitable<std::optional<Bytes>> ClipboardMacFeature::receiveBlob(std::shared_ptr<BulkChannel> bulk,
                                                                 std::uint64_t transferID,
                                                                 std::uint64_t room) {
    const auto cap = std::min(receiveCap(status_.settings.maxImageBytes), room);
    auto reason = BlobFailure::failed;
    try {
        auto receive = [bulk, transferID, cap]() { return bulk->receive(transferID, cap); };
        auto bytes = co_await withTimeout(clock_, blobTimeout_, std::move(receive));
        if (bytes) co_return std::move(*bytes);
        reason = BlobFailure::timedOut;
    } catch (const boost::system::system_error& error) {
        if (isCancellation(error)) throw;
    } catch (const BulkIntegrityError& error) {
        switch (error.code()) {
        case BulkIntegrityError::Code::exceedsLimit:
            reason = BlobFailure::tooLarge;
            break;
        case BulkIntegrityError::Code::checksumMismatch:
            reason = BlobFailure::checksum;
            break;
        case BulkIntegrityError::Code::connectionClosed:
            reason = BlobFailure::closed;
            break;
        default:
            break; // any other broken transfer: "failed"
        }
    } catch (const std::exception&) {
        // Any other failure of the channel: logged as "failed" below.
    }
    blobFailedLine_.warn("clip.blob_failed", LogField::id("transfer", transferID),
                         LogField::state("reason", reason));
    co_return std::nullopt;
}

Awaitable<void> ClipboardMacFeature::received(const VLClipPush& push, const VLEnvelope& request,
                                              std::shared_ptr<PhoneSession> session) {
    // Refused before the engine sees it, so a clip too large to hold never becomes the current one.
    if (const auto refusal = oversized(push)) {
        log_.warn("clip.refused", LogField::state("reason", *refusal),
                  LogField::count("reps", push.representations_size()));
        logReceived(push, false, false);
        co_await acknowledge(request, push, false, session);
        co_return;
    }
    auto decision = engine_.remote(push);
    if (decision.kind == RemoteDecision::Kind::ignore) {
        if (decision.orderOutOfReach)
            orderRefusedLine_.warn("clip.order_refused", LogField::count("order", push.meta().order()),
                                   LogField::count("clock", engine_.clock()));
        logReceived(push, false, decision.superseded);
        co_await acknowledge(request, push, false, session);
        co_return;
    }
    // The engine took this clip as the newest: whatever an earlier one still waits for is moot.
    co_await supersedeFetch();
    if (decision.needsBlobs.empty() && applied_ && *applied_ == AppliedPhoneClip::of(push.meta())) {
        // Written here before (an earlier run): this computer holds it; it is not written again.
        engine_.appliedLocally(decision.content);
        log_.info("clip.already_applied", LogField::count("order", push.meta().order()),
                  LogField::flag("sensitive", push.meta().sensitive()));
        co_await acknowledge(request, push, true, session);
        co_return;
    }
    auto pending = std::make_shared<PendingClip>(PendingClip{request, std::move(session), false});
    if (decision.needsBlobs.empty()) {
        co_await finishClip(pending, std::move(decision.content), true);
        co_return;
    }
    // The blobs are waited for by a task of their own, so that the worker goes on with the phone's
    // later envelopes meanwhile; at most one such clip is in flight.
    fetching_ = pending;
    fetch_ = Task::spawnOn(strand(),
                           [self = shared_from_this(), pending, content = std::move(decision.content),
                            needsBlobs = std::move(decision.needsBlobs)]() mutable -> Awaitable<void> {
                               const bool complete = co_await self->fetchBlobs(content, needsBlobs);
                               co_await self->finishClip(pending, std::move(content), complete);
                           });
}

Awaitable<void> ClipboardMacFeature::supersedeFetch() {
    if (!fetch_.valid()) co_return;
    fetch_.cancel();
    co_await fetch_.join();
    fetch_ = Task();
    auto pending = std::exchange(fetching_, nullptr);
    if (!pending || pending->answered) co_return;
    pending->answered = true;
    const auto& push = pending->request.clip_push();
    logReceived(push, false, true);
    co_await acknowledge(pending->request, push, false, pending->session);
}

std::optional<ClipboardMacFeature::Refusal> ClipboardMacFeature::oversized(const VLClipPush& push) const {
    if (push.representations_size() > maxPushRepresentations) return Refusal::tooManyRepresentations;
    std::uint64_t inlineBytes = 0;
    for (const auto& rep : push.representations())
        inlineBytes += rep.inline_bytes().size();
    if (inlineBytes > maxClipBytes(status_.settings.maxImageBytes)) return Refusal::tooLarge;
    return std::nullopt;
}

std::string_view rawValue(ClipboardMacFeature::Refusal refusal) {
    return refusal == ClipboardMacFeature::Refusal::tooLarge ? "too_large" : "too_many_reps";
}

Awaitable<bool> ClipboardMacFeature::fetchBlobs(ClipContent& content,
                                                const std::map<std::uint64_t, ClipKind>& needsBlobs) {
    std::set<std::uint64_t> used;
    if (co_await fetchSomeBlobs(content, needsBlobs, used)) co_return true;
    // The clip will not be applied: the transfers not yet taken are refused now, so that what the
    // phone sent for them does not sit in the channel's early buffers.
    auto bulk = bulk_;
    if (!bulk) co_return false;
    for (const auto& [id, kind] : needsBlobs) {
        if (used.contains(id)) continue;
        auto refuse = [bulk, id = id]() { return bulk->receive(id, 0); };
        try {
            co_await withTimeout(clock_, Nanoseconds(0), std::move(refuse));
        } catch (const boost::system::system_error& error) {
            if (isCancellation(error)) throw;
            log_.debug("clip.blob_released", LogField::id("transfer", id));
        } catch (const std::exception&) {
            log_.debug("clip.blob_released", LogField::id("transfer", id));
        }
    }
    co_return false;
}

Awaitable<bool> ClipboardMacFeature::fetchSomeBlobs(ClipContent& content,
                                                    const std::map<std::uint64_t, ClipKind>& needsBlobs,
                                                    std::set<std::uint64_t>& used) {
    // Every blob is received against what the clip may still hold, so that its representations
    // together stay within one clip's bytes.
    std::uint64_t room = maxClipBytes(status_.settings.maxImageBytes);
    for (const auto& rep : content.reps)
        room -= std::min<std::uint64_t>(room, rep.bytes.size());
    for (auto& rep : content.reps) {
        if (!rep.bytes.empty()) continue;
        // Two representations of one kind each take a transfer of that kind, each transfer once.
        std::optional<std::uint64_t> transfer;
        for (const auto& [id, kind] : needsBlobs)
            if (kind == rep.kind && !used.contains(id)) {
                transfer = id;
                break;
            }
        if (!transfer) {
            blobFailedLine_.warn("clip.blob_failed", LogField::state("reason", BlobFailure::noTransfer));
            co_return false;
        }
        used.insert(*transfer);
        auto bulk = bulk_;
        if (!bulk) {
            blobFailedLine_.warn("clip.blob_failed", LogField::id("transfer", *transfer),
                                 LogField::state("reason", BlobFailure::noChannel));
            co_return false;
        }
        auto bytes = co_await receiveBlob(bulk, *transfer, room);
        if (!bytes) co_return false;
        room -= std::min<std::uint64_t>(room, bytes->size());
        rep.bytes = std::move(*bytes);
    }
    co_return true;
}

Awaitable<void> ClipboardMacFeature::finishClip(std::shared_ptr<PendingClip> pending, ClipContent content,
                                                bool complete) {
    const auto& push = pending->request.clip_push();
    bool applied = false;
    bool superseded = false;
    if (complete) {
        // A local copy, or another clip, may have taken its place while its blobs came.
        const auto& current = engine_.current();
        if (!current || !sameClip(current->meta, push.meta())) {
            superseded = true;
        } else {
            co_await write_(content, push.meta().sensitive());
            engine_.appliedLocally(content);
            watcher_ = PasteboardWatcher(pasteboard_->changeCount());
            applied_ = AppliedPhoneClip::of(push.meta());
            if (remember_) co_await remember_(*applied_);
            if (!push.meta().sensitive()) {
                status_.recent.insert(status_.recent.begin(),
                                      RecentClip{newClipID(), std::move(content), now_()});
                if (status_.recent.size() > maxRecent) status_.recent.resize(maxRecent);
                trimRecent();
                publish();
            }
            applied = true;
        }
    }
    pending->answered = true;
    logReceived(push, applied, superseded);
    co_await acknowledge(pending->request, push, applied, pending->session);
}

void ClipboardMacFeature::trimRecent() {
    std::uint64_t bytes = 0;
    std::size_t keep = 0;
    for (; keep < status_.recent.size(); ++keep) {
        bytes += status_.recent[keep].content.byteCount();
        if (keep > 0 && bytes > maxRecentBytes) break;
    }
    status_.recent.resize(keep);
}

void ClipboardMacFeature::logReceived(const VLClipPush& push, bool applied, bool superseded) {
    receivedLine_.info("clip.received", LogField::count("reps", push.representations_size()),
                       LogField::count("order", push.meta().order()),
                       LogField::flag("sensitive", push.meta().sensitive()),
                       LogField::flag("applied", applied), LogField::flag("superseded", superseded));
}

Awaitable<void> ClipboardMacFeature::acknowledge(const VLEnvelope& request, const VLClipPush& push,
                                                 bool applied, const std::shared_ptr<PhoneSession>& session) {
    VLEnvelope ack;
    ack.mutable_clip_ack()->set_content_hash(push.meta().content_hash());
    ack.mutable_clip_ack()->set_applied(applied);
    try {
        co_await session->rpc()->reply(request, std::move(ack));
    } catch (...) {
        absorbFailure(log_, "clip.ack_not_sent");
    }
}

Awaitable<void> ClipboardMacFeature::peerState(const VLClipState& state) {
    if (state.has_current() && !engine_.orderInReach(state.current().order()))
        orderRefusedLine_.warn("clip.order_refused", LogField::count("order", state.current().order()),
                               LogField::count("clock", engine_.clock()));
    auto outgoing = engine_.onPeerState(state);
    const auto ours = engine_.stateForResync();
    resyncLine_.info(
        "clip.resync", LogField::count("peerOrder", state.has_current() ? state.current().order() : 0),
        LogField::flag("peerWithheld", state.has_current() && state.current().content_hash().empty()),
        LogField::count("order", ours.has_current() ? ours.current().order() : 0),
        LogField::flag("pushed", outgoing.has_value()));
    if (outgoing) co_await send(std::move(*outgoing));
}

Awaitable<void> ClipboardMacFeature::update(ClipSettings settings) {
    return onActor([this, settings]() -> Awaitable<void> {
        engine_.setSettings(settings);
        status_.settings = settings;
        publish();
        co_return;
    });
}

Awaitable<void> ClipboardMacFeature::clearRecent() {
    return onActor([this]() -> Awaitable<void> {
        status_.recent.clear();
        publish();
        co_return;
    });
}

Awaitable<void> ClipboardMacFeature::approvalResolved() {
    return onActor([this]() -> Awaitable<void> {
        watcher_.resetApproval();
        status_.needsPasteboardApproval = false;
        publish();
        co_return;
    });
}

Awaitable<void> ClipboardMacFeature::recopy(RecentClip clip) {
    return onActor([this, clip = std::move(clip)]() -> Awaitable<void> {
        co_await write_(clip.content, false);
        engine_.appliedLocally(clip.content);
    });
}

Awaitable<void> ClipboardMacFeature::stop() {
    co_return;
}

Awaitable<void> ClipboardMacFeature::close() {
    return onActor([this]() -> Awaitable<void> {
        inboundFeed_->finish();
        if (auto bulk = std::exchange(bulk_, nullptr)) bulk->close();
        loop_.cancel();
        worker_.cancel();
        fetch_.cancel();
        co_await loop_.join();
        co_await worker_.join();
        co_await fetch_.join();
        loop_ = Task();
        fetch_ = Task();
        fetching_.reset();
        session_.reset();
    });
}

Awaitable<std::shared_ptr<const ClipboardMacFeature::Continuity>> ClipboardMacFeature::continuity() {
    return onActor([this]() -> Awaitable<std::shared_ptr<const Continuity>> {
        co_return std::make_shared<const Continuity>(Continuity{engine_, watcher_.lastCount(), applied_});
    });
}

Awaitable<bool> ClipboardMacFeature::isWatching() {
    return onActor([this]() -> Awaitable<bool> { co_return loop_.valid() && !loop_.done(); });
}

std::string ClipboardMacFeature::newClipID() {
    auto bytes = random_->bytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    const auto digits = hex(bytes);
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

} // namespace velmora
