/*
 * Sends a file as consecutive chunks on a bulk channel while hashing it, then commits or cancels
 * it through the files client. The public operations move onto the actor and queue for a turn; the
 * `InTurn` methods do the work and rely on that turn when they touch the hasher and the flags.
 * `written_` is both the count of bytes sent and the offset of the next chunk, so it advances only
 * after a send succeeds.
 */
#include "FeatureFiles/StreamUpload.h"

#include "FeatureFiles/FilesClient.h"
#include "VelmoraTransport/BulkFraming.h"

#include <algorithm>

namespace velmora {

StreamUpload::StreamUpload(const Executor& executor, std::shared_ptr<FilesClient> client,
                           std::shared_ptr<BulkChannel> bulk, std::uint64_t transferID, std::string uploadID)
    : Actor(executor), client_(std::move(client)), bulk_(std::move(bulk)), transferID_(transferID),
      uploadID_(std::move(uploadID)) {}

Awaitable<void> StreamUpload::write(Bytes bytes) {
    // `self` keeps the upload alive until the operation ends, which requires that a shared_ptr
    // already owns it.
    return onActor([this, self = shared_from_this(), bytes = std::move(bytes)]() mutable -> Awaitable<void> {
        const auto turn = co_await turns_.acquire();
        co_await writeInTurn(std::move(bytes));
    });
}

Awaitable<VLItem> StreamUpload::commit() {
    return onActor([this, self = shared_from_this()]() -> Awaitable<VLItem> {
        const auto turn = co_await turns_.acquire();
        co_return co_await commitInTurn();
    });
}

Awaitable<void> StreamUpload::abort() {
    return onActor([this, self = shared_from_this()]() -> Awaitable<void> {
        const auto turn = co_await turns_.acquire();
        co_await abortInTurn();
    });
}

Awaitable<void> StreamUpload::writeInTurn(Bytes bytes) {
    if (finished_) throw FilesError::other("upload finished");
    if (broken_) throw FilesError::other("upload broken");
    // An empty write takes neither this path nor the loop below, and sends nothing.
    if (!bytes.empty() && bytes.size() <= BulkFraming::chunkBytes) {
        // One chunk: the bytes go out as they are, without a copy. They are hashed first, so a send
        // that fails leaves the digest ahead of the bytes sent: the upload cannot go on after it.
        hasher_.update(bytes);
        // Read now, because `bytes` is moved into the send.
        const auto length = bytes.size();
        std::exception_ptr failure;
        try {
            co_await bulk_->sendChunk(transferID_, written_.load(), std::move(bytes), false, {});
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            broken_ = true;
            throwAsFilesError(failure);
        }
        written_.fetch_add(length);
        co_return;
    }
    // Longer writes are cut up: with chunks of 1 MiB, 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    std::size_t position = 0;
    while (position < bytes.size()) {
        const auto length = std::min(bytes.size() - position, BulkFraming::chunkBytes);
        const ByteView piece = ByteView(bytes).subspan(position, length);
        std::exception_ptr failure;
        try {
            co_await bulk_->sendChunk(transferID_, written_.load(), Bytes(piece.begin(), piece.end()), false,
                                      {});
        } catch (...) {
            failure = std::current_exception();
        }
        // Thrown before the piece is hashed or counted, so the digest and the offset still agree
        // and a later write can continue from here.
        if (failure) throwAsFilesError(failure);
        hasher_.update(piece);
        written_.fetch_add(length);
        position += length;
    }
}

Awaitable<VLItem> StreamUpload::commitInTurn() {
    if (finished_) throw FilesError::other("upload finished");
    // Refused before `finished_` is set, so `abort` can still cancel a broken upload.
    if (broken_) throw FilesError::other("upload broken");
    // Set before the first await and kept on failure, so the hasher is finished only once.
    finished_ = true;
    auto digest = hasher_.finish();
    std::exception_ptr failure;
    try {
        Bytes empty;
        // The digest is not moved here because the call below still needs it. The final chunk is
        // empty, so its offset equals the file's size.
        co_await bulk_->sendChunk(transferID_, written_.load(), std::move(empty), true, digest);
        co_return co_await client_->finishStreamUpload(uploadID_, std::move(digest), written_.load());
    } catch (...) {
        failure = std::current_exception();
    }
    // The phone did not take the file: an abort may still tell it to drop the transfer.
    refused_ = !isCancellation(failure);
    throwAsFilesError(failure);
}

Awaitable<void> StreamUpload::abortInTurn() {
    if (finished_ && !refused_) co_return;
    finished_ = true;
    // Cleared before the call, so a second abort returns at the check above.
    refused_ = false;
    co_await client_->cancel(transferID_);
}

} // namespace velmora
