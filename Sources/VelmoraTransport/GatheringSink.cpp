#include "VelmoraTransport/GatheringSink.h"

#include "VelmoraCore/OffloadedWork.h"
#include "VelmoraCrypto/VLCrypto.h"
#include "VelmoraTransport/BulkIntegrityError.h"

#include <algorithm>

namespace velmora {

GatheringSink::GatheringSink(std::uint64_t maxBytes, std::uint64_t reserveBytes, const Executor& hashing)
    : maxBytes_(maxBytes), reserveBytes_(std::min(reserveBytes, maxBytes)), hashing_(hashing) {}

void GatheringSink::write(std::uint64_t offset, Bytes data) {
    if (finished_ || outcome_.isSettled()) throw BulkIntegrityError::alreadyEnded();
    if (offset != size_) throw BulkIntegrityError::outOfOrder();
    if (data.size() > maxBytes_ || size_ > maxBytes_ - data.size())
        throw BulkIntegrityError::exceeds(maxBytes_);
    if (data.empty()) return;
    const auto length = data.size();
    {
        std::lock_guard lock(mutex_);
        if (!buffer_) {
            if (size_ > 0) throw BulkIntegrityError::alreadyEnded(); // released by a failure just now
            buffer_ = std::make_shared<Bytes>(std::move(data));
        } else {
            auto& gathered = *buffer_;
            const auto needed = gathered.size() + data.size();
            if (needed > gathered.capacity()) {
                // The reserved room at first, then four times as much each time, never beyond the cap.
                // Hashing still reading the old buffer keeps it until it is done.
                const auto grown = std::max<std::uint64_t>(
                    {needed,
                     gathered.capacity() >= reserveBytes_ ? 4 * std::uint64_t{gathered.capacity()} : 0,
                     reserveBytes_});
                auto larger = std::make_shared<Bytes>();
                larger->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, maxBytes_)));
                larger->insert(larger->end(), gathered.begin(), gathered.end());
                buffer_ = std::move(larger);
            }
            buffer_->insert(buffer_->end(), data.begin(), data.end());
        }
    }
    size_ += length;
    hashGathered();
}

void GatheringSink::hashGathered() {
    if (handedToHashing_ == size_) return;
    Buffer buffer;
    {
        std::lock_guard lock(mutex_);
        buffer = buffer_;
    }
    if (!buffer) return; // failed: nothing is left to hash
    // Only bytes below `size_` are read, and the channel never changes them: it appends past them, and
    // a larger buffer replaces this one instead of moving it.
    const ByteView part = ByteView(*buffer).subspan(static_cast<std::size_t>(handedToHashing_),
                                                    static_cast<std::size_t>(size_ - handedToHashing_));
    handedToHashing_ = size_;
    digest_.append(part, std::move(buffer));
    // A hashing thread that has not come to the bytes handed to it a chunk ago is waiting for a core:
    // the channel hashes them here, where they were just copied, rather than let them pile up and
    // wait for that thread at the end.
    while (digest_.queued() >= behindBytes && digest_.hashPiece(false) == SharedSha256::Step::hashed)
        hashingBehind_ = true;
    asio::post(hashing_, [self = shared_from_this(), job = OffloadedWork()] {
        auto step = self->digest_.hashPiece(true, &job);
        while (step == SharedSha256::Step::hashed && !self->outcome_.isSettled())
            step = self->digest_.hashPiece(true);
    });
}

void GatheringSink::finish(ByteView sha256) {
    if (finished_ || outcome_.isSettled()) return;
    finished_ = true;
    hashGathered();
    // When the hashing thread was found behind during the transfer, or only a short tail is left, and
    // that thread is not at work on the bytes, the channel hashes what is left and checks the digest
    // itself: the outcome then needs no wake-up of that thread. Bytes handed over a moment ago are
    // left to it.
    if (hashingBehind_ || digest_.queued() <= shortTailBytes) {
        if (auto digest = digest_.finishHere()) {
            conclude(*digest, sha256);
            return;
        }
    }
    // The check that the hashing drops unrun (its thread went with the channel before it got there)
    // ends the transfer as the channel's end does, so that its receiver does not wait for ever.
    struct Conclusion {
        std::shared_ptr<GatheringSink> sink;
        Bytes sha256;
        OffloadedWork job;
        Conclusion(std::shared_ptr<GatheringSink> s, ByteView digest)
            : sink(std::move(s)), sha256(digest.begin(), digest.end()) {}
        Conclusion(Conclusion&&) noexcept = default;
        Conclusion& operator=(Conclusion&&) = delete;
        ~Conclusion() {
            if (sink) sink->fail(std::make_exception_ptr(BulkIntegrityError::connectionClosed()));
        }
    };
    asio::post(hashing_, [conclusion = Conclusion(shared_from_this(), sha256)]() mutable {
        conclusion.job.starting();
        const auto sink = std::exchange(conclusion.sink, nullptr);
        // Every piece job was posted before this one and has run: nothing is queued any more.
        while (sink->digest_.hashPiece(true) == SharedSha256::Step::hashed) {
        }
        // The channel takes the digest only when it concludes itself, and then posts no check.
        if (auto digest = sink->digest_.digest(true)) sink->conclude(*digest, conclusion.sha256);
    });
}

void GatheringSink::conclude(ByteView digest, ByteView sha256) {
    if (outcome_.isSettled()) return;
    if (!VLCrypto::equal(digest, sha256)) {
        fail(std::make_exception_ptr(BulkIntegrityError::checksumMismatch()));
        return;
    }
    Buffer buffer;
    {
        std::lock_guard lock(mutex_);
        buffer = std::exchange(buffer_, nullptr);
    }
    outcome_.resolve(buffer ? std::move(*buffer) : Bytes());
}

void GatheringSink::fail(std::exception_ptr error) noexcept {
    if (!outcome_.fail(std::move(error))) return;
    // Nobody will take the bytes; hashing still under way holds what it reads until it is done.
    digest_.drop();
    std::lock_guard lock(mutex_);
    buffer_.reset();
}

} // namespace velmora
