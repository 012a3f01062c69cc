#include "FeatureFiles/StreamUpload.h"

#include "FeatureFiles/FilesClient.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraTransport/BulkFraming.h"

#include <algorithm>
#include <optional>

namespace velmora {

/// One holder at a time, the others waiting in call order; the turn passes on when its holder is
/// done (also when it failed or was cancelled). Whoever `pass` takes from the queue holds the turn
/// from that moment: a waiter cancelled just then hands it on to the next one.
class StreamUpload::Turns {
public:
    Awaitable<void> take() {
        Promise<void> turn;
        {
            std::lock_guard lock(mutex_);
            if (!held_) {
                held_ = true;
                co_return;
            }
            waiting_.push_back(turn);
        }
        std::exception_ptr cancelled;
        try {
            co_await turn.take();
            co_return;
        } catch (const boost::system::system_error& error) {
            if (!isCancellation(error)) throw;
            cancelled = std::current_exception();
        }
        bool given = false;
        {
            std::lock_guard lock(mutex_);
            given = std::erase_if(waiting_, [&](const Promise<void>& p) { return p.sameAs(turn); }) == 0;
        }
        if (given) pass();
        std::rethrow_exception(cancelled);
    }

    void pass() {
        std::optional<Promise<void>> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                held_ = false;
                return;
            }
            next = waiting_.front();
            waiting_.pop_front();
        }
        next->resolve();
    }

private:
    std::mutex mutex_;
    bool held_ = false;
    std::deque<Promise<void>> waiting_;
};

/// Passes the turn on when the operation ends, however it ends.
struct StreamUpload::Held {
    std::shared_ptr<Turns> turns;
    ~Held() { turns->pass(); }
};

StreamUpload::StreamUpload(const Executor& executor, std::shared_ptr<FilesClient> client,
                           std::shared_ptr<BulkChannel> bulk, std::uint64_t transferID, std::string uploadID)
    : Actor(executor), client_(std::move(client)), bulk_(std::move(bulk)), transferID_(transferID),
      uploadID_(std::move(uploadID)), turns_(std::make_shared<Turns>()) {}

Awaitable<void> StreamUpload::write(Bytes bytes) {
    return onActor([this, self = shared_from_this(), bytes = std::move(bytes)]() mutable -> Awaitable<void> {
        co_await turns_->take();
        const Held held{turns_};
        co_await writeInTurn(std::move(bytes));
    });
}

Awaitable<VLItem> StreamUpload::commit() {
    return onActor([this, self = shared_from_this()]() -> Awaitable<VLItem> {
        co_await turns_->take();
        const Held held{turns_};
        co_return co_await commitInTurn();
    });
}

Awaitable<void> StreamUpload::abort() {
    return onActor([this, self = shared_from_this()]() -> Awaitable<void> {
        co_await turns_->take();
        const Held held{turns_};
        co_await abortInTurn();
    });
}

Awaitable<void> StreamUpload::writeInTurn(Bytes bytes) {
    if (finished_) throw FilesError::other("upload finished");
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
        if (failure) throwAsFilesError(failure);
        hasher_.update(piece);
        written_.fetch_add(length);
        position += length;
    }
}

Awaitable<VLItem> StreamUpload::commitInTurn() {
    if (finished_) throw FilesError::other("upload finished");
    finished_ = true;
    auto digest = hasher_.finish();
    std::exception_ptr failure;
    try {
        Bytes empty;
        co_await bulk_->sendChunk(transferID_, written_.load(), std::move(empty), true, digest);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throwAsFilesError(failure);
    co_return co_await client_->finishStreamUpload(uploadID_, std::move(digest), written_.load());
}

Awaitable<void> StreamUpload::abortInTurn() {
    if (finished_) co_return;
    finished_ = true;
    co_await client_->cancel(transferID_);
}

} // namespace velmora
