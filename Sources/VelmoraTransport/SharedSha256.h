#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/OffloadedWork.h"
#include "VelmoraProtocol/StreamingSha256.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora {

/// The SHA-256 of bytes that one producer hands over in order, taken by whichever of two sides is
/// free: a helper thread that the producer hands each part to, or the producer itself when the
/// helper is behind (not yet given a core on a busy machine). Each waiting for the other would put
/// a thread's wake-up in the transfer's path every time; this way the bytes are hashed where they
/// already are when the helper has not come.
///
/// The bytes are hashed in the order they were appended, one piece (at most `pieceBytes`) at a
/// time, by one side at a time. Thread-safe: `append` and `drop` are the producer's; `hashPiece`
/// and `digest` may come from either side.
class SharedSha256 {
public:
    /// The most bytes one `hashPiece` hashes: what the other side may have to wait for.
    static constexpr std::size_t pieceBytes = 256 * 1024;

    /// Queues `part` behind the parts before it; `owner` keeps its bytes until they are hashed or
    /// dropped.
    void append(ByteView part, std::shared_ptr<const void> owner);
    /// Lets go of every queued part unhashed (the transfer failed).
    void drop();
    /// Bytes appended and not yet taken for hashing.
    std::uint64_t queued() const;

    enum class Step {
        hashed,        // one piece was hashed
        nothingQueued, // every byte appended is hashed
        otherSide,     // the other side is hashing a piece (only without `wait`)
    };
    /// Hashes the next piece. With `wait`, waits for a piece the other side is hashing; without,
    /// gives way to it at once. `job`, when given, is told it is starting once the piece is taken.
    Step hashPiece(bool wait, const OffloadedWork* job = nullptr);

    /// The digest of every byte appended, once all of them are hashed, for the first caller that
    /// finds them so (later ones get none): none while bytes are queued, or, without `wait`, while
    /// the other side is hashing.
    std::optional<Bytes> digest(bool wait);
    /// Hashes what is queued on the caller's thread, giving way to the other side if it is at work,
    /// and returns the digest when the caller got to it (`digest(false)`); none when the other side
    /// still holds a piece or took the digest first.
    std::optional<Bytes> finishHere();

private:
    struct Part {
        ByteView bytes;
        std::shared_ptr<const void> owner;
    };

    mutable std::mutex queueMutex_; // guards the queue
    std::deque<Part> parts_;
    std::uint64_t queued_ = 0;

    std::mutex hashMutex_; // held by the side hashing a piece
    StreamingSha256 hasher_;
    bool finished_ = false;
};

} // namespace velmora
