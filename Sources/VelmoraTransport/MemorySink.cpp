#include "VelmoraTransport/MemorySink.h"

#include "VelmoraCrypto/VLCrypto.h"
#include "VelmoraTransport/BulkIntegrityError.h"

#include <algorithm>
#include <limits>

namespace velmora {

void MemorySink::write(std::uint64_t offset, Bytes data) {
    std::lock_guard lock(mutex_);
    // Nothing is recorded once the transfer has its outcome: a peer that goes on sending to a
    // finished or failed transfer cannot make the sink grow.
    if (outcome_) throw BulkIntegrityError::alreadyEnded();
    if (handedOver_ || offset != size_) throw BulkIntegrityError::outOfOrder();
    if (data.size() > maxBytes_ || size_ > maxBytes_ - data.size())
        throw BulkIntegrityError::exceeds(maxBytes_);
    if (data.empty()) return;
    size_ += data.size();
    // Small pieces join, so that every piece kept but the last two holds a good share of the bytes;
    // a large chunk is kept as it came.
    const bool gather = reserveBytes_ > 0;
    const bool join =
        !chunks_.empty() && (gather || (chunks_.back().size() < joinBelow && data.size() < joinBelow));
    if (!join) {
        hasher_.update(data);
        const auto slots = chunks_.capacity();
        held_ += data.capacity();
        chunks_.push_back(std::move(data));
        held_ += (chunks_.capacity() - slots) * sizeof(Bytes);
        return;
    }
    auto& last = chunks_.back();
    const auto needed = last.size() + data.size();
    if (needed > last.capacity()) {
        // At least the room asked for; beyond it four times as much each time (so a large transfer
        // is moved rarely), never beyond the cap.
        const auto before = last.capacity();
        const auto factor = before >= reserveBytes_ && reserveBytes_ > 0 ? 4 : 2;
        const auto grown = std::max<std::uint64_t>({needed, factor * std::uint64_t{before}, reserveBytes_});
        last.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, maxBytes_)));
        held_ += last.capacity() - before;
    }
    // Hashed and copied a piece at a time, so each piece is copied while it is still in the cache.
    constexpr std::size_t piece = 64 * 1024;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const auto part = ByteView(data).subspan(at, std::min(piece, data.size() - at));
        hasher_.update(part);
        last.insert(last.end(), part.begin(), part.end());
    }
}

void MemorySink::finish(ByteView sha256) {
    bool matches = false;
    {
        std::lock_guard lock(mutex_);
        if (outcome_) return;
        ending_ = Ending{true, Bytes(sha256.begin(), sha256.end()), nullptr};
        matches = VLCrypto::equal(hasher_.finish(), sha256);
    }
    if (matches)
        settle({nullptr});
    else
        settle({std::make_exception_ptr(BulkIntegrityError::checksumMismatch())});
}

void MemorySink::fail(std::exception_ptr error) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (outcome_) return;
        ending_ = Ending{false, {}, error};
    }
    settle({std::move(error)});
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
    if (handedOver_) return {};
    if (handOver) {
        handedOver_ = true;
        held_ = 0;
        auto chunks = std::exchange(chunks_, {});
        if (chunks.size() == 1) return std::move(chunks.front());
        Bytes joined;
        joined.reserve(static_cast<std::size_t>(size_));
        for (const auto& chunk : chunks)
            joined.insert(joined.end(), chunk.begin(), chunk.end());
        return joined;
    }
    Bytes copy;
    copy.reserve(static_cast<std::size_t>(size_));
    for (const auto& chunk : chunks_)
        copy.insert(copy.end(), chunk.begin(), chunk.end());
    return copy;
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

void MemorySink::tell(TransferSink& target, std::vector<Bytes> chunks,
                      const std::optional<Ending>& ending) const {
    const auto refusedByTarget = [](auto&& call) {
        try {
            call();
        } catch (const BulkIntegrityError&) {
            // A refusal is the target's own to keep: what the target does with the events after it
            // (a finish that finds no bytes to match) is how its transfer ends.
        }
    };
    std::uint64_t offset = 0;
    for (auto& chunk : chunks) {
        const auto length = chunk.size();
        try {
            target.write(offset, std::move(chunk));
        } catch (const BulkIntegrityError&) {
            // A chunk the target refuses ends the transfer with that reason, as it does when the
            // chunk arrives after the target was named: the finish that would follow could only
            // report the bytes it lacks as a digest mismatch.
            target.fail(std::current_exception());
            return;
        }
        offset += length;
    }
    if (!ending) return;
    if (ending->finished)
        refusedByTarget([&] { target.finish(ending->sha256); });
    else
        target.fail(ending->error);
}

void MemorySink::replay(TransferSink& target) const {
    std::vector<Bytes> chunks;
    std::optional<Ending> ending;
    {
        std::lock_guard lock(mutex_);
        chunks = chunks_;
        ending = ending_;
    }
    tell(target, std::move(chunks), ending);
}

void MemorySink::handOver(TransferSink& target) {
    std::vector<Bytes> chunks;
    std::optional<Ending> ending;
    {
        std::lock_guard lock(mutex_);
        chunks = std::exchange(chunks_, {});
        ending = ending_;
        handedOver_ = true;
        held_ = 0;
    }
    tell(target, std::move(chunks), ending);
}

std::uint64_t MemorySink::size() const {
    std::lock_guard lock(mutex_);
    return handedOver_ ? 0 : size_;
}

bool MemorySink::hasOutcome() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
}

std::uint64_t MemorySink::footprint() const {
    std::lock_guard lock(mutex_);
    return sizeof(MemorySink) + held_ + (ending_ ? ending_->sha256.capacity() : 0);
}

} // namespace velmora
