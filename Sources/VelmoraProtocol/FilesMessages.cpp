#include "VelmoraProtocol/FilesMessages.h"

#include "VelmoraProtocol/NFSFileID.h"

#include <algorithm>
#include <limits>

namespace velmora {

namespace {

std::string text(std::string_view view) {
    return std::string(view);
}
std::string text(ByteView bytes) {
    return std::string(asText(bytes));
}
Bytes bytes(const std::string& field) {
    return toBytes(field);
}

/// Succeeds when the answer holds `expected`; an error reply becomes its FilesError, any other body
/// (or none) a failure of its own, never a success with every field at its default.
std::expected<void, FilesError> expectBody(const v1::Envelope& answer, v1::Envelope::BodyCase expected) {
    if (answer.body_case() == expected) return {};
    if (answer.has_error())
        return std::unexpected(FilesError::fromErrorReply(answer.error().code(), answer.error().detail()));
    return std::unexpected(FilesError::other("unexpected reply"));
}

std::expected<v1::Item, FilesError> requireItem(bool present, const v1::Item& item) {
    if (!present || !filesItemIsRecordable(item))
        return std::unexpected(FilesError::other("reply without item"));
    return item;
}

} // namespace

v1::ListDir makeListDir(std::string_view folderID, std::string_view pageToken, std::uint32_t pageSize) {
    v1::ListDir message;
    message.set_item_id(text(folderID));
    message.set_page_token(text(pageToken));
    message.set_page_size(pageSize);
    return message;
}

v1::Stat makeStat(std::string_view itemID) {
    v1::Stat message;
    message.set_item_id(text(itemID));
    return message;
}

v1::Lookup makeLookup(std::string_view parentID, std::string_view name) {
    v1::Lookup message;
    message.set_parent_id(text(parentID));
    message.set_name(text(name));
    return message;
}

v1::ReadRequest makeReadRequest(std::string_view itemID, std::uint64_t offset, std::uint64_t length) {
    v1::ReadRequest message;
    message.set_item_id(text(itemID));
    message.set_offset(offset);
    message.set_length(length);
    return message;
}

v1::CancelTransfer makeCancelTransfer(std::uint64_t transferID) {
    v1::CancelTransfer message;
    message.set_transfer_id(transferID);
    return message;
}

v1::Changes makeChanges(const v1::FilesAnchor& since, std::uint32_t max) {
    v1::Changes message;
    *message.mutable_since() = since;
    message.set_max(max);
    return message;
}

v1::Mkdir makeMkdir(std::string_view parentID, std::string_view name) {
    v1::Mkdir message;
    message.set_parent_id(text(parentID));
    message.set_name(text(name));
    return message;
}

v1::Rename makeRename(std::string_view itemID, std::string_view newName, ByteView baseMetadataVersion) {
    v1::Rename message;
    message.set_item_id(text(itemID));
    message.set_new_name(text(newName));
    message.set_base_metadata_version(text(baseMetadataVersion));
    return message;
}

v1::Move makeMove(std::string_view itemID, std::string_view newParentID, std::string_view newName,
                  ByteView baseMetadataVersion) {
    v1::Move message;
    message.set_item_id(text(itemID));
    message.set_new_parent_id(text(newParentID));
    message.set_new_name(text(newName));
    message.set_base_metadata_version(text(baseMetadataVersion));
    return message;
}

v1::Delete makeDelete(std::string_view itemID, bool recursive) {
    v1::Delete message;
    message.set_item_id(text(itemID));
    message.set_recursive(recursive);
    return message;
}

v1::ThumbnailRequest makeThumbnailRequest(std::string_view itemID, std::uint32_t maxEdge) {
    v1::ThumbnailRequest message;
    message.set_item_id(text(itemID));
    message.set_max_edge(maxEdge);
    return message;
}

v1::UploadBegin makeUploadBegin(const UploadBeginFields& fields) {
    v1::UploadBegin message;
    message.set_parent_id(fields.parentID);
    message.set_name(fields.name);
    message.set_size(fields.size);
    message.set_base_content_version(text(fields.baseContentVersion));
    message.set_replace_item_id(fields.replaceItemID);
    message.set_resume_upload_id(fields.resumeUploadID);
    return message;
}

v1::UploadCommit makeUploadCommit(std::string_view uploadID, ByteView sha256, std::uint64_t size) {
    v1::UploadCommit message;
    message.set_upload_id(text(uploadID));
    message.set_sha256(text(sha256));
    message.set_size(size);
    return message;
}

std::expected<FilesListPage, FilesError> readListDirReply(const v1::Envelope& answer) {
    if (auto ok = expectBody(answer, v1::Envelope::kListDirReply); !ok) return std::unexpected(ok.error());
    const auto& reply = answer.list_dir_reply();
    return FilesListPage{
        {reply.items().begin(), reply.items().end()}, reply.next_page_token(), reply.anchor()};
}

std::expected<FilesRoots, FilesError> readListRootsReply(const v1::Envelope& answer) {
    if (auto ok = expectBody(answer, v1::Envelope::kListRootsReply); !ok) return std::unexpected(ok.error());
    const auto& reply = answer.list_roots_reply();
    return FilesRoots{{reply.roots().begin(), reply.roots().end()}, reply.anchor()};
}

std::expected<FilesChangesPage, FilesError> readChangesReply(const v1::Envelope& answer) {
    if (auto ok = expectBody(answer, v1::Envelope::kChangesReply); !ok) return std::unexpected(ok.error());
    const auto& reply = answer.changes_reply();
    return FilesChangesPage{{reply.changes().begin(), reply.changes().end()}, reply.anchor(), reply.more()};
}

std::expected<FilesTransfer, FilesError> readTransferStarted(const v1::Envelope& answer) {
    if (auto ok = expectBody(answer, v1::Envelope::kTransferStarted); !ok) return std::unexpected(ok.error());
    return FilesTransfer{answer.transfer_started().transfer_id(), answer.transfer_started().total()};
}

std::expected<v1::Item, FilesError> readStatReplyItem(const v1::Envelope& answer) {
    if (auto ok = expectBody(answer, v1::Envelope::kStatReply); !ok) return std::unexpected(ok.error());
    return requireItem(answer.stat_reply().has_item(), answer.stat_reply().item());
}

std::expected<PhoneLookup, FilesError> readLookupReply(const v1::Envelope& answer) {
    auto item = readStatReplyItem(answer);
    if (!item) return lookupFromError(item.error());
    return PhoneLookup::found(std::move(*item));
}

std::expected<PhoneLookup, FilesError> lookupFromError(const FilesError& error) {
    if (error.kind() == FilesError::Kind::notFound) return PhoneLookup::missing();
    return std::unexpected(error);
}

std::expected<v1::FileOpReply, FilesError> readFileOpReply(const v1::Envelope& answer) {
    if (auto ok = expectBody(answer, v1::Envelope::kFileOpReply); !ok) return std::unexpected(ok.error());
    return answer.file_op_reply();
}

std::expected<v1::Item, FilesError> readFileOpReplyItem(const v1::Envelope& answer) {
    if (auto ok = expectBody(answer, v1::Envelope::kFileOpReply); !ok) return std::unexpected(ok.error());
    return requireItem(answer.file_op_reply().has_item(), answer.file_op_reply().item());
}

bool filesItemIsRecordable(const v1::Item& item) {
    return !item.item_id().empty();
}

std::uint32_t filesItemSeconds(std::int64_t mtimeMs) {
    if (mtimeMs <= 0) return 0;
    const auto seconds = static_cast<std::uint64_t>(mtimeMs) / 1000;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<FilesItemRecord> filesItemRecord(const v1::Item& item, std::span<const std::string> rootIDs) {
    if (!filesItemIsRecordable(item)) return std::nullopt;
    FilesItemRecord record;
    record.itemID = item.item_id();
    record.fileID = NFSFileID::of(item.item_id());
    if (std::ranges::find(rootIDs, item.item_id()) == rootIDs.end()) record.parentID = item.parent_id();
    record.name = item.name();
    record.isDir = item.is_dir();
    record.size = item.is_dir() ? 0 : item.size();
    record.mtimeSeconds = filesItemSeconds(item.mtime_ms());
    record.contentVersion = bytes(item.content_version());
    record.metadataVersion = bytes(item.metadata_version());
    return record;
}

std::optional<std::uint64_t> filesReadLength(std::uint64_t offset, std::uint64_t size,
                                             std::uint64_t chunkSize) {
    if (offset >= size) return std::nullopt;
    return std::min(chunkSize, size - offset);
}

} // namespace velmora
