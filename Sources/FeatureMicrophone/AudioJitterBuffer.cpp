#include "FeatureMicrophone/AudioJitterBuffer.h"

#include "VelmoraProtocol/AudioFrame.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora {

namespace {

// a is before b when the wrapping difference a - b, read as signed, is negative.
bool before(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}

// a is an earlier epoch than b when the wrapping 16-bit difference a - b, read as signed, is negative.
bool earlierEpoch(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) < 0;
}

// Held frames beyond this many times the largest depth are dropped oldest first (see heldLimit).
constexpr int heldLimitFactor = 4;
// The extra delay that heldLimit takes into account at most; lip sync asks for 20 frames at most.
constexpr int largestExtraForLimit = 1'000;

} // namespace

AudioJitterBuffer::AudioJitterBuffer(std::uint64_t frameNanos, int minDelayFrames, int maxDelayFrames,
                                     int concealLimit)
    : frameNanos_(frameNanos), minDelayFrames_(minDelayFrames),
      maxDelayFrames_(std::max(maxDelayFrames, minDelayFrames)), concealLimit_(concealLimit) {
    // Room for as many frames as the largest lip-sync delay can make the buffer hold, so that a
    // running stream does not allocate.
    reserveFor(20);
}

void AudioJitterBuffer::setMinDelayFrames(int frames) {
    minDelayFrames_ = std::min(std::max(frames, 1), maxDelayFrames_);
}

void AudioJitterBuffer::setExtraDelayFrames(int frames) {
    extraDelayFrames_ = frames;
    reserveFor(frames);
}

int AudioJitterBuffer::targetFrames() const {
    // In floating point and limited before any conversion: a jitter estimate driven up by absurd
    // sequence numbers must not overflow an integer.
    const double frame = static_cast<double>(std::max<std::uint64_t>(frameNanos_, 1));
    const double wanted = std::ceil(4 * jitter_ / frame) + 1;
    const double limited = std::min(static_cast<double>(maxDelayFrames_),
                                    std::max(static_cast<double>(minDelayFrames_), wanted));
    return static_cast<int>(limited) + extraDelayFrames_;
}

int AudioJitterBuffer::heldLimit() const {
    return heldLimitFactor * (maxDelayFrames_ + std::clamp(extraDelayFrames_, 0, largestExtraForLimit));
}

void AudioJitterBuffer::reserveFor(int extraDelayFrames) {
    const int limit =
        heldLimitFactor * (maxDelayFrames_ + std::clamp(extraDelayFrames, 0, largestExtraForLimit));
    // A packet and its redundant copy may land before the trim; the frame being played is apart.
    const auto entries = static_cast<std::size_t>(limit) + 2;
    held_.reserve(entries);
    spare_.reserve(entries + 1);
}

void AudioJitterBuffer::measureJitter(std::uint32_t seq, std::uint64_t arrival) {
    if (!baseSeq_) baseSeq_ = seq;
    // Wrapping arithmetic throughout: arrival and the expected offset are only ever compared.
    const auto frames = static_cast<std::int64_t>(static_cast<std::int32_t>(seq - *baseSeq_));
    const auto expected = static_cast<std::uint64_t>(frames) * frameNanos_;
    const auto transit = static_cast<std::int64_t>(arrival - expected);
    if (lastTransit_) {
        const auto difference = static_cast<std::int64_t>(static_cast<std::uint64_t>(transit) -
                                                          static_cast<std::uint64_t>(*lastTransit_));
        const double d = std::fabs(static_cast<double>(difference));
        jitter_ += (d - jitter_) * 0.0625;
    }
    lastTransit_ = transit;
}

void AudioJitterBuffer::restart() {
    while (!held_.empty())
        removeAt(held_.size() - 1);
    next_.reset();
    concealRun_ = 0;
    baseSeq_.reset();
    lastTransit_.reset();
}

AudioJitterBuffer::Entry* AudioJitterBuffer::find(std::uint32_t seq) {
    for (auto& entry : held_)
        if (entry.seq == seq) return &entry;
    return nullptr;
}

std::optional<std::size_t> AudioJitterBuffer::lowest() const {
    if (held_.empty()) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t i = 1; i < held_.size(); ++i)
        if (before(held_[i].seq, held_[best].seq)) best = i;
    return best;
}

void AudioJitterBuffer::hold(std::uint32_t seq, bool muted, ByteView payload) {
    Bytes buffer;
    if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
    } else {
        buffer.reserve(std::max(payload.size(), AudioFrame::maxInner));
    }
    buffer.assign(payload.begin(), payload.end());
    held_.push_back(Entry{seq, muted, std::move(buffer)});
}

void AudioJitterBuffer::removeAt(std::size_t index) {
    spare_.push_back(std::move(held_[index].payload));
    if (index + 1 != held_.size()) held_[index] = std::move(held_.back());
    held_.pop_back();
}

void AudioJitterBuffer::insert(const MicPacket& packet, std::uint64_t arrival) {
    // A packet of an earlier epoch is a straggler of a stream that has ended, overtaken on the way:
    // it is late, and must not restart the buffer (and then the next packet restart it again). A
    // phone that really went back to a lower epoch sends nothing else, so after a run of such
    // packets its epoch is taken after all.
    if (epoch_ && earlierEpoch(packet.epoch, *epoch_) && ++earlierEpochRun_ < earlierEpochLimit) {
        ++stats_.late;
        return;
    }
    earlierEpochRun_ = 0;
    if (!epoch_) {
        epoch_ = packet.epoch;
    } else if (packet.epoch != *epoch_ || packet.discontinuity) {
        restart();
        epoch_ = packet.epoch;
    }

    measureJitter(packet.seq, arrival);

    const auto nextSlot = next_;
    if (nextSlot && before(packet.seq, *nextSlot)) {
        ++stats_.late;
        return;
    }

    if (find(packet.seq))
        ++stats_.duplicates;
    else
        hold(packet.seq, packet.muted, packet.payload);

    if (packet.redundant && !packet.discontinuity) {
        const std::uint32_t previous = packet.seq - 1;
        const bool alreadyPlayed = nextSlot && before(previous, *nextSlot);
        if (!find(previous) && !alreadyPlayed) {
            hold(previous, packet.muted, *packet.redundant);
            ++stats_.recovered;
        }
    }

    // Nobody pulls while the reader is stalled: hold no more than the next pull would keep anyway.
    while (depth() > heldLimit()) {
        removeAt(*lowest());
        ++stats_.skipped;
    }
}

MicPlayout AudioJitterBuffer::pull() {
    if (!next_) {
        if (depth() < targetFrames()) return MicPlayout::silence();
        const auto first = lowest();
        if (!first) return MicPlayout::silence();
        next_ = held_[*first].seq;
    }

    if (depth() > maxDelayFrames_ + extraDelayFrames_) {
        const int target = targetFrames();
        while (depth() > target) {
            removeAt(*lowest());
            ++stats_.skipped;
        }
        // Playout jumps over any gap to the oldest frame left.
        if (const auto first = lowest()) next_ = held_[*first].seq;
    }

    const std::uint32_t slot = *next_;
    next_ = slot + 1;

    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < held_.size(); ++i)
        if (held_[i].seq == slot) index = i;
    if (!index) {
        ++concealRun_;
        if (concealRun_ > concealLimit_) {
            next_.reset();
            concealRun_ = 0;
            return MicPlayout::silence();
        }
        ++stats_.concealed;
        return MicPlayout::conceal();
    }

    concealRun_ = 0;
    const bool muted = held_[*index].muted;
    // The played frame's buffer stays alive until the next pull, so the playout's view holds.
    std::swap(playing_, held_[*index].payload);
    removeAt(*index);
    if (muted) return MicPlayout::muted();
    return MicPlayout::frame(playing_);
}

} // namespace velmora
