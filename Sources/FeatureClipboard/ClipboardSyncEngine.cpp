#include "FeatureClipboard/ClipboardSyncEngine.h"

#include <limits>

namespace velmora {

ClipboardSyncEngine::ClipboardSyncEngine(std::string deviceID, bool isMac, ClipSettings settings)
    : deviceID_(std::move(deviceID)), isMac_(isMac), nextTransfer_(isMac ? 1 : 2),
      settings_(std::move(settings)) {}

std::uint64_t ClipboardSyncEngine::nextSeq() {
    if (seq_ < std::numeric_limits<std::uint64_t>::max()) ++seq_;
    return seq_;
}

bool ClipboardSyncEngine::orderInReach(std::uint64_t order) const {
    const auto clock = clock_.value();
    return clock > std::numeric_limits<std::uint64_t>::max() - maxOrderLead || order <= clock + maxOrderLead;
}

bool ClipboardSyncEngine::isCurrent(const ClipContent& content) const {
    const auto hash = content.hash();
    if (current_ && asText(hash) == current_->meta.content_hash()) return true;
    if (pending_ && hash == pending_->first.hash()) return true;
    if (current_) {
        for (const auto& rep : current_->content.reps)
            if (rep.bytes.empty()) return false;
        return hash == current_->content.hash();
    }
    return false;
}

ClipContent ClipboardSyncEngine::filtered(const ClipContent& content) const {
    ClipContent kept;
    for (const auto& rep : content.reps) {
        const auto size = rep.bytes.size();
        bool keep = false;
        switch (rep.kind) {
        case ClipKind::png:
        case ClipKind::jpeg:
            keep = settings_.includeImages && settings_.maxImageBytes >= 0 &&
                   size <= static_cast<std::uint64_t>(settings_.maxImageBytes);
            break;
        case ClipKind::url:
            keep = size <= maxURL;
            break;
        case ClipKind::plainText:
        case ClipKind::html:
        case ClipKind::rtf:
            keep = size <= maxText;
            break;
        }
        if (keep) kept.reps.push_back(rep);
    }
    return kept;
}

std::optional<std::int64_t> ClipboardSyncEngine::localChanged(const std::optional<ClipContent>& content,
                                                              bool sensitive, std::int64_t nowMs) {
    if (!content || content->reps.empty()) {
        lastLocal_ = LocalOutcome::empty;
        return std::nullopt;
    }
    if (sensitive) {
        lastLocal_ = LocalOutcome::withheld;
        pending_.reset();
        current_.reset();
        VLClipMeta meta;
        meta.set_origin_device_id(deviceID_);
        meta.set_origin_seq(nextSeq());
        meta.set_order(clock_.tick());
        withheld_ = std::move(meta);
        return std::nullopt;
    }
    if (isCurrent(*content)) {
        lastLocal_ = LocalOutcome::current;
        return std::nullopt;
    }
    if (!outgoingEnabled()) {
        lastLocal_ = LocalOutcome::off;
        return std::nullopt;
    }
    auto kept = filtered(*content);
    if (kept.reps.empty()) {
        lastLocal_ = LocalOutcome::filtered;
        return std::nullopt;
    }
    // Saturating: a clock near its end must not wrap the due time into the past.
    const auto dueAt = nowMs > std::numeric_limits<std::int64_t>::max() - debounceMs
                           ? std::numeric_limits<std::int64_t>::max()
                           : nowMs + debounceMs;
    pending_.emplace(std::move(kept), dueAt);
    lastLocal_ = LocalOutcome::queued;
    return debounceMs;
}

std::optional<Outgoing> ClipboardSyncEngine::due(std::int64_t nowMs, std::int64_t wallMicros) {
    if (!pending_ || nowMs < pending_->second) return std::nullopt;
    auto content = std::move(pending_->first);
    pending_.reset();
    VLClipMeta meta;
    meta.set_origin_device_id(deviceID_);
    meta.set_origin_seq(nextSeq());
    meta.set_content_hash(std::string(asText(content.hash())));
    meta.set_created_at_us(wallMicros);
    meta.set_order(clock_.tick());
    meta.set_sensitive(false);
    current_ = Current{meta, content};
    currentAwaitsBlobs_ = false;
    withheld_.reset();
    return outgoing(meta, content);
}

Outgoing ClipboardSyncEngine::outgoing(const VLClipMeta& meta, const ClipContent& content) {
    Outgoing out;
    *out.push.mutable_meta() = meta;
    for (const auto& rep : content.reps) {
        auto& representation = *out.push.add_representations();
        representation.set_kind(wire(rep.kind));
        representation.set_size(rep.bytes.size());
        if (isImage(rep.kind) || rep.bytes.size() > inlineMax) {
            const auto id = nextTransfer_;
            nextTransfer_ = id > std::numeric_limits<std::uint64_t>::max() - 2 ? id : id + 2;
            out.blobs.emplace_back(id, rep.bytes);
            representation.set_bulk_transfer_id(id);
        } else {
            representation.set_inline_bytes(std::string(asText(rep.bytes)));
        }
    }
    out.content = content;
    return out;
}

RemoteDecision ClipboardSyncEngine::remote(const VLClipPush& push) {
    if (!push.has_meta()) return RemoteDecision::ignore(false);
    if (!incomingEnabled()) return RemoteDecision::ignore(false);
    const auto& meta = push.meta();
    if (!orderInReach(meta.order())) return RemoteDecision::outOfReach();
    clock_.observe(meta.order());
    const VLClipMeta* reference = current_ ? &current_->meta : (withheld_ ? &*withheld_ : nullptr);
    if (!newer(meta, reference)) return RemoteDecision::ignore(true);

    ClipContent content;
    std::map<std::uint64_t, ClipKind> needsBlobs;
    for (const auto& representation : push.representations()) {
        const auto kind = clipKind(representation.kind());
        if (!kind) continue;
        switch (representation.data_case()) {
        case VLClipRepresentation::kInlineBytes:
            content.reps.push_back({*kind, toBytes(representation.inline_bytes())});
            break;
        case VLClipRepresentation::kBulkTransferId:
            content.reps.push_back({*kind, {}});
            needsBlobs[representation.bulk_transfer_id()] = *kind;
            break;
        case VLClipRepresentation::DATA_NOT_SET:
            break;
        }
    }
    if (content.reps.empty()) return RemoteDecision::ignore(false);
    pending_.reset();
    withheld_.reset();
    current_ = Current{meta, content};
    currentAwaitsBlobs_ = !needsBlobs.empty();
    return RemoteDecision::apply(std::move(content), std::move(needsBlobs));
}

void ClipboardSyncEngine::appliedLocally(const ClipContent& content) {
    if (!current_) return;
    current_->content = content;
    currentAwaitsBlobs_ = false;
}

VLClipState ClipboardSyncEngine::stateForResync() const {
    VLClipState state;
    if (current_) {
        *state.mutable_current() = current_->meta;
    } else if (withheld_) {
        *state.mutable_current() = *withheld_;
    }
    return state;
}

std::optional<Outgoing> ClipboardSyncEngine::onPeerState(const VLClipState& state) {
    if (state.has_current() && orderInReach(state.current().order())) clock_.observe(state.current().order());
    if (!current_ || !outgoingEnabled()) return std::nullopt;
    // A clip received from the peer whose bulk representations never arrived still holds empty
    // placeholders: pushing it would send empty images under the peer's own meta.
    if (currentAwaitsBlobs_) return std::nullopt;
    if (!state.has_current()) return outgoing(current_->meta, current_->content);
    if (state.current().content_hash() == current_->meta.content_hash()) return std::nullopt;
    if (newer(current_->meta, &state.current())) return outgoing(current_->meta, current_->content);
    return std::nullopt;
}

} // namespace velmora
