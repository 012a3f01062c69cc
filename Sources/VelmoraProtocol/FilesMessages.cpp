/*
 * Builds request messages from plain arguments and turns reply envelopes into values or a
 * FilesError; sending and waiting are left to the caller. The readers check the body case first,
 * directly or through another reader, and copy what they return, so a result does not depend on
 * the envelope it came from. Items then pass through a conversion that yields the mounted folder's
 * record, with the item id as the one field that must be filled. No state is kept between calls.
 */
#include "VelmoraProtocol/FilesMessages.h"

#include "VelmoraProtocol/NFSFileID.h"

#include <algorithm>
#include <limits>

namespace velmora {

namespace {

std::string text(std::string_view view) {
    return std::string(view);
}
// Protobuf's C++ classes hold a bytes field in a std::string, so versions and digests take the
// same route as names; the bytes are copied, not interpreted.
std::string text(ByteView bytes) {
    return std::string(asText(bytes));
}
Bytes bytes(const std::string& field) {
    return toBytes(field);
}

/// Succeeds when the answer holds `expected`; an error reply becomes its FilesError, any other body
/// (or none) a failure of its own, never a success with every field at its default.
std::expected<void, FilesError> expectBody(const VLEnvelope& answer, VLEnvelope::BodyCase expected) {
    // The body is a oneof, so an expected body and an error can't both be set, and testing the
    // expected case first hides no error.
    if (answer.body_case() == expected) return {};
    if (answer.has_error())
        return std::unexpected(FilesError::fromErrorReply(answer.error().code(), answer.error().detail()));
    return std::unexpected(FilesError::other("unexpected reply"));
}

std::expected<VLItem, FilesError> requireItem(bool present, const VLItem& item) {
    // An unset item field reads as a default item rather than as null, so presence is passed in
    // separately. Both failures give the same error, since neither leaves an id to work with.
    if (!present || !filesItemIsRecordable(item))
        return std::unexpected(FilesError::other("reply without item"));
    return item;
}

} // namespace

VLListDir makeListDir(std::string_view folderID, std::string_view pageToken, std::uint32_t pageSize) {
    VLListDir message;
    message.set_item_id(text(folderID));
    message.set_page_token(text(pageToken));
    message.set_page_size(pageSize);
    return message;
}

VLStat makeStat(std::string_view itemID) {
    VLStat message;
    message.set_item_id(text(itemID));
    return message;
}

VLLookup makeLookup(std::string_view parentID, std::string_view name) {
    VLLookup message;
    message.set_parent_id(text(parentID));
    message.set_name(text(name));
    return message;
}

VLReadRequest makeReadRequest(std::string_view itemID, std::uint64_t offset, std::uint64_t length) {
    VLReadRequest message;
    message.set_item_id(text(itemID));
    message.set_offset(offset);
    message.set_length(length);
    return message;
}

VLCancelTransfer makeCancelTransfer(std::uint64_t transferID) {
    VLCancelTransfer message;
    message.set_transfer_id(transferID);
    return message;
}

VLChanges makeChanges(const VLFilesAnchor& since, std::uint32_t max) {
    // Calling mutable_since() is what marks the field as present; assigning a default anchor into
    // it afterwards does not clear that.
    VLChanges message;
    *message.mutable_since() = since;
    message.set_max(max);
    return message;
}

VLMkdir makeMkdir(std::string_view parentID, std::string_view name) {
    VLMkdir message;
    message.set_parent_id(text(parentID));
    message.set_name(text(name));
    return message;
}

VLRename makeRename(std::string_view itemID, std::string_view newName, ByteView baseMetadataVersion) {
    VLRename message;
    message.set_item_id(text(itemID));
    message.set_new_name(text(newName));
    // The version goes out as the bytes the caller holds, in the form filesItemRecord keeps them;
    // nothing here parses or compares it.
    message.set_base_metadata_version(text(baseMetadataVersion));
    return message;
}

VLMove makeMove(std::string_view itemID, std::string_view newParentID, std::string_view newName,
                ByteView baseMetadataVersion) {
    VLMove message;
    message.set_item_id(text(itemID));
    message.set_new_parent_id(text(newParentID));
    message.set_new_name(text(newName));
    message.set_base_metadata_version(text(baseMetadataVersion));
    return message;
}

VLDelete makeDelete(std::string_view itemID, bool recursive) {
    VLDelete message;
    message.set_item_id(text(itemID));
    message.set_recursive(recursive);
    return message;
}

VLThumbnailRequest makeThumbnailRequest(std::string_view itemID, std::uint32_t maxEdge) {
    VLThumbnailRequest message;
    message.set_item_id(text(itemID));
    message.set_max_edge(maxEdge);
    return message;
}

// Sets all six fields unconditionally; only the content version needs converting, because the
// others already have the type their setter takes.
VLUploadBegin makeUploadBegin(const UploadBeginFields& fields) {
    VLUploadBegin message;
    message.set_parent_id(fields.parentID);
    message.set_name(fields.name);
    message.set_size(fields.size);
    message.set_base_content_version(text(fields.baseContentVersion));
    message.set_replace_item_id(fields.replaceItemID);
    message.set_resume_upload_id(fields.resumeUploadID);
    return message;
}

VLUploadCommit makeUploadCommit(std::string_view uploadID, ByteView sha256, std::uint64_t size) {
    VLUploadCommit message;
    message.set_upload_id(text(uploadID));
    message.set_sha256(text(sha256));
    message.set_size(size);
    return message;
}

// Items are copied as they came, including any without an id; filesItemRecord is where those drop
// out. The page's token can be handed to makeListDir as it is.
std::expected<FilesListPage, FilesError> readListDirReply(const VLEnvelope& answer) {
    if (auto ok = expectBody(answer, VLEnvelope::kListDirReply); !ok) return std::unexpected(ok.error());
    const auto& reply = answer.list_dir_reply();
    return FilesListPage{
        {reply.items().begin(), reply.items().end()}, reply.next_page_token(), reply.anchor()};
}

std::expected<FilesRoots, FilesError> readListRootsReply(const VLEnvelope& answer) {
    if (auto ok = expectBody(answer, VLEnvelope::kListRootsReply); !ok) return std::unexpected(ok.error());
    const auto& reply = answer.list_roots_reply();
    return FilesRoots{{reply.roots().begin(), reply.roots().end()}, reply.anchor()};
}

std::expected<FilesChangesPage, FilesError> readChangesReply(const VLEnvelope& answer) {
    if (auto ok = expectBody(answer, VLEnvelope::kChangesReply); !ok) return std::unexpected(ok.error());
    const auto& reply = answer.changes_reply();
    return FilesChangesPage{{reply.changes().begin(), reply.changes().end()}, reply.anchor(), reply.more()};
}

std::expected<FilesTransfer, FilesError> readTransferStarted(const VLEnvelope& answer) {
    if (auto ok = expectBody(answer, VLEnvelope::kTransferStarted); !ok) return std::unexpected(ok.error());
    return FilesTransfer{answer.transfer_started().transfer_id(), answer.transfer_started().total()};
}

std::expected<VLItem, FilesError> readStatReplyItem(const VLEnvelope& answer) {
    if (auto ok = expectBody(answer, VLEnvelope::kStatReply); !ok) return std::unexpected(ok.error());
    return requireItem(answer.stat_reply().has_item(), answer.stat_reply().item());
}

// A lookup is answered with a StatReply, so the stat reader does the checking and its error is
// sorted afterwards. GONE becomes notFound and then a missing result, BUSY becomes unreachable and
// stays an error, and a reply without an item is `other` and stays an error too. This path does
// not produce `unsupported`.
std::expected<PhoneLookup, FilesError> readLookupReply(const VLEnvelope& answer) {
    auto item = readStatReplyItem(answer);
    if (!item) return lookupFromError(item.error());
    return PhoneLookup::found(std::move(*item));
}

std::expected<PhoneLookup, FilesError> lookupFromError(const FilesError& error) {
    if (error.kind() == FilesError::Kind::notFound) return PhoneLookup::missing();
    return std::unexpected(error);
}

// Returns the whole reply without looking for an item, so a caller that needs one must use
// readFileOpReplyItem instead.
std::expected<VLFileOpReply, FilesError> readFileOpReply(const VLEnvelope& answer) {
    if (auto ok = expectBody(answer, VLEnvelope::kFileOpReply); !ok) return std::unexpected(ok.error());
    return answer.file_op_reply();
}

std::expected<VLItem, FilesError> readFileOpReplyItem(const VLEnvelope& answer) {
    if (auto ok = expectBody(answer, VLEnvelope::kFileOpReply); !ok) return std::unexpected(ok.error());
    return requireItem(answer.file_op_reply().has_item(), answer.file_op_reply().item());
}

// The one test of a usable item, shared by the reply readers and filesItemRecord, so both refuse
// the same items.
bool filesItemIsRecordable(const VLItem& item) {
    return !item.item_id().empty();
}

std::uint32_t filesItemSeconds(std::int64_t mtimeMs) {
    // Must come before the unsigned cast: -1 would turn into a huge number and be clamped to the
    // latest time instead of 0.
    if (mtimeMs <= 0) return 0;
    const auto seconds = static_cast<std::uint64_t>(mtimeMs) / 1000;
    // Clamped while still 64 bits wide, because narrowing first would wrap: 4,294,967,296,000 ms
    // is 4,294,967,296 s, which gives 4,294,967,295 here but would become 0. An ordinary 1,999 ms
    // gives 1.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<FilesItemRecord> filesItemRecord(const VLItem& item, std::span<const std::string> rootIDs) {
    if (!filesItemIsRecordable(item)) return std::nullopt;
    FilesItemRecord record;
    record.itemID = item.item_id();
    record.fileID = NFSFileID::of(item.item_id());
    // The item's own id is compared, not its parent's. For a root, parentID stays unset, which
    // differs from the empty string that a non-root item with an empty parent_id gets.
    if (std::ranges::find(rootIDs, item.item_id()) == rootIDs.end()) record.parentID = item.parent_id();
    record.name = item.name();
    record.isDir = item.is_dir();
    // A size reported for a folder is ignored, so the record's rule of 0 for folders holds
    // whatever the reply says.
    record.size = item.is_dir() ? 0 : item.size();
    record.mtimeSeconds = filesItemSeconds(item.mtime_ms());
    record.contentVersion = bytes(item.content_version());
    record.metadataVersion = bytes(item.metadata_version());
    return record;
}

std::optional<std::uint64_t> filesReadLength(std::uint64_t offset, std::uint64_t size,
                                             std::uint64_t chunkSize) {
    // Also protects the subtraction below, which is unsigned and would wrap for an offset past the
    // end. With 2,500,000 bytes and chunks of 1,048,576, offsets 0 and 1,048,576 ask for a full
    // chunk, 2,097,152 asks for 402,848, and 2,500,000 gives none. An empty file gives none at
    // once.
    if (offset >= size) return std::nullopt;
    return std::min(chunkSize, size - offset);
}

} // namespace velmora
