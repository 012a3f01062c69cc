/*
 * Cuts appended parts into pieces and feeds them to one running hash on whichever thread calls.
 * One lock guards the queue, another is held while a piece is hashed, so appending never waits for
 * hashing. Code needing both takes the hashing lock first.
 */
#include "VelmoraTransport/SharedSha256.h"

#include <algorithm>

namespace velmora {

void SharedSha256::append(ByteView part, std::shared_ptr<const void> owner) {
    if (part.empty()) return;
    std::lock_guard lock(queueMutex_);
    queued_ += part.size();
    parts_.push_back({part, std::move(owner)});
}

void SharedSha256::drop() {
    // Outlives the lock below, so the owners are released without holding up the queue.
    std::deque<Part> dropped;
    {
        std::lock_guard lock(queueMutex_);
        dropped.swap(parts_);
        queued_ = 0;
    }
}

std::uint64_t SharedSha256::queued() const {
    std::lock_guard lock(queueMutex_);
    return queued_;
}

SharedSha256::Step SharedSha256::hashPiece(bool wait, const OffloadedWork* job) {
    // Held from taking a piece until it is hashed, which keeps pieces in append order.
    std::unique_lock hashing(hashMutex_, std::defer_lock);
    if (wait) {
        hashing.lock();
    } else if (!hashing.try_lock()) {
        return Step::otherSide;
    }
    Part piece;
    {
        std::lock_guard lock(queueMutex_);
        if (!parts_.empty()) {
            auto& front = parts_.front();
            // A 600 KiB part yields 256, 256 and 88 KiB, each sharing the owner.
            const auto length = std::min(front.bytes.size(), pieceBytes);
            piece = {front.bytes.first(length), front.owner};
            front.bytes = front.bytes.subspan(length);
            if (front.bytes.empty()) parts_.pop_front();
            queued_ -= length;
        }
    }
    if (job) job->starting();
    if (piece.bytes.empty()) return Step::nothingQueued;
    hasher_.update(piece.bytes);
    return Step::hashed;
}

std::optional<Bytes> SharedSha256::digest(bool wait) {
    std::unique_lock hashing(hashMutex_, std::defer_lock);
    if (wait) {
        hashing.lock();
    } else if (!hashing.try_lock()) {
        return std::nullopt;
    }
    // With the hashing lock held no piece is in flight, so an empty queue means everything is
    // hashed.
    if (finished_ || queued() > 0) return std::nullopt;
    finished_ = true;
    return hasher_.finish();
}

std::optional<Bytes> SharedSha256::finishHere() {
    auto step = hashPiece(false);
    while (step == Step::hashed)
        step = hashPiece(false);
    if (step != Step::nothingQueued) return std::nullopt;
    return digest(false);
}

} // namespace velmora
