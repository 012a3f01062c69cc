#pragma once

// The desktop's side of the clipboard messages: how an outgoing item is filled (content hash, inline
// or bulk, transfer ids, the shared logical clock), which of two items is newer, and what of a pushed
// item can be used.

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/Generated/clipboard.pb.h"
#include "VelmoraProtocol/WireEnum.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmora {

using VLClipMeta = v1::ClipMeta;
using VLClipRepresentation = v1::ClipRepresentation;
using VLClipPush = v1::ClipPush;
using VLClipAck = v1::ClipAck;
using VLClipState = v1::ClipState;

/// One format of a local clipboard item, with its content.
struct ClipPart {
    VLClipRepresentation::Kind kind = VLClipRepresentation::PLAIN_TEXT;
    Bytes bytes;
};

/// Content larger than this goes by bulk transfer instead of inside the push.
inline constexpr std::size_t clipInlineLimit = 65536;

/// SHA-256 of the first plain-text content, or of the first content when there is no plain text;
/// empty when there is no content at all.
Bytes clipContentHash(std::span<const ClipPart> contents);

/// Whether a representation of this kind and size travels by bulk transfer: images always, anything
/// else when it is larger than `clipInlineLimit`.
bool clipTravelsByBulk(VLClipRepresentation::Kind kind, std::uint64_t size);

/// Hands out the desktop's clipboard bulk transfer ids: the odd numbers 1, 3, 5, ... in order, never
/// reused for the life of the owner.
class ClipTransferIDs {
public:
    std::uint64_t next() {
        const auto id = next_;
        next_ += 2;
        return id;
    }

private:
    std::uint64_t next_ = 1;
};

/// The logical clock both sides stamp clipboard items with. It stops at the largest value instead of
/// wrapping: a peer may raise it that far, and a wrapped stamp of 0 would silently change which item
/// counts as newer.
class ClipLogicalClock {
public:
    /// Advances by one for a local item that is committed or withheld and returns the new stamp.
    std::uint64_t tick();
    /// Raises the clock to an observed item's stamp when that is greater.
    void observe(std::uint64_t order);
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = 0;
};

/// Who made a local item, and its stamps.
struct ClipStamp {
    std::string originDeviceID;
    std::uint64_t originSeq = 0;
    std::uint64_t order = 0;
    std::int64_t createdAtUs = 0;
};

/// One bulk transfer of an outgoing item.
struct ClipBulkPart {
    std::uint64_t transferID = 0;
    Bytes bytes;
};

/// An outgoing item: the push, and the bulk transfers that must be sent before it, in the order of
/// the representations.
struct ClipOutgoingItem {
    VLClipPush push;
    std::vector<ClipBulkPart> bulkParts;
};

/// Fills an outgoing item: the metadata (never sensitive) with the content hash, and per content its
/// kind, size and either its inline bytes or a fresh bulk transfer id.
ClipOutgoingItem makeClipItem(const ClipStamp& stamp, std::vector<ClipPart> contents, ClipTransferIDs& ids);

/// The metadata recorded for a local item that is not shared: origin and stamps as usual, no content
/// hash, no creation time.
VLClipMeta makeWithheldClipMeta(const ClipStamp& stamp);

/// Whether `candidate` is newer than `current` (nullptr when there is nothing to compare with): the
/// greater order when both are non-zero and differ; else, when either order is 0, the greater creation
/// time when they differ; else the greater origin device id, compared byte by byte. Equal ids: not newer.
bool clipIsNewer(const VLClipMeta& candidate, const VLClipMeta* current);

/// The representations of a pushed item that can be used, in their order: a kind the desktop knows
/// (not unspecified) with content inline or by bulk transfer. The pointers live as long as `push`.
std::vector<const VLClipRepresentation*> usableClipRepresentations(const VLClipPush& push);

/// The answer to a push: its content hash echoed and whether it was applied.
VLClipAck makeClipAck(const VLClipPush& push, bool applied);

/// The desktop's ClipState: its current (or withheld) item's metadata, or an empty state.
VLClipState makeClipState(const VLClipMeta* current);

/// Whether a ClipState from the phone calls for pushing the desktop's current item: the desktop has a
/// shareable item (not withheld), sending is switched on, the phone holds no item or one with another
/// content hash, and the desktop's item is newer.
bool clipShouldPushForState(const VLClipMeta* ours, bool oursWithheld, bool sendingEnabled,
                            const VLClipState& phone);

} // namespace velmora

VELMORA_WIRE_ENUM(::velmora::v1::ClipRepresentation::Kind);
