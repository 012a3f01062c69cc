#include "FeatureFiles/TransferSinks.h"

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

FilesMemorySink::FilesMemorySink(std::uint64_t requested, std::uint64_t total) {
    auto receiver = ReadReceiver::begin(requested, total);
    if (receiver) {
        receiver_.emplace(std::move(*receiver));
    } else {
        conclude(std::nullopt, std::make_exception_ptr(BulkIntegrityError(reasonOf(receiver.error()))));
    }
}

void FilesMemorySink::write(std::uint64_t offset, Bytes data) {
    if (abandoned_.load()) throw abandonedError;
    if (!receiver_) throw BulkIntegrityError(reasonOf(ReadReceiver::Failure::totalExceedsRequest));
    if (auto ok = receiver_->write(offset, data); !ok) throw BulkIntegrityError(reasonOf(ok.error()));
    chunks_.fetch_add(1);
}

void FilesMemorySink::finish(ByteView sha256) {
    if (!receiver_) return; // already failed from the start
    auto bytes = receiver_->finish(sha256);
    if (bytes) {
        conclude(std::move(*bytes), nullptr);
    } else {
        conclude(std::nullopt, std::make_exception_ptr(BulkIntegrityError(reasonOf(bytes.error()))));
    }
}

void FilesMemorySink::fail(std::exception_ptr error) noexcept {
    conclude(std::nullopt, std::move(error));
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
