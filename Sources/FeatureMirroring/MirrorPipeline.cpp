/*
 * Turns the packets of one video stream into decoded frames, receiver reports and statistics.
 * Packets enter through receive, which counts them per frame before the depacketizer sees them;
 * handle then acts on what the depacketizer puts out, both there and in tick. Reports of shown
 * frames come back through presented and close the loop: they end a recovery and yield latencies
 * once the clock offset is known. Work from other threads goes through post, so the stream's state
 * needs no lock, while the stop flag is atomic and the snapshot has a mutex.
 */
#include "FeatureMirroring/MirrorPipeline.h"

#include "VelmoraProtocol/VideoHeader.h"
#include "VelmoraTransport/ClockSample.h"

#include <algorithm>
#include <limits>

namespace velmora {

namespace {

constexpr std::uint64_t signedLimit = std::uint64_t{1} << 63;

// A difference of two microsecond times that both fit a signed 64-bit value; none otherwise.
std::optional<std::int64_t> signedDifference(std::uint64_t a, std::uint64_t b) {
    // With both values below 2^63 the subtraction cannot overflow, and the result may be negative:
    // 1,500 and 2,000 give -500.
    if (a >= signedLimit || b >= signedLimit) return std::nullopt;
    return static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
}

} // namespace

std::shared_ptr<MirrorPipeline> MirrorPipeline::create(CodecKind codec, Executor queue,
                                                       std::shared_ptr<FramePresenting> presenter, Send send,
                                                       Clock nowUs, FrameDepacketizer::Config depacketizer,
                                                       Timing timing, VideoDecoderFactory makeDecoder,
                                                       std::shared_ptr<const void> queueOwner) {
    auto pipeline = std::make_shared<MirrorPipeline>(codec, std::move(queue), std::move(presenter),
                                                     std::move(send), std::move(nowUs), depacketizer, timing,
                                                     std::move(makeDecoder), std::move(queueOwner));
    // The decoder's callbacks hold the pipeline weakly, which needs the shared pipeline first.
    pipeline->decoder_ = pipeline->makeDecoder_(codec, pipeline->callbacks());
    return pipeline;
}

// Leaves decoder_ empty, because weak_from_this yields nothing usable until a shared pointer owns
// the object; create adds the decoder afterwards.
MirrorPipeline::MirrorPipeline(CodecKind, Executor queue, std::shared_ptr<FramePresenting> presenter,
                               Send send, Clock nowUs, FrameDepacketizer::Config depacketizer, Timing timing,
                               VideoDecoderFactory makeDecoder, std::shared_ptr<const void> queueOwner)
    : queue_(std::move(queue)), queueOwner_(queueOwner), ownedQueue_(queueOwner != nullptr),
      presenter_(std::move(presenter)), send_(std::move(send)), nowUs_(std::move(nowUs)), timing_(timing),
      makeDecoder_(std::move(makeDecoder)), depacketizer_(depacketizer) {
    outputs_.reserve(16);
    frames_.reserve(64);
    presentedTimes_.reserve(256);
}

template <class Work>
void MirrorPipeline::post(Work work) {
    // Holding the owner keeps the queue alive until the work is in it; the owner let go of here may
    // be the last reference, and the queue then runs the work before it ends.
    std::shared_ptr<const void> owner;
    // An expired owner and one that was never given both lock to null, so ownedQueue_ tells a
    // queue that is gone from one that needs no owner.
    if (ownedQueue_) {
        owner = queueOwner_.lock();
        if (!owner) return; // the link and its queue are gone, and with them the run
    }
    // asio::post never runs the work inside this call, so a decoder that reports an error from
    // within decode does not re-enter handle.
    asio::post(queue_, std::move(work));
}

VideoDecoderCallbacks MirrorPipeline::callbacks() {
    // The pipeline owns the decoder, so a strong pointer in its callbacks could form a cycle that
    // keeps both alive.
    std::weak_ptr<MirrorPipeline> weak = weak_from_this();
    return VideoDecoderCallbacks{
        .frame =
            [weak](DecodedFrame frame) {
                // On the decoder's thread: straight to the presenter, no pipeline state touched.
                if (!frame.presentable) return;
                auto self = weak.lock();
                if (!self || self->stopped_.load(std::memory_order_acquire) || !self->presenter_) return;
                self->presenter_->submit(std::move(frame));
            },
        .error =
            [weak](std::uint32_t) {
                auto self = weak.lock();
                if (!self) return;
                // The failure changes depacketizer state, which belongs to the queue, so it hops
                // there first.
                self->post([self] { self->decoderFailed(); });
            },
    };
}

// --- Inbound ---------------------------------------------------------------------------------------

void MirrorPipeline::receive(RtType type, ByteView payload) {
    const auto now = nowUs_();
    if (type == RtType::videoFragment || type == RtType::videoFEC) {
        // Accounting comes first because this packet may complete its frame: handle then closes
        // the frame's entry, which must already include this fragment.
        account(type, payload, now);
        depacketizer_.receive(type, payload, now, outputs_);
        handle(outputs_);
        return;
    }
    if (type == RtType::clockSyncPong) {
        const auto pong = ClockSyncPong::decode(payload);
        if (!pong || now >= signedLimit) return;
        // Times that cannot describe a real exchange, or do not fit the signed arithmetic, are
        // skipped.
        if (auto sample = ClockSample::fromPong(*pong, static_cast<std::int64_t>(now))) clock_.add(*sample);
    }
}

void MirrorPipeline::account(RtType type, ByteView payload, std::uint64_t now) {
    const auto header = VideoHeader::decode(payload);
    if (!header) return;
    feedback_.packet(payload.size(), now);
    windowBytes_ += payload.size();
    if (type != RtType::videoFragment) return; // parity counts as bytes only
    const bool resend = header->flags & VideoFlags::retransmission;
    // The phone's clock is not corrected here; a capture time beyond the signed range gives none.
    const auto owd = signedDifference(now, header->captureTimeUs);
    auto [entry, inserted] = frames_.try_emplace(header->frameID);
    auto& acct = entry->second;
    // The first fragment seen, in whatever order they arrive, sets the expected count and starts
    // the timeout. A retransmission may open the entry too, but with nothing received, so the
    // original transmission still counts as lost.
    if (inserted) {
        acct.count = header->fragmentCount;
        acct.received = resend ? 0 : 1;
        acct.minOwd = owd;
        acct.firstSeenUs = now;
        return;
    }
    if (!resend) ++acct.received;
    // Keeps the smallest delay among the frame's fragments, resends included; a fragment without a
    // usable time leaves it as it is.
    if (owd && (!acct.minOwd || *owd < *acct.minOwd)) acct.minOwd = owd;
}

void MirrorPipeline::finish(std::uint32_t frameID, const FrameAcct& acct, bool complete) {
    windowExpected_ += acct.count;
    // Capped so that duplicates cannot hide losses of other frames: 12 arrivals for 10 expected
    // fragments count as 10. The feedback gets the uncapped number.
    windowReceived_ += std::min(acct.count, acct.received);
    feedback_.frameDone(frameID, acct.count, acct.received, acct.minOwd, complete, nowUs_());
}

// Acts on the outputs in their order and leaves the list empty, so that the next receive or tick
// does not repeat them.
void MirrorPipeline::handle(DepacketizerOutputs& outputs) {
    for (auto& output : outputs) {
        if (auto* unit = std::get_if<AccessUnit>(&output.value)) {
            if (auto found = frames_.find(unit->frameID); found != frames_.end()) {
                // Copied because erasing the entry would leave a reference dangling. With the
                // entry gone, tick cannot close the same frame again as incomplete.
                const auto acct = found->second;
                frames_.erase(found);
                finish(unit->frameID, acct, true);
            }
            // A new epoch resets the decoder before its first unit is decoded; the very first unit
            // only records its epoch.
            if (epoch_ && *epoch_ != unit->epoch && decoder_) decoder_->reset();
            epoch_ = unit->epoch;
            if (decoder_) decoder_->decode(std::move(*unit));
        } else if (const auto* nack = output.nackRequest()) {
            feedback_.nacked(static_cast<std::int64_t>(nack->indices.size()));
            // Splits a long list into messages of at most Nack::maxEntries indices. If that limit
            // were 100, 250 indices would go out as 100, 100 and 50, while the feedback counts 250
            // once.
            for (std::size_t at = 0; at < nack->indices.size(); at += Nack::maxEntries) {
                Nack body;
                body.frameID = nack->frameID;
                const auto end = std::min(nack->indices.size(), at + Nack::maxEntries);
                body.fragmentIndices.assign(nack->indices.begin() + static_cast<std::ptrdiff_t>(at),
                                            nack->indices.begin() + static_cast<std::ptrdiff_t>(end));
                if (auto encoded = body.encode()) send_(RtType::nack, *encoded);
            }
        } else if (const auto* refresh = output.refreshRequest()) {
            // Stays set until presentedOnQueue sees a frame shown.
            recovering_ = true;
            const auto body =
                RefreshRequest{refresh->lastGoodFrameID, static_cast<std::uint8_t>(refresh->reason)}.encode();
            send_(RtType::refreshRequest, body);
        }
    }
    outputs.clear();
}

// Reports the error to the depacketizer and carries out its answer like any other output, such as
// a refresh request.
void MirrorPipeline::decoderFailed() {
    auto outputs = depacketizer_.decoderError(nowUs_());
    handle(outputs);
}

// --- Periodic work ---------------------------------------------------------------------------------

void MirrorPipeline::tick() {
    const auto now = nowUs_();
    depacketizer_.tick(now, outputs_);
    handle(outputs_);

    // Expired ids are collected first, since erasing inside the loop would invalidate its
    // iterator. With the default timeout, a frame first seen at 1,000,000 is still kept at
    // 1,100,000 and closed at the first tick after that.
    expired_.clear();
    for (const auto& [id, acct] : frames_)
        if (now - acct.firstSeenUs > timing_.frameAccountingTimeoutUs) expired_.push_back(id);
    for (const auto id : expired_) {
        const auto found = frames_.find(id);
        const auto acct = found->second;
        frames_.erase(found);
        finish(id, acct, false);
    }

    // The depacketizer's counter is a running total, so only its growth is passed on: from 7 to 10
    // reports 3.
    const auto& current = depacketizer_.stats();
    if (current.fecRecovered > reported_.fecRecovered)
        feedback_.recovered(current.fecRecovered - reported_.fecRecovered);
    reported_ = current;

    if (!lastFeedbackUs_) {
        feedback_.flush(now); // opens the first window
        lastFeedbackUs_ = now;
    } else if (now - *lastFeedbackUs_ >= timing_.feedbackIntervalUs) {
        const auto report = feedback_.flush(now).encode();
        send_(RtType::rtFeedback, report);
        lastFeedbackUs_ = now;
    }

    // Pings start close together so that an offset is found early. With the defaults, eight go out
    // at about 0, 100 and so on to 700 ms, and the ninth follows 2 s after the eighth.
    const auto spacing = pingsSent_ < timing_.fastPings ? timing_.fastPingIntervalUs : timing_.pingIntervalUs;
    if (!lastPingUs_ || now - *lastPingUs_ >= spacing) {
        send_(RtType::clockSyncPing, ClockSyncPing{now}.encode());
        ++pingsSent_;
        lastPingUs_ = now;
    }

    if (now - lastStatsUs_ >= timing_.statsIntervalUs) publish(now);
}

void MirrorPipeline::publish(std::uint64_t now) {
    // At least 1, so that the bitrate never divides by zero.
    const std::uint64_t elapsed = now - lastStatsUs_ == 0 ? 1 : now - lastStatsUs_;
    // What is left are the presentations of the last second, so the list's size is the frame rate.
    std::erase_if(presentedTimes_, [now](std::uint64_t t) { return now - t > 1'000'000; });

    MirrorStats s;
    const auto merged = latency_.merged();
    if (const auto p50 = merged.quantile(0.5)) s.latencyP50Ms = static_cast<double>(*p50) / 1'000.0;
    if (const auto p95 = merged.quantile(0.95)) s.latencyP95Ms = static_cast<double>(*p95) / 1'000.0;
    for (const auto sample : latency_.recent())
        s.latencySparklineMs.push_back(static_cast<double>(sample) / 1'000.0);
    s.presentedFps = static_cast<double>(presentedTimes_.size());
    s.framesPresented = framesPresented_;
    // Bits per microsecond times 1,000 are kilobits per second: 125,000 bytes in 250,000 us give
    // 4,000. The first snapshot has no earlier one to measure from and shows 0.
    s.bitrateKbps = lastStatsUs_ != 0
                        ? static_cast<double>(windowBytes_) * 8.0 / static_cast<double>(elapsed) * 1'000.0
                        : 0.0;
    // 200 expected and 190 received give 5 percent; with no frame closed in the interval the loss
    // is 0.
    s.lossPercent = windowExpected_ >= 1 ? static_cast<double>(windowExpected_ - windowReceived_) * 100.0 /
                                               static_cast<double>(windowExpected_)
                                         : 0.0;
    const auto& d = depacketizer_.stats();
    s.framesLost = d.framesLost;
    s.fecRecovered = d.fecRecovered;
    s.nacksSent = d.nacksSent;
    s.refreshRequests = d.refreshRequests;
    s.droppedStale = droppedStale_;
    s.recovering = recovering_;
    s.clockSynced = clock_.offsetUs().has_value();

    // Only the window sums restart; the frame and depacketizer counters run on for the whole
    // stream.
    windowBytes_ = 0;
    windowExpected_ = 0;
    windowReceived_ = 0;
    lastStatsUs_ = now;
    // The snapshot is built before the lock is taken, so readers in stats wait only for the move.
    std::lock_guard lock(statsLock_);
    stats_ = std::move(s);
}

// --- From other threads ----------------------------------------------------------------------------

void MirrorPipeline::presented(std::uint32_t frameID, std::uint64_t captureUs, std::uint64_t atUs) {
    post([self = shared_from_this(), frameID, captureUs, atUs] {
        self->presentedOnQueue(frameID, captureUs, atUs);
    });
}

void MirrorPipeline::presentedOnQueue(std::uint32_t frameID, std::uint64_t captureUs, std::uint64_t at) {
    // These updates come before the clock check, so frames shown before the first sync still end a
    // recovery and count.
    recovering_ = false;
    feedback_.presented(frameID, at);
    presentedTimes_.push_back(at);
    ++framesPresented_;
    const auto offset = clock_.offsetUs();
    if (!offset || captureUs >= signedLimit || at >= signedLimit) return;
    // The capture time moved onto the local clock; a sum that leaves the signed range is skipped.
    std::int64_t localCapture = 0, latencyUs = 0;
    // The offset is phone time minus local time. A capture at 5,000,000 with offset 2,000,000 is
    // 3,000,000 locally; shown at 3,040,000, the latency is 40,000 us.
    if (__builtin_sub_overflow(static_cast<std::int64_t>(captureUs), *offset, &localCapture)) return;
    if (__builtin_sub_overflow(static_cast<std::int64_t>(at), localCapture, &latencyUs)) return;
    // An imprecise offset can put the capture after the presentation; cast to unsigned, that would
    // become a huge latency.
    if (latencyUs < 0) return;
    latency_.record(static_cast<std::uint64_t>(latencyUs), at);
}

void MirrorPipeline::frameDroppedStale() {
    post([self = shared_from_this()] { ++self->droppedStale_; });
}

void MirrorPipeline::reconfigure(CodecKind codec) {
    post([self = shared_from_this(), codec] {
        // The old decoder is reset before its successor is made, both in one piece of queue work,
        // so no unit is decoded between the two steps.
        if (self->decoder_) self->decoder_->reset();
        self->decoder_ = self->makeDecoder_(codec, self->callbacks());
    });
}

void MirrorPipeline::shutdown() {
    // Set here, not on the queue: the work below is dropped when the queue is already gone.
    stopped_.store(true, std::memory_order_release);
    // An empty decoder_ is what handle checks, so packets that still arrive are accounted but not
    // decoded.
    post([self = shared_from_this()] {
        if (self->decoder_) self->decoder_->reset();
        self->decoder_.reset();
    });
}

MirrorStats MirrorPipeline::stats() const {
    std::lock_guard lock(statsLock_);
    return stats_;
}

} // namespace velmora
