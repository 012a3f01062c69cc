#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraTransport/SharedSha256.h"
#include "VelmoraTransport/TransferSink.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

namespace velmora {

/// Gathers one whole bulk transfer into one buffer for its one reader (`take`), with the SHA-256 check
/// taken off the channel's strand: the strand only checks order and size and copies each chunk in,
/// while `hashing` digests what was gathered so far, so the copy (and faulting in the buffer) runs
/// beside the hashing instead of after it. Chunks must arrive in order and within `maxBytes`; the final
/// digest must match. The outcome is known once the hashing has caught up with the finish.
///
/// When `hashing` is behind (more than `behindBytes` handed to it and not taken up, as when its thread
/// waits for a core), the channel hashes those bytes itself as it gathers them; and at the finish, when
/// it was found behind or only `shortTailBytes` are left, and it is not at work on the bytes, the
/// channel hashes what is left and checks the digest there, so that the outcome waits for no other
/// thread.
///
/// Memory: the first chunk is kept as it came (a one-chunk transfer is handed out as it arrived); from
/// the second on the bytes go into one buffer with room for `reserveBytes` (never beyond `maxBytes`),
/// grown fourfold when a transfer goes beyond it. Hashing reads the buffer where it lies; a buffer
/// replaced by a larger one is held only until the hashing of its bytes is done. A failure releases the
/// bytes at once.
///
/// `hashing` must run its jobs one at a time in the order they were posted (a strand, or a pool of one
/// thread), and outlive every `write` and `finish`: the sink holds it but posts to it only from those.
/// Each job counts as OffloadedWork until it has run or was dropped. A digest check that `hashing`
/// drops unrun (its thread stopped first) fails the sink with "bulk connection closed".
///
/// `write`, `finish` and `fail` come from the channel, one at a time; `fail` may come from anywhere.
class GatheringSink final : public TransferSink, public std::enable_shared_from_this<GatheringSink> {
public:
    GatheringSink(std::uint64_t maxBytes, std::uint64_t reserveBytes, const Executor& hashing);

    /// Refuses a chunk after the finish or the outcome ("transfer already ended"), out of order
    /// ("out-of-order chunk") or beyond `maxBytes` ("transfer exceeds N bytes").
    void write(std::uint64_t offset, Bytes data) override;
    /// Ends the transfer once the bytes before it are hashed: with the bytes when `sha256` is their
    /// digest, else with "sha-256 mismatch".
    void finish(ByteView sha256) override;
    void fail(std::exception_ptr error) noexcept override;

    /// Bytes handed to hashing and not taken up from which on the channel hashes them itself.
    static constexpr std::uint64_t behindBytes = 2 * 1024 * 1024;
    /// What is left unhashed at the finish that the channel hashes itself even when the hashing thread
    /// was not found behind (a transfer's short last frame).
    static constexpr std::uint64_t shortTailBytes = 64 * 1024;

    /// The transfer's bytes, moved out, or its error. For one reader.
    Awaitable<Bytes> take() { return outcome_.take(); }

private:
    using Buffer = std::shared_ptr<Bytes>;

    void hashGathered(); // on the channel: hands what was gathered since the last call to hashing
    void conclude(ByteView digest, ByteView sha256);

    const std::uint64_t maxBytes_;
    const std::uint64_t reserveBytes_;
    const Executor hashing_; // one digest step at a time, in order
    Promise<Bytes> outcome_;

    // The channel's side.
    std::uint64_t size_ = 0;
    std::uint64_t handedToHashing_ = 0;
    bool finished_ = false;
    bool hashingBehind_ = false; // the channel had to hash in its place

    // Hashing's or the channel's, whichever is free.
    SharedSha256 digest_;

    std::mutex mutex_; // guards buffer_ between the two sides and a failure from anywhere
    Buffer buffer_;
};

} // namespace velmora
