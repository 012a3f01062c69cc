#include "FeatureMirroring/FrameDepacketizer.h"

#include "FeatureMirroring/FEC.h"
#include "VelmoraProtocol/VideoHeader.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace velmora {

namespace {

constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

// Time plus interval. Intervals are small next to any real clock; saturating keeps a misconfigured
// one from wrapping a deadline into the past.
std::uint64_t later(std::uint64_t time, std::uint64_t interval) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(time, interval, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

// Spare storage kept for reuse. A frame whose per-fragment lists grew past this many entries gives
// the memory back instead (only a huge announced fragment count gets there).
constexpr std::size_t spareFrameLimit = 64;
constexpr std::size_t spareBufferLimit = 4'096;
constexpr std::size_t keptListCapacity = 4'096;

} // namespace

struct FrameDepacketizer::Frame {
    std::uint32_t id = 0;
    bool known = false;
    std::int64_t count = 0;
    std::int64_t auLength = 0;
    std::uint8_t flags = 0;
    std::uint16_t epoch = 0;
    std::uint64_t captureUs = 0;
    std::int64_t k = 0;
    std::uint64_t firstSeenUs = 0;
    // One slot per fragment index (max(count, 1) once known); `filled` tells a received empty
    // fragment from a missing one.
    std::vector<Bytes> fragments;
    std::vector<std::uint8_t> filled;
    // Parity blocks by group; only groups that cover at least one fragment are kept.
    std::vector<Bytes> parity;
    std::vector<std::uint8_t> hasParity;
    std::int64_t received = 0;
    // Per fragment index (at least index 0, also for an unknown frame): `none` when absent.
    std::vector<std::uint64_t> missingSince;
    std::vector<std::uint64_t> lastNackUs;
    bool fecRecovered = false;
    bool retransmitted = false;
    std::int64_t highestIndexSeen = -1;
    // Gaps below this index have been marked already: an index empty then got its entry, and one
    // filled then stays filled, so marking it again would change nothing.
    std::size_t gapsMarked = 0;
    std::uint64_t heldBytes = 0;

    bool complete() const { return known && received == count; }
    std::size_t groupCount() const {
        if (k < 1) return 0;
        return static_cast<std::size_t>((count + k - 1) / k);
    }
};

FrameDepacketizer::FrameDepacketizer() : FrameDepacketizer(Config{}) {}

FrameDepacketizer::FrameDepacketizer(Config config)
    : config_(config), recovery_(config.requireRecoveryPoint ? Recovery::needSync : Recovery::ok) {
    frames_.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(config_.maxInFlight, 0, 1'024)) * 2 +
                    2);
    ids_.reserve(frames_.capacity());
    sorted_.reserve(frames_.capacity());
}

FrameDepacketizer::~FrameDepacketizer() = default;

// --- Table -----------------------------------------------------------------------------------------

FrameDepacketizer::Frame* FrameDepacketizer::find(std::uint32_t id) const {
    for (std::size_t i = 0; i < ids_.size(); ++i)
        if (ids_[i] == id) return frames_[i].get();
    return nullptr;
}

FrameDepacketizer::Frame* FrameDepacketizer::create(std::uint32_t id, std::uint64_t nowUs) {
    std::unique_ptr<Frame> frame;
    if (!spareFrames_.empty()) {
        frame = std::move(spareFrames_.back());
        spareFrames_.pop_back();
    } else {
        frame = std::make_unique<Frame>();
    }
    frame->id = id;
    frame->firstSeenUs = nowUs;
    // Index 0 has its missing and NACK times even before the frame's header is known.
    frame->missingSince.assign(1, none);
    frame->lastNackUs.assign(1, none);
    auto* raw = frame.get();
    frames_.push_back(std::move(frame));
    ids_.push_back(id);
    return raw;
}

std::unique_ptr<FrameDepacketizer::Frame> FrameDepacketizer::remove(Frame* frame) {
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        if (frames_[i].get() != frame) continue;
        auto taken = std::move(frames_[i]);
        frames_[i] = std::move(frames_.back());
        frames_.pop_back();
        ids_[i] = ids_.back();
        ids_.pop_back();
        heldBytes_ -= taken->heldBytes;
        return taken;
    }
    return nullptr;
}

void FrameDepacketizer::recycle(std::unique_ptr<Frame> frame) {
    if (!frame) return;
    for (std::size_t i = 0; i < frame->fragments.size(); ++i)
        if (frame->filled[i]) giveBuffer(std::move(frame->fragments[i]));
    for (std::size_t g = 0; g < frame->parity.size(); ++g)
        if (frame->hasParity[g]) giveBuffer(std::move(frame->parity[g]));
    if (spareFrames_.size() >= spareFrameLimit) return;
    auto& f = *frame;
    const bool large = f.fragments.capacity() > keptListCapacity || f.parity.capacity() > keptListCapacity;
    f.known = false;
    f.count = f.auLength = f.k = f.received = 0;
    f.flags = 0;
    f.epoch = 0;
    f.captureUs = f.firstSeenUs = f.heldBytes = 0;
    f.fecRecovered = f.retransmitted = false;
    f.highestIndexSeen = -1;
    f.gapsMarked = 0;
    // The lists keep their capacity for the next frame, unless a huge announced count inflated them.
    f.fragments.clear();
    f.filled.clear();
    f.parity.clear();
    f.hasParity.clear();
    f.missingSince.clear();
    f.lastNackUs.clear();
    if (large) {
        f.fragments.shrink_to_fit();
        f.filled.shrink_to_fit();
        f.parity.shrink_to_fit();
        f.hasParity.shrink_to_fit();
        f.missingSince.shrink_to_fit();
        f.lastNackUs.shrink_to_fit();
    }
    spareFrames_.push_back(std::move(frame));
}

void FrameDepacketizer::clearTable() {
    while (!frames_.empty()) {
        auto frame = std::move(frames_.back());
        frames_.pop_back();
        ids_.pop_back();
        heldBytes_ -= frame->heldBytes;
        recycle(std::move(frame));
    }
}

Bytes FrameDepacketizer::takeBuffer() {
    if (spareBuffers_.empty()) {
        Bytes buffer;
        buffer.reserve(VideoHeader::maxPayload);
        return buffer;
    }
    auto buffer = std::move(spareBuffers_.back());
    spareBuffers_.pop_back();
    return buffer;
}

void FrameDepacketizer::giveBuffer(Bytes buffer) {
    if (spareBuffers_.size() >= spareBufferLimit || buffer.capacity() > 2 * VideoHeader::maxPayload) return;
    buffer.clear();
    spareBuffers_.push_back(std::move(buffer));
}

// --- Receiving -------------------------------------------------------------------------------------

DepacketizerOutputs FrameDepacketizer::receive(RtType type, ByteView data, std::uint64_t nowUs) {
    DepacketizerOutputs out;
    receive(type, data, nowUs, out);
    return out;
}

void FrameDepacketizer::receive(RtType type, ByteView data, std::uint64_t nowUs, DepacketizerOutputs& out) {
    if (type != RtType::videoFragment && type != RtType::videoFEC) return;
    const auto decoded = VideoHeader::decode(data);
    if (!decoded) {
        ++stats_.packetsDropped;
        return;
    }
    const VideoHeader& header = *decoded;

    // Epochs are not ordered: any other value starts afresh.
    if (epoch_ && *epoch_ != header.streamEpoch) resetEpoch(header.streamEpoch);
    epoch_ = header.streamEpoch;

    const std::uint32_t id = header.frameID;
    if (!next_) {
        next_ = id;
    } else if (framePrecedes(id, *next_)) {
        // Before the first frame completes, an earlier frame may still turn out to be the start.
        if (stats_.framesCompleted != 0 || !find(*next_)) {
            ++stats_.packetsDropped;
            return;
        }
        next_ = id;
    }

    if (!highest_ || framePrecedes(*highest_, id)) {
        if (highest_) {
            const std::uint32_t distance = id - *highest_;
            if (static_cast<std::int64_t>(distance) > std::max<std::int64_t>(config_.maxInFlight, 0)) {
                jumpFar(id, nowUs);
            } else {
                // Whole frames of which nothing arrived yet.
                for (std::uint32_t gap = *highest_ + 1; gap != id; ++gap)
                    if (!find(gap)) create(gap, nowUs);
            }
        }
        highest_ = id;
        // A later frame has started: whatever earlier frames still miss counts as missing now.
        for (auto& frame : frames_) {
            if (!framePrecedes(frame->id, id)) continue;
            const auto below = frame->known ? static_cast<std::size_t>(frame->count) : std::size_t{1};
            markGaps(*frame, below, nowUs);
        }
    }

    Frame* frame = find(id);
    if (!frame) frame = create(id, nowUs);
    learn(*frame, header);

    const auto payload = data.subspan(VideoHeader::size);
    std::optional<std::size_t> group;
    if (type == RtType::videoFragment) {
        const std::size_t index = header.fragmentIndex;
        if (static_cast<std::int64_t>(index) >= frame->count || frame->filled[index] ||
            heldBytes_ + payload.size() > config_.maxHeldBytes) {
            ++stats_.packetsDropped;
            // Trimmed here too: a run of such packets with rising identifiers would otherwise grow
            // the table by a few frames each, until the next usable packet.
            trimInFlight();
            return;
        }
        auto buffer = takeBuffer();
        buffer.assign(payload.begin(), payload.end());
        frame->fragments[index] = std::move(buffer);
        frame->filled[index] = 1;
        frame->heldBytes += payload.size();
        heldBytes_ += payload.size();
        ++frame->received;
        frame->highestIndexSeen =
            std::max<std::int64_t>(frame->highestIndexSeen, static_cast<std::int64_t>(index));
        frame->missingSince[index] = none;
        markGaps(*frame, index, nowUs);
        if (header.flags & VideoFlags::retransmission) frame->retransmitted = true;
        if (frame->k >= 1) group = index / static_cast<std::size_t>(frame->k);
    } else {
        const std::size_t g = header.fragmentIndex;
        // A block shorter than its length field describes nothing, and a group that starts at or
        // beyond the fragment count covers nothing: neither can ever repair or vouch for a fragment.
        if (payload.size() < 2 || g >= frame->groupCount()) {
            ++stats_.packetsDropped;
        } else {
            const std::uint64_t replaced = frame->hasParity[g] ? frame->parity[g].size() : 0;
            if (heldBytes_ - replaced + payload.size() > config_.maxHeldBytes) {
                ++stats_.packetsDropped;
            } else {
                if (!frame->hasParity[g]) frame->parity[g] = takeBuffer();
                frame->parity[g].assign(payload.begin(), payload.end());
                frame->hasParity[g] = 1;
                frame->heldBytes = frame->heldBytes - replaced + payload.size();
                heldBytes_ = heldBytes_ - replaced + payload.size();
                group = g;
            }
        }
    }

    if (group) tryFEC(*frame, *group);
    trimInFlight();
    deliver(nowUs, out);
}

void FrameDepacketizer::learn(Frame& frame, const VideoHeader& header) {
    if (frame.known) return;
    frame.known = true;
    frame.count = header.fragmentCount;
    frame.auLength = header.auLength;
    frame.flags = header.flags;
    frame.epoch = header.streamEpoch;
    frame.captureUs = header.captureTimeUs;
    frame.k = header.fecK;
    const auto slots = static_cast<std::size_t>(std::max<std::int64_t>(frame.count, 1));
    frame.fragments.resize(slots);
    frame.filled.assign(slots, 0);
    // Index 0 keeps what it learnt while the frame was unknown.
    frame.missingSince.resize(slots, none);
    frame.lastNackUs.resize(slots, none);
    frame.parity.resize(frame.groupCount());
    frame.hasParity.assign(frame.groupCount(), 0);
}

void FrameDepacketizer::markGaps(Frame& frame, std::size_t below, std::uint64_t nowUs) {
    // Beyond the slots an index is missing only while the frame is unknown, and an unknown frame has
    // just index 0 to mark.
    const std::size_t limit =
        frame.known ? std::min(below, frame.fragments.size()) : std::min<std::size_t>(below, 1);
    for (std::size_t i = frame.gapsMarked; i < limit; ++i) {
        const bool missing = frame.known ? !frame.filled[i] : true;
        if (missing && frame.missingSince[i] == none) frame.missingSince[i] = nowUs;
    }
    frame.gapsMarked = std::max(frame.gapsMarked, limit);
}

void FrameDepacketizer::tryFEC(Frame& frame, std::size_t g) {
    if (frame.k < 1 || frame.complete() || g >= frame.hasParity.size() || !frame.hasParity[g]) return;
    const auto k = static_cast<std::size_t>(frame.k);
    const std::size_t first = g * k;
    const std::size_t end = std::min(first + k, static_cast<std::size_t>(frame.count));
    std::size_t empty = 0;
    std::size_t missing = 0;
    for (std::size_t i = first; i < end; ++i) {
        if (!frame.filled[i]) {
            ++empty;
            missing = i;
        }
    }
    if (empty != 1) return;
    present_.clear();
    for (std::size_t i = first; i < end; ++i)
        if (frame.filled[i]) present_.emplace_back(frame.fragments[i]);
    auto buffer = takeBuffer();
    // A block shorter than a fragment it covers cannot rebuild it: the slot stays missing and goes
    // the way of any loss (NACK, deadline).
    if (!FEC::recoverInto(present_, frame.parity[g], buffer)) {
        giveBuffer(std::move(buffer));
        return;
    }
    frame.heldBytes += buffer.size();
    heldBytes_ += buffer.size();
    frame.fragments[missing] = std::move(buffer);
    frame.filled[missing] = 1;
    ++frame.received;
    frame.fecRecovered = true;
    frame.missingSince[missing] = none;
    ++stats_.fecRecovered;
}

void FrameDepacketizer::jumpFar(std::uint32_t newest, std::uint64_t nowUs) {
    // Creating one frame per skipped identifier and trimming down to the newest `maxInFlight` would
    // end exactly here: every earlier frame dropped without a count, the identifiers just below the
    // new one held as frames of which nothing arrived, and `next` at the oldest of them.
    clearTable();
    if (config_.maxInFlight < 1) {
        next_ = newest;
        return;
    }
    const auto keep = static_cast<std::uint32_t>(std::min<std::int64_t>(config_.maxInFlight, 1 << 30));
    const std::uint32_t oldest = newest - keep + 1;
    for (std::uint32_t gap = oldest; gap != newest; ++gap)
        create(gap, nowUs);
    next_ = oldest;
}

void FrameDepacketizer::trimInFlight() {
    while (static_cast<std::int64_t>(frames_.size()) > config_.maxInFlight && next_ && !frames_.empty()) {
        if (auto* frame = find(*next_)) {
            recycle(remove(frame));
            next_ = *next_ + 1;
            continue;
        }
        // Skipping absent identifiers one at a time changes nothing until the earliest held one.
        std::uint32_t earliest = ids_.front();
        for (const auto id : ids_)
            if (id - *next_ < earliest - *next_) earliest = id;
        next_ = earliest;
    }
}

// --- Handing out -----------------------------------------------------------------------------------

void FrameDepacketizer::deliver(std::uint64_t nowUs, DepacketizerOutputs& out) {
    while (next_) {
        Frame* frame = find(*next_);
        if (!frame || !frame->complete()) return;
        auto taken = remove(frame);
        next_ = *next_ + 1;
        ++stats_.framesCompleted;
        if (auto unit = admit(*taken)) {
            out.push_back(DepacketizerOutput::accessUnit(std::move(*unit)));
        } else {
            requestRefresh(nowUs, RefreshReason::loss, out);
        }
        recycle(std::move(taken));
    }
}

std::optional<AccessUnit> FrameDepacketizer::admit(Frame& frame) {
    const bool sync = frame.flags & VideoFlags::sync;
    const bool refreshStart = frame.flags & VideoFlags::intraRefreshStart;
    const bool refreshEnd = frame.flags & VideoFlags::lastOfRefreshCycle;
    switch (recovery_) {
    case Recovery::ok:
        lastDelivered_ = frame.id;
        return join(frame, true);
    case Recovery::needSync:
        if (sync || (refreshStart && refreshEnd)) {
            recovery_ = Recovery::ok;
            lastDelivered_ = frame.id;
            return join(frame, true);
        }
        if (refreshStart) {
            recovery_ = Recovery::refreshing;
            return join(frame, false);
        }
        ++stats_.droppedWhileRecovering;
        return std::nullopt;
    case Recovery::refreshing:
        if (sync || refreshEnd) {
            recovery_ = Recovery::ok;
            lastDelivered_ = frame.id;
            return join(frame, true);
        }
        return join(frame, false);
    }
    return std::nullopt;
}

AccessUnit FrameDepacketizer::join(Frame& frame, bool presentable) {
    AccessUnit unit;
    unit.frameID = frame.id;
    // Sized by the fragments held, not by the length the header announced.
    std::size_t total = 0;
    for (std::int64_t i = 0; i < frame.count; ++i)
        total += frame.fragments[static_cast<std::size_t>(i)].size();
    unit.data.reserve(total);
    for (std::int64_t i = 0; i < frame.count; ++i) {
        const auto& fragment = frame.fragments[static_cast<std::size_t>(i)];
        unit.data.insert(unit.data.end(), fragment.begin(), fragment.end());
    }
    unit.flags = frame.flags;
    unit.epoch = frame.epoch;
    unit.captureUs = frame.captureUs;
    unit.presentable = presentable;
    unit.fecRecovered = frame.fecRecovered;
    unit.retransmitted = frame.retransmitted;
    return unit;
}

void FrameDepacketizer::requestRefresh(std::uint64_t nowUs, RefreshReason reason, DepacketizerOutputs& out) {
    if (lastRefreshUs_ && nowUs < later(*lastRefreshUs_, config_.refreshMinIntervalUs)) return;
    lastRefreshUs_ = nowUs;
    ++stats_.refreshRequests;
    out.push_back(DepacketizerOutput::refresh(lastDelivered_, reason));
}

// --- Ticking ---------------------------------------------------------------------------------------

DepacketizerOutputs FrameDepacketizer::tick(std::uint64_t nowUs) {
    DepacketizerOutputs out;
    tick(nowUs, out);
    return out;
}

void FrameDepacketizer::tick(std::uint64_t nowUs, DepacketizerOutputs& out) {
    sorted_.clear();
    for (auto& frame : frames_)
        sorted_.push_back(frame.get());
    // Every held identifier lies at or after `next`, within half the identifier space.
    const std::uint32_t anchor = next_.value_or(0);
    std::sort(sorted_.begin(), sorted_.end(),
              [anchor](const Frame* a, const Frame* b) { return a->id - anchor < b->id - anchor; });

    // The search goes through the frames in order, from the start or from where the last tick ran
    // out of budget, until the end of the table or of this tick's budget: a phone can announce far
    // more fragments than a tick can afford to look at, and the realtime queue the tick runs on
    // carries the audio too.
    std::size_t first = 0;
    std::size_t firstIndex = 0;
    if (const auto cursor = std::exchange(nackCursor_, std::nullopt)) {
        const std::uint32_t at = cursor->frameID - anchor;
        while (first < sorted_.size() && sorted_[first]->id - anchor < at)
            ++first;
        if (first < sorted_.size() && sorted_[first]->id == cursor->frameID) firstIndex = cursor->index;
        if (first == sorted_.size() || framePrecedes(cursor->frameID, anchor)) first = firstIndex = 0;
    }
    std::int64_t budget = std::max<std::int64_t>(config_.nackScanBudget, 1);
    const auto initial = budget;
    std::vector<std::uint16_t> list;
    for (std::size_t i = first; i < sorted_.size(); ++i) {
        Frame* frame = sorted_[i];
        if (frame->complete() || nowUs >= later(frame->firstSeenUs, config_.frameDeadlineUs)) continue;
        list.clear();
        const auto stopped = nackable(*frame, i == first ? firstIndex : 0, nowUs, budget, list);
        if (list.size() > Nack::maxEntries) list.resize(Nack::maxEntries);
        if (!list.empty()) {
            out.push_back(DepacketizerOutput::nack(frame->id, list));
            ++stats_.nacksSent;
        }
        if (stopped) {
            nackCursor_ = NackCursor{frame->id, *stopped};
            break;
        }
    }
    examinedLastTick_ = initial - budget;
    expire(nowUs, out);
}

std::optional<std::size_t> FrameDepacketizer::nackable(Frame& frame, std::size_t from, std::uint64_t nowUs,
                                                       std::int64_t& budget,
                                                       std::vector<std::uint16_t>& list) {
    // Each fragment slot looked at costs one unit of the budget; the index to resume from when it
    // runs out, none once the frame has been looked at to its end.
    if (budget <= 0) return from;
    const bool laterFrameSeen = highest_ && framePrecedes(frame.id, *highest_);
    if (!frame.known) {
        --budget;
        if (!laterFrameSeen) return std::nullopt;
        if (frame.missingSince[0] == none) frame.missingSince[0] = nowUs;
        if (nowUs < later(frame.missingSince[0], config_.nackGraceUs)) return std::nullopt;
        if (frame.lastNackUs[0] != none && nowUs < later(frame.lastNackUs[0], config_.nackRetryUs))
            return std::nullopt;
        frame.lastNackUs[0] = nowUs;
        list.push_back(0);
        return std::nullopt;
    }
    for (auto jj = static_cast<std::int64_t>(from); jj < frame.count; ++jj) {
        if (budget <= 0) return static_cast<std::size_t>(jj);
        --budget;
        const auto j = static_cast<std::size_t>(jj);
        if (frame.filled[j]) continue;
        // Past the highest fragment seen, only the group's parity proves the fragment was sent.
        if (jj > frame.highestIndexSeen && !laterFrameSeen) {
            if (frame.k < 1) continue;
            const auto g = j / static_cast<std::size_t>(frame.k);
            if (!frame.hasParity[g]) continue;
        }
        if (fecWillCover(frame, j, laterFrameSeen)) continue;
        if (frame.missingSince[j] == none) frame.missingSince[j] = nowUs;
        if (nowUs < later(frame.missingSince[j], config_.nackGraceUs)) continue;
        if (frame.lastNackUs[j] != none && nowUs < later(frame.lastNackUs[j], config_.nackRetryUs)) continue;
        frame.lastNackUs[j] = nowUs;
        list.push_back(static_cast<std::uint16_t>(j));
    }
    return std::nullopt;
}

bool FrameDepacketizer::fecWillCover(const Frame& frame, std::size_t j, bool laterFrameSeen) const {
    if (frame.k < 1 || laterFrameSeen) return false;
    const auto k = static_cast<std::size_t>(frame.k);
    const std::size_t g = j / k;
    const std::size_t first = g * k;
    const std::size_t end = std::min(first + k, static_cast<std::size_t>(frame.count));
    if (frame.hasParity[g]) return false;
    if (frame.highestIndexSeen >= static_cast<std::int64_t>(end)) return false;
    std::size_t empty = 0;
    for (std::size_t i = first; i < end; ++i)
        if (!frame.filled[i]) ++empty;
    return empty == 1;
}

void FrameDepacketizer::expire(std::uint64_t nowUs, DepacketizerOutputs& out) {
    while (next_) {
        Frame* frame = find(*next_);
        if (!frame || frame->complete() || nowUs < later(frame->firstSeenUs, config_.frameDeadlineUs) ||
            !highest_)
            return;
        // The newest frame seen may still be arriving: it gets twice the time.
        if (!framePrecedes(*next_, *highest_) &&
            nowUs < later(frame->firstSeenUs, later(config_.frameDeadlineUs, config_.frameDeadlineUs)))
            return;
        recycle(remove(frame));
        next_ = *next_ + 1;
        ++stats_.framesLost;
        recovery_ = Recovery::needSync;
        requestRefresh(nowUs, RefreshReason::loss, out);
        deliver(nowUs, out);
    }
}

DepacketizerOutputs FrameDepacketizer::decoderError(std::uint64_t nowUs) {
    DepacketizerOutputs out;
    recovery_ = Recovery::needSync;
    requestRefresh(nowUs, RefreshReason::decoderError, out);
    return out;
}

void FrameDepacketizer::resetEpoch(std::uint16_t epoch) {
    clearTable();
    next_.reset();
    highest_.reset();
    recovery_ = config_.requireRecoveryPoint ? Recovery::needSync : Recovery::ok;
    epoch_ = epoch;
}

} // namespace velmora
