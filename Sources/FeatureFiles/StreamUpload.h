#pragma once

#include "FeatureFiles/PhoneFiles.h"
#include "VelmoraCore/Actor.h"
#include "VelmoraCore/AsyncLock.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/BulkChannel.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora {

class FilesClient;

/// A file sent to the phone piece by piece as one bulk transfer, then committed with the SHA-256 of
/// everything written, or aborted.
///
/// An actor whose operations also take turns: a `write` (or `commit`, `abort`) starts only once the
/// one before it has finished, in call order, so two writes issued at once never send their pieces
/// at the same offsets. Once committed or aborted, `write` and `commit` fail with
/// `FilesError::other("upload finished")`; a commit that fails leaves the upload finished, and the
/// one `abort` that may follow it still tells the phone to cancel the transfer (so a refused file
/// does not stay open there); otherwise `abort` after a commit or abort does nothing. Dropping an
/// upload without committing or aborting tells the phone nothing.
class StreamUpload final : public PhoneUpload,
                           public Actor,
                           public std::enable_shared_from_this<StreamUpload> {
public:
    /// The upload of transfer `transferID` on `bulk`, with the phone's `uploadID`; it runs on
    /// `executor` and commits and cancels through `client`.
    StreamUpload(const Executor& executor, std::shared_ptr<FilesClient> client,
                 std::shared_ptr<BulkChannel> bulk, std::uint64_t transferID, std::string uploadID);

    /// Sends the bytes as the next chunks of the transfer, at most 1 MiB each, not final. A failed
    /// send is a `FilesError`; the pieces sent before it stay counted. Bytes that fit one chunk go
    /// out without a copy, hashed before they are sent: when that send fails, every later write and
    /// commit fails with `FilesError::other("upload broken")` (the upload can still be aborted).
    Awaitable<void> write(Bytes bytes) override;
    /// Sends an empty final chunk carrying the digest, then commits; the phone's record of the file.
    Awaitable<VLItem> commit() override;
    /// Tells the phone to cancel the transfer (once). Never fails.
    Awaitable<void> abort() override;

    /// Bytes sent so far. Readable from any thread.
    std::uint64_t size() const { return written_.load(); }
    std::uint64_t transferID() const { return transferID_; }
    const std::string& uploadID() const { return uploadID_; }

private:
    Awaitable<void> writeInTurn(Bytes bytes);
    Awaitable<VLItem> commitInTurn();
    Awaitable<void> abortInTurn();

    const std::shared_ptr<FilesClient> client_;
    const std::shared_ptr<BulkChannel> bulk_;
    const std::uint64_t transferID_;
    const std::string uploadID_;
    // Held by each operation while it runs; the next one waits for it.
    AsyncLock turns_;
    // Touched only while holding the turn.
    StreamingSha256 hasher_;
    std::atomic<std::uint64_t> written_{0};
    bool finished_ = false;
    bool refused_ = false; // the commit failed; not yet aborted
    bool broken_ = false;  // a one-chunk write failed: the digest no longer matches the bytes sent
};

} // namespace velmora
