#pragma once

// The desktop's side of the files messages: the requests it builds, how it reads each reply (a reply
// in an unexpected body case, or one that lacks the item it exists to return, is a failure), how an
// item becomes the record the mounted folder keeps, and how a chunked read picks its next length.

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/FilesError.h"
#include "VelmoraProtocol/Generated/files.pb.h"
#include "VelmoraProtocol/WireEnum.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using VLItem = v1::Item;
using VLFilesAnchor = v1::FilesAnchor;
using VLListDir = v1::ListDir;
using VLListDirReply = v1::ListDirReply;
using VLStat = v1::Stat;
using VLStatReply = v1::StatReply;
using VLLookup = v1::Lookup;
using VLReadRequest = v1::ReadRequest;
using VLTransferStarted = v1::TransferStarted;
using VLCancelTransfer = v1::CancelTransfer;
using VLRoot = v1::Root;
using VLListRoots = v1::ListRoots;
using VLListRootsReply = v1::ListRootsReply;
using VLChange = v1::Change;
using VLChanges = v1::Changes;
using VLChangesReply = v1::ChangesReply;
using VLFilesChanged = v1::FilesChanged;
using VLRootsChanged = v1::RootsChanged;
using VLUploadBegin = v1::UploadBegin;
using VLUploadCommit = v1::UploadCommit;
using VLMkdir = v1::Mkdir;
using VLRename = v1::Rename;
using VLMove = v1::Move;
using VLDelete = v1::Delete;
using VLThumbnailRequest = v1::ThumbnailRequest;
using VLFileOpReply = v1::FileOpReply;

/// The page size of every folder listing.
inline constexpr std::uint32_t filesPageSize = 500;
/// The chunk size of the chunked reader: each read asks for at most this many bytes.
inline constexpr std::uint64_t filesReadChunkSize = 1024 * 1024;

/// One page of a folder listing. An empty next-page token ends the listing; an empty page does not.
struct FilesListPage {
    std::vector<VLItem> items;
    std::string nextPageToken;
    VLFilesAnchor anchor;
};

/// The phone's storage roots and the anchor that goes with them.
struct FilesRoots {
    std::vector<VLRoot> roots;
    VLFilesAnchor anchor;
};

/// One reply of the change feed.
struct FilesChangesPage {
    std::vector<VLChange> changes;
    VLFilesAnchor anchor;
    bool more = false;
};

/// The bulk transfer that carries the bytes of a read.
struct FilesTransfer {
    std::uint64_t transferID = 0;
    std::uint64_t total = 0;
};

/// The answer to a lookup by name: the item, no such item, or a phone that cannot look names up.
struct PhoneLookup {
    enum class Kind { found, missing, unsupported };
    Kind kind = Kind::missing;
    VLItem item;

    static PhoneLookup found(VLItem item) { return {Kind::found, std::move(item)}; }
    static PhoneLookup missing() { return {Kind::missing, {}}; }
    static PhoneLookup unsupported() { return {Kind::unsupported, {}}; }
};

/// What the mounted folder keeps of an item.
struct FilesItemRecord {
    std::string itemID;
    std::uint64_t fileID = 0;
    /// The folder that holds the item; none when the item is a root, whose parent is the top level.
    std::optional<std::string> parentID;
    std::string name;
    bool isDir = false;
    /// The file's length; 0 for a folder.
    std::uint64_t size = 0;
    std::uint32_t mtimeSeconds = 0;
    Bytes contentVersion;
    Bytes metadataVersion;
};

VLListDir makeListDir(std::string_view folderID, std::string_view pageToken,
                      std::uint32_t pageSize = filesPageSize);
VLStat makeStat(std::string_view itemID);
VLLookup makeLookup(std::string_view parentID, std::string_view name);
VLReadRequest makeReadRequest(std::string_view itemID, std::uint64_t offset, std::uint64_t length);
VLCancelTransfer makeCancelTransfer(std::uint64_t transferID);
/// The change query; `since` is always present, so even the default anchor is written.
VLChanges makeChanges(const VLFilesAnchor& since, std::uint32_t max);
VLMkdir makeMkdir(std::string_view parentID, std::string_view name);
VLRename makeRename(std::string_view itemID, std::string_view newName, ByteView baseMetadataVersion);
VLMove makeMove(std::string_view itemID, std::string_view newParentID, std::string_view newName,
                ByteView baseMetadataVersion);
VLDelete makeDelete(std::string_view itemID, bool recursive = false);
VLThumbnailRequest makeThumbnailRequest(std::string_view itemID, std::uint32_t maxEdge);

/// An upload to open. `replaceItemID` and `baseContentVersion` name the file being replaced (both
/// empty for a new file); `resumeUploadID` is set only when a whole-file upload resumes.
struct UploadBeginFields {
    std::string parentID;
    std::string name;
    std::uint64_t size = 0;
    Bytes baseContentVersion;
    std::string replaceItemID;
    std::string resumeUploadID;
};
VLUploadBegin makeUploadBegin(const UploadBeginFields& fields);
VLUploadCommit makeUploadCommit(std::string_view uploadID, ByteView sha256, std::uint64_t size);

/// Reading a reply envelope. Each helper takes the answer's expected body case; an `error` body becomes
/// the FilesError of its code, and any other body case is `FilesError::other`. A missing anchor reads
/// as the default anchor.
std::expected<FilesListPage, FilesError> readListDirReply(const VLEnvelope& answer);
std::expected<FilesRoots, FilesError> readListRootsReply(const VLEnvelope& answer);
std::expected<FilesChangesPage, FilesError> readChangesReply(const VLEnvelope& answer);
std::expected<FilesTransfer, FilesError> readTransferStarted(const VLEnvelope& answer);
/// The item of a StatReply; a reply without an item, or with an item without an id, is
/// `FilesError::other`.
std::expected<VLItem, FilesError> readStatReplyItem(const VLEnvelope& answer);
/// The answer to a Lookup: found with the item; missing for an error reply NOT_FOUND or GONE (or the
/// FilesError they become, see `lookupFromError`); a StatReply without a usable item is a failure.
std::expected<PhoneLookup, FilesError> readLookupReply(const VLEnvelope& answer);
/// A lookup whose request failed with `error`: missing when it is not found, else the error itself.
std::expected<PhoneLookup, FilesError> lookupFromError(const FilesError& error);
/// The FileOpReply, for requests that read only its plain fields (UploadBegin, Delete, thumbnails).
std::expected<VLFileOpReply, FilesError> readFileOpReply(const VLEnvelope& answer);
/// The item of a FileOpReply, for requests that exist to return it (Mkdir, Rename, Move,
/// UploadCommit); a reply without an item, or with an item without an id, is `FilesError::other`.
std::expected<VLItem, FilesError> readFileOpReplyItem(const VLEnvelope& answer);

/// An item that may become a node: one with an id. An item without one would be a node that no later
/// request could name.
bool filesItemIsRecordable(const VLItem& item);

/// Whole seconds of a modification time in milliseconds: the remainder dropped, 0 for a time at or
/// before 1970, and the largest 32-bit value for times beyond it.
std::uint32_t filesItemSeconds(std::int64_t mtimeMs);

/// The record the mounted folder keeps of an item, or none for an item without an id. An item whose
/// id is one of `rootIDs` has the top level as its parent, whatever its parent_id says.
std::optional<FilesItemRecord> filesItemRecord(const VLItem& item, std::span<const std::string> rootIDs);

/// The length to ask for when reading the chunk at `offset` of a file of `size` bytes: the smaller of
/// the chunk size and what is left. None when `offset` is at or beyond the end: there is nothing left
/// to read and no request is sent (the size comes from a record that may be stale).
std::optional<std::uint64_t> filesReadLength(std::uint64_t offset, std::uint64_t size,
                                             std::uint64_t chunkSize = filesReadChunkSize);

} // namespace velmora

VELMORA_WIRE_ENUM(::velmora::v1::Root::Kind);
VELMORA_WIRE_ENUM(::velmora::v1::Change::Kind);
