/*
 * Fills the desktop's clipboard messages and decides which of two items wins. makeClipItem turns a
 * stamp and local contents into a push plus the bulk transfers it refers to, taking the item's
 * hash from clipContentHash and the route of each content from clipTravelsByBulk. The order,
 * creation time and device id it writes are what clipIsNewer compares, and clipShouldPushForState
 * puts the sharing conditions and a hash check in front of that comparison. State carried between
 * calls lives in ClipLogicalClock and in the caller's ClipTransferIDs.
 */
#include "VelmoraProtocol/ClipboardMessages.h"

#include "VelmoraProtocol/StreamingSha256.h"

#include <algorithm>
#include <limits>

namespace velmora {

Bytes clipContentHash(std::span<const ClipPart> contents) {
    if (contents.empty()) return {};
    // The position of the plain text does not matter: an image followed by text hashes the same as
    // the text followed by the image.
    const auto text = std::ranges::find(contents, VLClipRepresentation::PLAIN_TEXT, &ClipPart::kind);
    return StreamingSha256::digest(text != contents.end() ? text->bytes : contents.front().bytes);
}

bool clipTravelsByBulk(VLClipRepresentation::Kind kind, std::uint64_t size) {
    if (kind == VLClipRepresentation::PNG || kind == VLClipRepresentation::JPEG) return true;
    // The limit itself is still inline: 65536 bytes of text go inside the push, 65537 go by bulk.
    return size > clipInlineLimit;
}

std::uint64_t ClipLogicalClock::tick() {
    if (value_ < std::numeric_limits<std::uint64_t>::max()) ++value_;
    return value_;
}

void ClipLogicalClock::observe(std::uint64_t order) {
    // A smaller stamp changes nothing: at 7, observing 5 leads to a next tick of 8, while
    // observing 9 leads to 10.
    value_ = std::max(value_, order);
}

ClipOutgoingItem makeClipItem(const ClipStamp& stamp, std::vector<ClipPart> contents, ClipTransferIDs& ids) {
    ClipOutgoingItem item;
    auto& meta = *item.push.mutable_meta();
    meta.set_origin_device_id(stamp.originDeviceID);
    meta.set_origin_seq(stamp.originSeq);
    // The hash has to be taken before the loop below, which moves the bytes of bulk contents away.
    meta.set_content_hash(std::string(asText(clipContentHash(contents))));
    meta.set_created_at_us(stamp.createdAtUs);
    meta.set_order(stamp.order);
    meta.set_sensitive(false);
    for (auto& content : contents) {
        auto& representation = *item.push.add_representations();
        representation.set_kind(content.kind);
        representation.set_size(content.bytes.size());
        if (clipTravelsByBulk(content.kind, content.bytes.size())) {
            const auto id = ids.next();
            representation.set_bulk_transfer_id(id);
            // The same id goes into the representation and the bulk part, which is how the two are
            // matched; the size was recorded before this move empties the content.
            item.bulkParts.push_back({id, std::move(content.bytes)});
        } else {
            representation.set_inline_bytes(std::string(asText(content.bytes)));
        }
    }
    return item;
}

VLClipMeta makeWithheldClipMeta(const ClipStamp& stamp) {
    VLClipMeta meta;
    meta.set_origin_device_id(stamp.originDeviceID);
    meta.set_origin_seq(stamp.originSeq);
    meta.set_order(stamp.order);
    return meta;
}

bool clipIsNewer(const VLClipMeta& candidate, const VLClipMeta* current) {
    if (current == nullptr) return true;
    if (candidate.order() != 0 && current->order() != 0 && candidate.order() != current->order())
        return candidate.order() > current->order();
    // Reached with two non-zero orders only when they are equal, and then the times are ignored
    // and the device id decides. With orders 0 and 9 and times 200 and 100, the item with order 0
    // is newer.
    if ((candidate.order() == 0 || current->order() == 0) &&
        candidate.created_at_us() != current->created_at_us())
        return candidate.created_at_us() > current->created_at_us();
    // std::string compares as unsigned bytes, which is the order of the UTF-8 texts.
    return candidate.origin_device_id() > current->origin_device_id();
}

std::vector<const VLClipRepresentation*> usableClipRepresentations(const VLClipPush& push) {
    std::vector<const VLClipRepresentation*> usable;
    for (const auto& representation : push.representations()) {
        const bool knownKind = representation.kind() != VLClipRepresentation::KIND_UNSPECIFIED &&
                               isRecognized(representation.kind());
        if (knownKind && representation.data_case() != VLClipRepresentation::DATA_NOT_SET)
            usable.push_back(&representation);
    }
    return usable;
}

VLClipAck makeClipAck(const VLClipPush& push, bool applied) {
    VLClipAck ack;
    ack.set_content_hash(push.meta().content_hash());
    ack.set_applied(applied);
    return ack;
}

VLClipState makeClipState(const VLClipMeta* current) {
    VLClipState state;
    if (current != nullptr) *state.mutable_current() = *current;
    return state;
}

bool clipShouldPushForState(const VLClipMeta* ours, bool oursWithheld, bool sendingEnabled,
                            const VLClipState& phone) {
    if (ours == nullptr || oursWithheld || !sendingEnabled) return false;
    // Equal content is not pushed again even when our stamp is newer.
    if (phone.has_current() && phone.current().content_hash() == ours->content_hash()) return false;
    return clipIsNewer(*ours, phone.has_current() ? &phone.current() : nullptr);
}

} // namespace velmora
