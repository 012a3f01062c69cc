#include "VelmoraTransport/MemorySink.h"

#include "VelmoraCrypto/VLCrypto.h"
#include "VelmoraTransport/BulkIntegrityError.h"

#include <algorithm>

namespace velmora {

void MemorySink::write(std::uint64_t offset, Bytes data) {
    std::lock_guard lock(mutex_);
    if (offset != size_) throw BulkIntegrityError("out-of-order chunk");
    if (data.size() > maxBytes_ || size_ > maxBytes_ - data.size())
        throw BulkIntegrityError::exceeds(maxBytes_);
    rehashIfSpent();
    hasher_.update(data);
    size_ += data.size();
    events_.push_back({Event::Kind::write, offset, chunks_.size(), {}, nullptr});
    chunks_.push_back(std::move(data));
}

void MemorySink::finish(ByteView sha256) {
    bool matches = false;
    {
        std::lock_guard lock(mutex_);
        events_.push_back({Event::Kind::finish, 0, 0, Bytes(sha256.begin(), sha256.end()), nullptr});
        rehashIfSpent();
        matches = VLCrypto::equal(hasher_.finish(), sha256);
        hasherSpent_ = true;
    }
    if (matches)
        settle(Success{});
    else
        settle(std::make_exception_ptr(BulkIntegrityError("sha-256 mismatch")));
}

void MemorySink::fail(std::exception_ptr error) noexcept {
    {
        std::lock_guard lock(mutex_);
        events_.push_back({Event::Kind::fail, 0, 0, {}, error});
    }
    settle(std::move(error));
}

void MemorySink::settle(Outcome outcome) {
    std::vector<Resumer<Bytes>> waiters;
    Bytes bytes;
    {
        std::lock_guard lock(mutex_);
        if (outcome_) return;
        if (auto* success = std::get_if<Success>(&outcome)) success->chunks = chunks_.size();
        outcome_ = std::move(outcome);
        waiters.swap(waiters_);
        if (!waiters.empty() && std::holds_alternative<Success>(*outcome_))
            bytes = assemble(std::get<Success>(*outcome_).chunks);
    }
    for (std::size_t i = 0; i < waiters.size(); ++i) {
        if (const auto* error = std::get_if<std::exception_ptr>(&*outcome_)) {
            waiters[i].fail(*error);
        } else if (i + 1 == waiters.size()) {
            waiters[i].resume(std::move(bytes));
        } else {
            waiters[i].resume(bytes);
        }
    }
}

Awaitable<Bytes> MemorySink::value() {
    auto setup = [this](const Resumer<Bytes>& resumer) {
        std::optional<Outcome> outcome;
        Bytes bytes;
        {
            std::lock_guard lock(mutex_);
            if (!outcome_) {
                waiters_.push_back(resumer);
                return;
            }
            outcome = outcome_;
            if (const auto* success = std::get_if<Success>(&*outcome)) bytes = assemble(success->chunks);
        }
        if (const auto* error = std::get_if<std::exception_ptr>(&*outcome))
            resumer.fail(*error);
        else
            resumer.resume(std::move(bytes));
    };
    auto onCancel = [this](const Resumer<Bytes>& resumer) {
        {
            std::lock_guard lock(mutex_);
            std::erase_if(waiters_, [&](const Resumer<Bytes>& r) { return r.sameAs(resumer); });
        }
        resumer.cancel();
    };
    co_return co_await suspend<Bytes>(std::move(setup), std::move(onCancel));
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
                    chunk = chunks_[event.chunk];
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
        } catch (...) {
            // The target remembers its own refusals.
        }
    }
}

std::uint64_t MemorySink::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

bool MemorySink::hasOutcome() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
}

Bytes MemorySink::assemble(std::size_t chunks) const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < chunks; ++i)
        total += chunks_[i].size();
    Bytes out;
    out.reserve(total);
    for (std::size_t i = 0; i < chunks; ++i)
        out.insert(out.end(), chunks_[i].begin(), chunks_[i].end());
    return out;
}

void MemorySink::rehashIfSpent() {
    if (!hasherSpent_) return;
    hasher_ = StreamingSha256();
    for (const auto& chunk : chunks_)
        hasher_.update(chunk);
    hasherSpent_ = false;
}

} // namespace velmora
