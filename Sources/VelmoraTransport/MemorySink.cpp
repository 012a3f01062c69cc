#include "VelmoraTransport/MemorySink.h"

#include "VelmoraCrypto/VLCrypto.h"
#include "VelmoraTransport/BulkIntegrityError.h"

#include <algorithm>

namespace velmora {

void MemorySink::write(std::uint64_t offset, Bytes data) {
    std::lock_guard lock(mutex_);
    if (handedOver_ || offset != buf_.size()) throw BulkIntegrityError("out-of-order chunk");
    if (data.size() > maxBytes_ || buf_.size() > maxBytes_ - data.size())
        throw BulkIntegrityError::exceeds(maxBytes_);
    rehashIfSpent();
    hasher_.update(data);
    events_.push_back({Event::Kind::write, offset, data.size(), {}, nullptr});
    if (buf_.empty()) {
        buf_ = std::move(data); // the first chunk is kept as it came
        return;
    }
    const auto needed = buf_.size() + data.size();
    if (needed > buf_.capacity()) {
        // needed <= maxBytes_ here, so the new capacity stays within the cap.
        const auto grown = std::max<std::uint64_t>(2 * buf_.capacity(), reserveBytes_);
        buf_.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(needed, std::min(grown, maxBytes_))));
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
}

void MemorySink::finish(ByteView sha256) {
    bool matches = false;
    std::uint64_t size = 0;
    {
        std::lock_guard lock(mutex_);
        events_.push_back({Event::Kind::finish, 0, 0, Bytes(sha256.begin(), sha256.end()), nullptr});
        rehashIfSpent();
        matches = VLCrypto::equal(hasher_.finish(), sha256);
        hasherSpent_ = true;
        size = buf_.size();
    }
    if (matches)
        settle({nullptr, size});
    else
        settle({std::make_exception_ptr(BulkIntegrityError("sha-256 mismatch")), 0});
}

void MemorySink::fail(std::exception_ptr error) noexcept {
    {
        std::lock_guard lock(mutex_);
        events_.push_back({Event::Kind::fail, 0, 0, {}, error});
    }
    settle({std::move(error), 0});
}

void MemorySink::settle(Outcome outcome) {
    std::vector<std::pair<Promise<Bytes>, Bytes>> answers;
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        if (outcome_) return;
        outcome_ = std::move(outcome);
        error = outcome_->error;
        auto waiters = std::exchange(waiters_, {});
        // Copies first, so that a reader taking the bytes over comes last.
        std::stable_partition(waiters.begin(), waiters.end(), [](const Waiter& w) { return !w.handOver; });
        for (auto& w : waiters)
            answers.emplace_back(w.answer, error ? Bytes() : result(w.handOver));
    }
    for (auto& [answer, bytes] : answers) {
        if (error)
            answer.fail(error);
        else
            answer.resolve(std::move(bytes));
    }
}

Bytes MemorySink::result(bool handOver) {
    const auto size = static_cast<std::size_t>(outcome_->size);
    if (handOver && !handedOver_ && size == buf_.size()) {
        handedOver_ = true;
        return std::exchange(buf_, {});
    }
    if (handedOver_) return {};
    return Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(size));
}

Awaitable<Bytes> MemorySink::value() {
    return wait(false);
}

Awaitable<Bytes> MemorySink::take() {
    return wait(true);
}

Awaitable<Bytes> MemorySink::wait(bool handOver) {
    Promise<Bytes> answer;
    {
        std::lock_guard lock(mutex_);
        if (outcome_) {
            if (outcome_->error) std::rethrow_exception(outcome_->error);
            co_return result(handOver);
        }
        waiters_.push_back({answer, handOver});
    }
    try {
        co_return co_await answer.take();
    } catch (const boost::system::system_error& error) {
        if (!isCancellation(error)) throw;
    }
    // Cancelled while waiting: the wait is withdrawn.
    {
        std::lock_guard lock(mutex_);
        std::erase_if(waiters_, [&](const Waiter& w) { return w.answer.sameAs(answer); });
    }
    throwCancelled();
}

void MemorySink::replay(TransferSink& target) const {
    std::vector<Event> events;
    {
        std::lock_guard lock(mutex_);
        events = events_;
    }
    for (const auto& event : events) {
        try {
            switch (event.kind) {
            case Event::Kind::write: {
                Bytes chunk;
                {
                    std::lock_guard lock(mutex_);
                    if (event.offset + event.length > buf_.size()) return; // handed over
                    const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(event.offset);
                    chunk.assign(from, from + static_cast<std::ptrdiff_t>(event.length));
                }
                target.write(event.offset, std::move(chunk));
                break;
            }
            case Event::Kind::finish:
                target.finish(event.sha256);
                break;
            case Event::Kind::fail:
                target.fail(event.error);
                break;
            }
        } catch (const BulkIntegrityError&) {
            // A refusal is the target's own to keep: the replay goes on, and what the target does with
            // the events after it (a finish that finds no bytes to match) is how its transfer ends.
        }
    }
}

std::uint64_t MemorySink::size() const {
    std::lock_guard lock(mutex_);
    return buf_.size();
}

bool MemorySink::hasOutcome() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
}

void MemorySink::rehashIfSpent() {
    if (!hasherSpent_) return;
    hasher_ = StreamingSha256();
    hasher_.update(buf_);
    hasherSpent_ = false;
}

} // namespace velmora
