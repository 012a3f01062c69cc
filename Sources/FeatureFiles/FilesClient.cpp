/*
 * Speaks the phone's file protocol: builds request envelopes, sends them over the transport and
 * turns replies into values or FilesError. Small operations are one request and one reply.
 * Contents travel on a bulk channel instead: the reply to a request names a transfer, and its
 * bytes then arrive in a sink or are sent from a file. The request goes first because the
 * transfer's ID comes from its reply, and a download given up midway is cancelled on the phone.
 * Blocking file work runs on a pool, not in the coroutines. The methods at the end adapt these
 * operations to the PhoneFiles interface.
 */
#include "FeatureFiles/FilesClient.h"

#include "FeatureFiles/StreamUpload.h"
#include "VelmoraCore/Failure.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraProtocol/SessionVocabulary.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/BulkIntegrityError.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

namespace {

// 1 MiB, the most that sha256 holds in memory at a time, whatever the size of the file.
constexpr std::size_t hashBlock = 1024 * 1024;

// Call it directly after the failing system call, since another call in between may overwrite
// errno. The exception type matters too: download and upload recognise a failure of the computer's
// own files by std::system_error.
[[noreturn]] void throwFileError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

/// A file descriptor closed on every way out (a failure to close changes nothing for the caller).
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    // The source is left at -1, so its destructor closes nothing and the descriptor keeps exactly
    // one owner.
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }
    // Setting -1 makes a second call harmless: download resets the descriptor explicitly, and the
    // destructor runs reset again later. Without it, the second close could hit a number the
    // system has since given to another file.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Bridges the reply readers, which return an expected value, to the exceptions used by the rest of
// the client.
template <class T>
T orThrow(std::expected<T, FilesError> value) {
    if (!value) throw value.error();
    return std::move(*value);
}

// Loops because pwrite may take fewer bytes than offered. With 10 bytes for position 100, a first
// call that takes 4 is followed by one for the other 6 at position 104. The position is explicit,
// so the descriptor's own file offset plays no part. An interrupted call is repeated; any other
// error throws.
void writeAll(int fd, ByteView bytes, std::uint64_t position) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(position + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwFileError("write");
        }
        done += static_cast<std::size_t>(n);
    }
}

// Rethrowing is how the type behind an exception_ptr is inspected. The pointer must not be null,
// as rethrowing a null one is undefined.
bool isLocalFileError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// The pool is chosen from options_, not from the parameter, which has already been moved from.
// This relies on options_ being declared before pool_, because members are initialised in
// declaration order.
FilesClient::FilesClient(std::shared_ptr<FilesTransport> transport, Options options)
    : transport_(std::move(transport)), options_(std::move(options)),
      pool_(options_.pool ? options_.pool : std::make_shared<BlockingPool>(1)) {}

// --- Requests ----------------------------------------------------------------------------------

Awaitable<VLEnvelope> FilesClient::exchange(VLEnvelope request) {
    // Failures leave here as FilesError, whatever the transport threw. lookup depends on that when
    // it picks out notFound by kind.
    auto reply = co_await captureFailure(transport_->request(std::move(request), options_.timeout));
    if (!reply) throw filesError(reply.error());
    co_return std::move(*reply);
}

// Transfers get their channel before they send their request, so when no channel can be opened the
// phone is not asked to start a transfer.
Awaitable<std::shared_ptr<BulkChannel>> FilesClient::channel() {
    auto opened = co_await captureFailure(transport_->bulk());
    if (!opened) throw filesError(opened.error());
    co_return std::move(*opened);
}

Awaitable<FilesRoots> FilesClient::roots() {
    VLEnvelope request;
    // The call is made for its effect: it selects this message in the envelope, which has no
    // fields to fill in.
    request.mutable_list_roots();
    auto reply = co_await exchange(std::move(request));
    co_return orThrow(readListRootsReply(reply));
}

Awaitable<FilesListPage> FilesClient::list(std::string itemID, std::string pageToken,
                                           std::uint32_t pageSize) {
    VLEnvelope request;
    *request.mutable_list_dir() = makeListDir(itemID, pageToken, pageSize);
    auto reply = co_await exchange(std::move(request));
    co_return orThrow(readListDirReply(reply));
}

Awaitable<VLItem> FilesClient::stat(std::string itemID) {
    VLEnvelope request;
    *request.mutable_stat() = makeStat(itemID);
    auto reply = co_await exchange(std::move(request));
    co_return orThrow(readStatReplyItem(reply));
}

// Absence can arrive in two ways, as a notFound error or as an answer whose kind is not found, and
// both become nullopt. Other errors pass through to the caller.
Awaitable<std::optional<VLItem>> FilesClient::lookup(std::string parentID, std::string name) {
    VLEnvelope request;
    *request.mutable_lookup() = makeLookup(parentID, name);
    std::optional<VLEnvelope> reply;
    try {
        reply = co_await exchange(std::move(request));
    } catch (const FilesError& error) {
        if (error.kind() != FilesError::Kind::notFound) throw;
    }
    if (!reply) co_return std::nullopt;
    auto answer = orThrow(readLookupReply(*reply));
    if (answer.kind != PhoneLookup::Kind::found) co_return std::nullopt;
    co_return std::move(answer.item);
}

Awaitable<FilesChangesPage> FilesClient::changes(VLFilesAnchor since, std::uint32_t max) {
    VLEnvelope request;
    *request.mutable_changes() = makeChanges(since, max);
    auto reply = co_await exchange(std::move(request));
    co_return orThrow(readChangesReply(reply));
}

Awaitable<VLItem> FilesClient::mkdir(std::string parentID, std::string name) {
    VLEnvelope request;
    *request.mutable_mkdir() = makeMkdir(parentID, name);
    auto reply = co_await exchange(std::move(request));
    co_return orThrow(readFileOpReplyItem(reply));
}

Awaitable<VLItem> FilesClient::rename(std::string itemID, std::string newName, Bytes base) {
    VLEnvelope request;
    *request.mutable_rename() = makeRename(itemID, newName, base);
    auto reply = co_await exchange(std::move(request));
    co_return orThrow(readFileOpReplyItem(reply));
}

Awaitable<VLItem> FilesClient::move(std::string itemID, std::string newParentID, std::string newName,
                                    Bytes base) {
    VLEnvelope request;
    *request.mutable_move() = makeMove(itemID, newParentID, newName, base);
    auto reply = co_await exchange(std::move(request));
    co_return orThrow(readFileOpReplyItem(reply));
}

Awaitable<void> FilesClient::deleteItem(std::string itemID, bool recursive) {
    VLEnvelope request;
    *request.mutable_delete_() = makeDelete(itemID, recursive);
    co_await exchange(std::move(request));
}

// The image comes inside the reply itself, so unlike read this needs no bulk channel and no
// transfer.
Awaitable<Bytes> FilesClient::thumbnail(std::string itemID, std::uint32_t maxEdge) {
    VLEnvelope request;
    *request.mutable_thumbnail_request() = makeThumbnailRequest(itemID, maxEdge);
    auto reply = co_await exchange(std::move(request));
    auto op = orThrow(readFileOpReply(reply));
    co_return toBytes(op.thumbnail_jpeg());
}

// The list is asked of the transport on every call and not kept here, so the answer follows what
// the transport currently reports.
Awaitable<bool> FilesClient::hasCapability(std::string_view capability) {
    const auto capabilities = co_await transport_->phoneCapabilities();
    co_return std::ranges::find(capabilities, capability) != capabilities.end();
}

Awaitable<bool> FilesClient::canLookup() {
    co_return co_await hasCapability(Capabilities::filesLookup);
}

Awaitable<bool> FilesClient::canStreamUpload() {
    co_return co_await hasCapability(Capabilities::filesStreamUpload);
}

// --- Contents ----------------------------------------------------------------------------------

Awaitable<void> FilesClient::cancelQuietly(std::uint64_t transferID) {
    // Also from a task that is being cancelled: the notice is what its cancellation owes the phone.
    // Awaiting anything in a cancelled task throws unless throwing is off, so it is switched off
    // around the call (the callee cannot do it for its caller).
    co_await shielded(cancel(transferID));
}

// Waits until the sink settles, under a limit on silence and not on total time. When a wait runs
// out but chunks arrived during it, another wait starts; only a full wait without a new chunk ends
// the read as unreachable. With a limit of 10 seconds, a transfer may take minutes as long as
// something arrives in each wait.
Awaitable<Bytes> FilesClient::awaitRead(std::shared_ptr<FilesMemorySink> sink, std::uint64_t transferID) {
    std::exception_ptr failure;
    try {
        for (;;) {
            const auto seen = sink->chunks();
            auto wait = [sink]() { return sink->settle(); };
            const auto settled = co_await withTimeout(*options_.sleeper, options_.transferIdle, wait);
            // The second test covers a sink that settles just as the timer runs out: its result is
            // taken and not reported as a timeout.
            if (settled || sink->settled()) co_return sink->take();
            if (sink->chunks() == seen) throw FilesError::unreachable(); // nothing came: give up
        }
    } catch (...) {
        // Kept for later because the clean-up has to co_await, which the language forbids inside a
        // catch handler.
        failure = std::current_exception();
    }
    // A transfer given up here (cancelled, timed out) must not keep the channel busy or its buffer
    // full: drop what still comes and tell the phone.
    if (!sink->settled()) {
        sink->abandon();
        // The caller's setting is saved, switched off for the notice and then restored, so that
        // later awaits in this task react to cancellation as before.
        const bool throwing = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await cancelQuietly(transferID);
        co_await asio::this_coro::throw_if_cancelled(throwing);
    }
    throwAsFilesError(failure);
}

// Returns the range in memory, so the caller's length bounds what is buffered; download is the
// counterpart that writes to disk chunk by chunk.
Awaitable<Bytes> FilesClient::read(std::string itemID, std::uint64_t offset, std::uint64_t length) {
    auto bulk = co_await channel();
    VLEnvelope request;
    *request.mutable_read_request() = makeReadRequest(itemID, offset, length);
    auto reply = co_await exchange(std::move(request));
    // A reply without a transfer would leave the read waiting for a transfer that never comes.
    const auto transfer = orThrow(readTransferStarted(reply));
    auto sink = std::make_shared<FilesMemorySink>(length, transfer.total, bulk->hashingExecutor());
    if (sink->settled()) {
        // The phone announced more than was asked for: refuse the transfer before it arrives.
        co_await bulk->expect(transfer.transferID, sink);
        co_await cancelQuietly(transfer.transferID);
        throw FilesError::integrity();
    }
    const auto expected = co_await captureFailure(bulk->expect(transfer.transferID, sink));
    if (!expected) throw filesError(expected.error());
    co_return co_await awaitRead(sink, transfer.transferID);
}

// Writes the range to a local file and returns the transfer's length. Chunks are taken from the
// sink one at a time, hashed, then written on the pool. Success needs both the announced length
// and the checksum to match. Local file errors reach the caller as std::system_error, failures of
// the transfer as FilesError.
Awaitable<std::uint64_t> FilesClient::download(std::string itemID, std::filesystem::path destination,
                                               std::uint64_t offset, std::uint64_t length, bool inPlace,
                                               std::function<void(std::uint64_t)> progress) {
    // The destination first: a local failure then sends nothing the phone would answer into the void.
    auto create = [destination]() {
        // Creates the file if needed and empties an existing one, so nothing of its old contents
        // remains after the open.
        FileDescriptor fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0) throwFileError("open");
        return fd;
    };
    // Shared because the write and close jobs each hold a reference: the descriptor object lives
    // as long as a job that uses it.
    auto fd = std::make_shared<FileDescriptor>(co_await pool_->run(std::move(create)));
    // Where the first byte lands in the destination. For offset 4096 and length 100, inPlace
    // writes bytes 4096 to 4195 of the file; otherwise the same data fills bytes 0 to 99.
    const std::uint64_t start = inPlace ? offset : 0;

    auto bulk = co_await channel();
    VLEnvelope request;
    *request.mutable_read_request() = makeReadRequest(itemID, offset, length);
    auto reply = co_await exchange(std::move(request));
    const auto transfer = orThrow(readTransferStarted(reply));
    auto sink = std::make_shared<FileSink>();
    if (transfer.total > length) {
        // As for a read: the phone may not send more than was asked for.
        sink->abandon();
        co_await bulk->expect(transfer.transferID, sink);
        co_await cancelQuietly(transfer.transferID);
        throw FilesError::integrity();
    }

    std::exception_ptr failure;
    bool local = false;
    // Set once the sink delivers its finish or fail event. From then on there is no transfer left
    // to abandon or cancel, even if the final check below fails.
    bool ended = false;
    try {
        co_await bulk->expect(transfer.transferID, sink);
        StreamingSha256 hasher;
        std::uint64_t written = 0;
        for (;;) {
            // Counted before the sink is polled, so a chunk that arrives at any point after this
            // shows up as a difference when the wait times out, and the loop goes round to fetch
            // it.
            const auto seen = sink->chunks();
            auto event = sink->next();
            if (!event) {
                auto ready = [sink]() { return sink->ready(); };
                const auto arrived = co_await withTimeout(*options_.sleeper, options_.transferIdle, ready);
                if (!arrived && sink->chunks() == seen) throw FilesError::unreachable();
                continue;
            }
            if (event->kind == FileSink::Event::Kind::fail) {
                ended = true;
                std::rethrow_exception(event->error);
            }
            if (event->kind == FileSink::Event::Kind::finish) {
                ended = true;
                // The finish event carries the expected digest in data. The length is compared
                // first: with 1000 bytes announced and 990 written, the transfer fails without
                // looking at the digest.
                if (written != transfer.total || hasher.finish() != event->data)
                    throw BulkIntegrityError("checksum or length mismatch");
                break;
            }
            // Must come before the next statement, which moves the data out of the event.
            hasher.update(event->data);
            auto put = [fd, data = std::move(event->data), position = start + written]() {
                writeAll(fd->get(), data, position);
                return data.size();
            };
            try {
                // The next event is taken only after this write is done, so written is exact when
                // the next position is computed. With start 4096, chunks of 1000 and 500 bytes go
                // to 4096 and 5096.
                written += co_await pool_->run(std::move(put));
            } catch (const std::system_error&) {
                local = true; // a full disk is the computer's failure, not the phone's
                throw;
            }
            // Reports the bytes written by this call, without the starting offset even when
            // inPlace is set.
            if (progress) progress(written);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    auto close = [fd]() { fd->reset(); };
    if (failure) {
        if (!ended) sink->abandon();
        const bool throwing = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        if (!ended) co_await cancelQuietly(transfer.transferID);
        // Closing may block, so it too runs on the pool, and it is shielded so that a cancelled
        // download still closes its file before it returns.
        co_await shielded(pool_->run(std::move(close)));
        co_await asio::this_coro::throw_if_cancelled(throwing);
        // Passed on unchanged, so the caller can tell a local disk error from a failure of the
        // phone or the connection.
        if (local) std::rethrow_exception(failure);
        throwAsFilesError(failure);
    }
    // Awaited before returning, so the file is already closed when the caller learns of success.
    co_await pool_->run(std::move(close));
    co_return transfer.total;
}

// Blocks the calling thread while it reads the whole file, which is why upload runs it on the
// pool.
Bytes FilesClient::sha256(const std::filesystem::path& file) {
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwFileError("open");
    StreamingSha256 hasher;
    Bytes block(hashBlock);
    for (;;) {
        const auto n = ::read(fd.get(), block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwFileError("read");
        }
        // Zero means the end of the file. A file of 2.5 MiB typically takes reads of 1, 1 and 0.5
        // MiB and then this one; an empty file comes here at once and yields the digest of no
        // bytes.
        if (n == 0) break;
        hasher.update(ByteView(block).first(static_cast<std::size_t>(n)));
    }
    return hasher.finish();
}

// Sends a whole local file: measure and hash it, announce it, send the bytes, then commit with the
// digest. If the connection fails while sending or committing, the upload is resumed once under
// the ID the phone gave it.
Awaitable<FileOpResult> FilesClient::upload(std::filesystem::path from, std::string parentID,
                                            std::string name, std::optional<ReplacedItem> replacing,
                                            std::function<void(std::uint64_t)> progress) {
    auto measure = [from]() {
        struct stat attributes {};
        if (::stat(from.c_str(), &attributes) != 0) throwFileError("stat");
        return static_cast<std::uint64_t>(attributes.st_size);
    };
    const auto size = co_await pool_->run(std::move(measure));
    auto hash = [from]() { return sha256(from); };
    // Hashed once, before the loop, so a resumed attempt commits with the same digest as the
    // first.
    const auto digest = co_await pool_->run(std::move(hash));

    std::string resumeID;
    // At most two passes: retried is false in the first and true in the second, where any failure
    // is final. Opening the channel and the begin request lie outside the try block, so their
    // failures are not retried.
    for (bool retried = false;; retried = true) {
        auto bulk = co_await channel();
        // resumeID is empty in the first pass, which starts a new upload, and names the
        // interrupted one in the second.
        UploadBeginFields fields{.parentID = parentID,
                                 .name = name,
                                 .size = size,
                                 .baseContentVersion = replacing ? replacing->base : Bytes{},
                                 .replaceItemID = replacing ? replacing->itemID : std::string{},
                                 .resumeUploadID = resumeID};
        VLEnvelope begin;
        *begin.mutable_upload_begin() = makeUploadBegin(fields);
        auto reply = co_await exchange(std::move(begin));
        const auto opened = orThrow(readFileOpReply(reply));
        // The phone may ask only for bytes the file has: an offset beyond it would commit a file
        // that was never sent.
        if (opened.resume_offset() > size) throw FilesError::other("resume offset beyond the file");

        std::exception_ptr failure;
        try {
            // Starts at the offset the phone named. For a file of 1000 bytes and a resume offset
            // of 600, the first 600 are not sent again. An offset equal to the size is allowed and
            // leaves only the commit.
            co_await bulk->sendFile(opened.bulk_transfer_id(), from, opened.resume_offset(), progress);
            VLEnvelope commit;
            *commit.mutable_upload_commit() = makeUploadCommit(opened.upload_id(), digest, 0);
            // Inside the try block on purpose: a commit that fails as unreachable is resumed just
            // like an interrupted send.
            auto committed = co_await transport_->request(std::move(commit), options_.timeout);
            auto item = orThrow(readFileOpReplyItem(committed));
            co_return FileOpResult{std::move(item), committed.file_op_reply().conflict_copy_created()};
        } catch (...) {
            failure = std::current_exception();
        }
        // A file that cannot be read is the computer's failure and passes unchanged.
        if (isCancellation(failure) || isLocalFileError(failure)) std::rethrow_exception(failure);
        const auto error = filesError(failure);
        // Only a lost connection is worth a second attempt, and only if the phone gave an upload
        // ID to resume; a refusal by the phone is reported at once.
        if (retried || error.kind() != FilesError::Kind::unreachable || opened.upload_id().empty())
            throw error;
        options_.logger.info("files.upload_resume", LogField::state("error", error.kind()));
        // Bytes sent through this channel went missing, or it failed: the resumed attempt goes on a
        // new one, even when this one has not yet noticed that its connection is gone.
        transport_->retire(bulk);
        resumeID = opened.upload_id();
    }
}

// For contents whose length is not known in advance. The begin message therefore says size 0, and
// the real size and digest follow in finishStreamUpload. upload does the opposite: it gives the
// size at the beginning and 0 in its commit.
Awaitable<std::shared_ptr<StreamUpload>>
FilesClient::beginStreamUpload(std::string parentID, std::string name,
                               std::optional<ReplacedItem> replacing) {
    auto bulk = co_await channel();
    UploadBeginFields fields{.parentID = parentID,
                             .name = name,
                             .size = 0,
                             .baseContentVersion = replacing ? replacing->base : Bytes{},
                             .replaceItemID = replacing ? replacing->itemID : std::string{},
                             .resumeUploadID = {}};
    VLEnvelope begin;
    *begin.mutable_upload_begin() = makeUploadBegin(fields);
    auto reply = co_await exchange(std::move(begin));
    const auto opened = orThrow(readFileOpReply(reply));
    const auto executor = co_await asio::this_coro::executor;
    // shared_from_this requires that this client is already owned by a shared_ptr; otherwise it
    // throws std::bad_weak_ptr.
    co_return std::make_shared<StreamUpload>(executor, shared_from_this(), std::move(bulk),
                                             opened.bulk_transfer_id(), opened.upload_id());
}

Awaitable<VLItem> FilesClient::finishStreamUpload(std::string uploadID, Bytes sha256, std::uint64_t size) {
    VLEnvelope commit;
    *commit.mutable_upload_commit() = makeUploadCommit(uploadID, sha256, size);
    auto reply = co_await exchange(std::move(commit));
    co_return orThrow(readFileOpReplyItem(reply));
}

// A notice that cannot be sent is logged and not thrown, so a caller cleaning up after a failure
// still reports its original error.
Awaitable<void> FilesClient::cancel(std::uint64_t transferID) {
    VLEnvelope notice;
    *notice.mutable_cancel_transfer() = makeCancelTransfer(transferID);
    const auto sent = co_await captureFailure(transport_->send(std::move(notice)));
    if (sent) co_return;
    // Nothing more can be done for a transfer the phone cannot be told about.
    options_.logger.info("files.cancel_unsent", LogField::state("error", filesError(sent.error()).kind()));
}

// --- PhoneFiles --------------------------------------------------------------------------------

Awaitable<std::vector<VLRoot>> FilesClient::volumeRoots() {
    auto found = co_await roots();
    co_return std::move(found.roots);
}

// Fetches one page of a fixed size; the token returned with it is what the caller passes as page
// to get the next.
Awaitable<PhoneFolderPage> FilesClient::volumeList(std::string itemID, std::string page) {
    auto found = co_await list(std::move(itemID), std::move(page), filesPageSize);
    co_return PhoneFolderPage{std::move(found.items), std::move(found.nextPageToken)};
}

Awaitable<std::shared_ptr<PhoneUpload>> FilesClient::beginUpload(std::string parentID, std::string name,
                                                                 std::optional<ReplacedItem> replacing) {
    co_return co_await beginStreamUpload(std::move(parentID), std::move(name), std::move(replacing));
}

Awaitable<VLItem> FilesClient::makeFolder(std::string parentID, std::string name) {
    co_return co_await mkdir(std::move(parentID), std::move(name));
}

Awaitable<void> FilesClient::deleteItem(std::string itemID) {
    // Through this interface a deletion is always requested as non-recursive; the overload with
    // two arguments leaves that choice to its caller.
    co_await deleteItem(std::move(itemID), false);
}

Awaitable<VLItem> FilesClient::renameItem(std::string itemID, std::string name, Bytes base) {
    co_return co_await rename(std::move(itemID), std::move(name), std::move(base));
}

Awaitable<VLItem> FilesClient::moveItem(std::string itemID, std::string parentID, std::string name,
                                        Bytes base) {
    co_return co_await move(std::move(itemID), std::move(parentID), std::move(name), std::move(base));
}

// The capability is checked first because lookup returns nullopt for anything not found and could
// not tell a missing item from a phone that does not support the question.
Awaitable<PhoneLookup> FilesClient::lookupItem(std::string parentID, std::string name) {
    const bool supported = co_await canLookup();
    if (!supported) co_return PhoneLookup::unsupported();
    auto item = co_await lookup(std::move(parentID), std::move(name));
    if (!item) co_return PhoneLookup::missing();
    co_return PhoneLookup::found(std::move(*item));
}

// The base answer is unsupported, not missing, so a caller does not take a name to be free when
// nobody has looked for it.
Awaitable<PhoneLookup> PhoneFiles::lookupItem(std::string, std::string) {
    co_return PhoneLookup::unsupported();
}

} // namespace velmora
