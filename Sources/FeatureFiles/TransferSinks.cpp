#include "FeatureFiles/TransferSinks.h"

#include "VelmoraCore/OffloadedWork.h"
#include "VelmoraCrypto/VLCrypto.h"
#include "VelmoraTransport/BulkIntegrityError.h"

namespace velmora {

namespace {

const char* reasonOf(ReadReceiver::Failure failure) {
    switch (failure) {
    case ReadReceiver::Failure::totalExceedsRequest:
        return "total exceeds request";
    case ReadReceiver::Failure::unexpectedOffset:
        return "out of order";
    case ReadReceiver::Failure::beyondTotal:
        return "longer than announced";
    case ReadReceiver::Failure::shortOfTotal:
    case ReadReceiver::Failure::digestMismatch:
        return "checksum or length mismatch";
    case ReadReceiver::Failure::afterEnd:
        return "chunk after the end";
    }
    return "checksum or length mismatch";
}

const BulkIntegrityError abandonedError("transfer abandoned");

} // namespace

FilesMemorySink::FilesMemorySink(std::uint64_t requested, std::uint64_t total, const Executor& hashing)
    : hashing_(hashing) {
    auto receiver = ReadReceiver::beginHashedByCaller(requested, total);
    if (receiver) {
        receiver_.emplace(std::move(*receiver));
    } else {
        conclude(std::nullopt, std::make_exception_ptr(BulkIntegrityError(reasonOf(receiver.error()))));
    }
}

void FilesMemorySink::write(std::uint64_t offset, Bytes data) {
    if (abandoned_.load()) throw abandonedError;
    if (!receiver_) throw BulkIntegrityError(reasonOf(ReadReceiver::Failure::totalExceedsRequest));
    if (finished_) throw BulkIntegrityError(reasonOf(ReadReceiver::Failure::afterEnd));
    const auto chunk = std::make_shared<const Bytes>(std::move(data));
    if (auto ok = receiver_->write(offset, *chunk); !ok) throw BulkIntegrityError(reasonOf(ok.error()));
    chunks_.fetch_add(1);
    if (chunk->empty()) return;
    digest_.append(*chunk, chunk);
    // A hashing thread that has not come to what it was handed is waiting for a core: the strand
    // hashes those bytes here instead of letting them pile up.
    while (digest_.queued() >= behindBytes && digest_.hashPiece(false) == SharedSha256::Step::hashed)
        hashingBehind_ = true;
    asio::post(hashing_, [self = shared_from_this(), job = OffloadedWork()] {
        auto step = self->digest_.hashPiece(true, &job);
        while (step == SharedSha256::Step::hashed && !self->settled())
            step = self->digest_.hashPiece(true);
    });
}

void FilesMemorySink::finish(ByteView sha256) {
    if (!receiver_ || finished_) return; // failed from the start, or ended already
    finished_ = true;
    auto bytes = receiver_->finishUnhashed();
    if (!bytes) {
        conclude(std::nullopt, std::make_exception_ptr(BulkIntegrityError(reasonOf(bytes.error()))));
        return;
    }
    // When the hashing thread was found behind during the read, or only a short tail is left, and that
    // thread is not at work, the strand hashes what is left and checks here: the read's outcome then
    // waits for no other thread. Bytes handed over a moment ago are left to it.
    if (hashingBehind_ || digest_.queued() <= shortTailBytes) {
        if (auto digest = digest_.finishHere()) {
            check(sha256, *digest, std::move(*bytes));
            return;
        }
    }
    // A check that the hashing drops unrun (the channel and its thread went first) ends the read as
    // the channel's end does, so that its reader does not wait for ever.
    struct Check {
        std::shared_ptr<FilesMemorySink> sink;
        Bytes sha256;
        Bytes bytes;
        OffloadedWork job;
        Check(std::shared_ptr<FilesMemorySink> s, ByteView digest, Bytes b)
            : sink(std::move(s)), sha256(digest.begin(), digest.end()), bytes(std::move(b)) {}
        Check(Check&&) noexcept = default;
        Check& operator=(Check&&) = delete;
        ~Check() {
            if (sink) sink->fail(std::make_exception_ptr(BulkIntegrityError::connectionClosed()));
        }
    };
    asio::post(hashing_, [check = Check(shared_from_this(), sha256, std::move(*bytes))]() mutable {
        check.job.starting();
        const auto sink = std::exchange(check.sink, nullptr);
        // The piece jobs were posted before this one and have run: nothing is left queued.
        while (sink->digest_.hashPiece(true) == SharedSha256::Step::hashed) {
        }
        // The strand takes the digest only when it checks itself, and then posts no check.
        if (auto digest = sink->digest_.digest(true))
            sink->check(check.sha256, *digest, std::move(check.bytes));
    });
}

void FilesMemorySink::check(ByteView sha256, ByteView digest, Bytes bytes) {
    if (!VLCrypto::equal(digest, sha256)) {
        conclude(std::nullopt, std::make_exception_ptr(
                                   BulkIntegrityError(reasonOf(ReadReceiver::Failure::digestMismatch))));
        return;
    }
    conclude(std::move(bytes), nullptr);
}

void FilesMemorySink::fail(std::exception_ptr error) noexcept {
    conclude(std::nullopt, std::move(error));
    digest_.drop(); // nobody will take the bytes: nothing more of them is hashed
}

bool FilesMemorySink::settled() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void FilesMemorySink::conclude(std::optional<Bytes> bytes, std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (done_) return; // the first outcome wins
        done_ = true;
        if (bytes) bytes_ = std::move(*bytes);
        error_ = std::move(error);
    }
    outcome_.resolve();
}

Awaitable<void> FilesMemorySink::settle() {
    co_await outcome_.value();
}

Awaitable<Bytes> FilesMemorySink::done() {
    co_await settle();
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    co_return bytes_;
}

Bytes FilesMemorySink::take() {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    return std::move(bytes_);
}

void FileSink::write(std::uint64_t offset, Bytes data) {
    if (abandoned_.load()) throw abandonedError;
    if (offset != received_) throw BulkIntegrityError("out of order");
    received_ += data.size();
    chunks_.fetch_add(1);
    push({Event::Kind::chunk, std::move(data), nullptr});
}

void FileSink::finish(ByteView sha256) {
    push({Event::Kind::finish, Bytes(sha256.begin(), sha256.end()), nullptr});
}

void FileSink::fail(std::exception_ptr error) noexcept {
    push({Event::Kind::fail, {}, std::move(error)});
}

void FileSink::push(Event event) {
    std::optional<Promise<void>> waiter;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return; // nothing follows a finish or a fail
        ended_ = event.kind != Event::Kind::chunk;
        events_.push_back(std::move(event));
        waiter = std::exchange(waiter_, std::nullopt);
    }
    if (waiter) waiter->resolve();
}

std::optional<FileSink::Event> FileSink::next() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
}

Awaitable<void> FileSink::ready() {
    Promise<void> arrival;
    {
        std::lock_guard lock(mutex_);
        if (!events_.empty()) co_return;
        waiter_ = arrival;
    }
    std::exception_ptr cancelled;
    try {
        co_await arrival.take();
        co_return;
    } catch (const boost::system::system_error& error) {
        if (!isCancellation(error)) throw;
        cancelled = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        if (waiter_ && waiter_->sameAs(arrival)) waiter_.reset();
    }
    std::rethrow_exception(cancelled);
}

} // namespace velmora
