#pragma once

// The desktop's client of the phone's file service: every operation is one request envelope with
// one files message as its body (plus, for contents, one bulk transfer), and every failure that
// involves the phone reaches the caller as a `FilesError`.

#include "FeatureFiles/FilesTransport.h"
#include "FeatureFiles/PhoneFiles.h"
#include "FeatureFiles/TransferSinks.h"
#include "VelmoraCore/BlockingPool.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraProtocol/FilesMessages.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class StreamUpload;

/// The phone's files, over a `FilesTransport`.
///
/// Holds no state of its own beyond what it is built with, so any number of operations may run at
/// once from any tasks; each completes on its caller's executor, and replies and transfers are
/// matched to their requests by the RPC session and the bulk channel. Cancelling a caller ends its
/// operation with operation_aborted; a transfer given up that way is cancelled at the phone.
///
/// Waits are bounded: every request by `timeout`, and the bytes of a read or download by
/// `transferIdle` without a chunk arriving (the phone is then told to cancel the transfer and the
/// operation fails with unreachable).
///
/// Local file work (creating, writing and hashing files) runs on the blocking pool, never on the
/// caller's executor. Errors of the local file system during downloads and uploads reach the caller
/// unchanged (std::system_error); everything that involves the phone is a `FilesError`.
class FilesClient final : public PhoneFiles, public std::enable_shared_from_this<FilesClient> {
public:
    struct Options {
        /// Time-out of every request/reply exchange (the desktop client gives 30 s).
        Nanoseconds timeout = std::chrono::seconds(30);
        /// Longest wait for the next chunk of a transfer.
        Nanoseconds transferIdle = std::chrono::seconds(30);
        /// Measures both; must outlive the client.
        Sleeper* sleeper = &SystemSleeper::shared();
        /// Runs local file work; a pool of one thread of the client's own when none is given.
        std::shared_ptr<BlockingPool> pool;
        RedactingLogger logger = RedactingLogger::none();
    };

    FilesClient(std::shared_ptr<FilesTransport> transport, Options options);
    static std::shared_ptr<FilesClient> make(std::shared_ptr<FilesTransport> transport, Options options) {
        return std::make_shared<FilesClient>(std::move(transport), std::move(options));
    }

    // --- Requests ------------------------------------------------------------------------------

    /// The storage roots and the anchor that goes with them (the default anchor when absent).
    Awaitable<FilesRoots> roots();
    /// One page of a folder; `pageToken` "" asks for the first. The caller decides whether to ask
    /// for the next.
    Awaitable<FilesListPage> list(std::string itemID, std::string pageToken, std::uint32_t pageSize);
    /// The item's current record. A reply without an item (or in another body case) is a failure:
    /// an item without an id would name the root of the mounted folder.
    Awaitable<VLItem> stat(std::string itemID) override;
    /// The item called `name` in the folder; nothing when the phone answers not found. Callers ask
    /// `canLookup` first.
    Awaitable<std::optional<VLItem>> lookup(std::string parentID, std::string name);
    Awaitable<FilesChangesPage> changes(VLFilesAnchor since, std::uint32_t max);
    Awaitable<VLItem> mkdir(std::string parentID, std::string name);
    Awaitable<VLItem> rename(std::string itemID, std::string newName, Bytes base);
    Awaitable<VLItem> move(std::string itemID, std::string newParentID, std::string newName, Bytes base);
    /// Deletes the item; any reply but an error reply completes it.
    Awaitable<void> deleteItem(std::string itemID, bool recursive);
    /// The reply's JPEG bytes (empty when it carries none).
    Awaitable<Bytes> thumbnail(std::string itemID, std::uint32_t maxEdge);
    /// Whether the phone announces "files.lookup" / "files.stream_upload". Never fail.
    Awaitable<bool> canLookup();
    Awaitable<bool> canStreamUpload();

    // --- Contents ------------------------------------------------------------------------------

    /// The bytes [offset, offset + length) of a file, through one bulk transfer whose order, length
    /// (never more than asked for) and SHA-256 are checked. A shorter transfer is a short read.
    Awaitable<Bytes> read(std::string itemID, std::uint64_t offset, std::uint64_t length) override;
    /// Writes the range into a new file at `destination` (replacing one there): at its own offset
    /// inside the file when `inPlace`, else from the start. `progress` hears the bytes written so far
    /// after every chunk, on the caller's executor. Returns the announced total. The destination is
    /// made ready before the phone is asked, so a local failure sends no request.
    Awaitable<std::uint64_t> download(std::string itemID, std::filesystem::path destination,
                                      std::uint64_t offset, std::uint64_t length, bool inPlace,
                                      std::function<void(std::uint64_t)> progress = {});
    /// Uploads a whole local file, hashed first, sent from the offset the phone asks for, and
    /// resumed once (with the phone's upload id) when the link fails while sending or committing.
    Awaitable<FileOpResult> upload(std::filesystem::path from, std::string parentID, std::string name,
                                   std::optional<ReplacedItem> replacing,
                                   std::function<void(std::uint64_t)> progress = {});
    /// Opens an upload whose bytes are written piece by piece.
    Awaitable<std::shared_ptr<StreamUpload>> beginStreamUpload(std::string parentID, std::string name,
                                                               std::optional<ReplacedItem> replacing);
    /// Commits an upload whose bytes were all sent; the phone's record of the file.
    Awaitable<VLItem> finishStreamUpload(std::string uploadID, Bytes sha256, std::uint64_t size);
    /// Tells the phone to abandon a bulk transfer. Never fails (a failure to send is logged).
    Awaitable<void> cancel(std::uint64_t transferID);

    /// The SHA-256 of a local file, read in blocks of 1 MiB; a file error is thrown unchanged.
    /// Blocks: call it off any executor (the client runs it on its pool).
    static Bytes sha256(const std::filesystem::path& file);

    // --- PhoneFiles ----------------------------------------------------------------------------

    Awaitable<std::vector<VLRoot>> volumeRoots() override;
    Awaitable<PhoneFolderPage> volumeList(std::string itemID, std::string page) override;
    Awaitable<std::shared_ptr<PhoneUpload>> beginUpload(std::string parentID, std::string name,
                                                        std::optional<ReplacedItem> replacing) override;
    Awaitable<VLItem> makeFolder(std::string parentID, std::string name) override;
    Awaitable<void> deleteItem(std::string itemID) override;
    Awaitable<VLItem> renameItem(std::string itemID, std::string name, Bytes base) override;
    Awaitable<VLItem> moveItem(std::string itemID, std::string parentID, std::string name,
                               Bytes base) override;
    Awaitable<PhoneLookup> lookupItem(std::string parentID, std::string name) override;

    const Options& options() const { return options_; }

private:
    Awaitable<VLEnvelope> exchange(VLEnvelope request);
    Awaitable<std::shared_ptr<BulkChannel>> channel();
    Awaitable<bool> hasCapability(std::string_view capability);
    /// Waits for the outcome of a read's sink, bounded by the idle time between chunks.
    Awaitable<Bytes> awaitRead(std::shared_ptr<FilesMemorySink> sink, std::uint64_t transferID);
    Awaitable<void> cancelQuietly(std::uint64_t transferID);

    const std::shared_ptr<FilesTransport> transport_;
    const Options options_;
    const std::shared_ptr<BlockingPool> pool_;
};

} // namespace velmora
