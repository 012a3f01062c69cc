#pragma once

// The receivers of the file bytes the phone sends on the bulk channel for a read or a download.
// The bulk channel calls `write`, `finish` and `fail` on its own strand, one at a time; the waiting
// caller runs elsewhere, so the outcome is shared under a mutex and settled exactly once.

#include "VelmoraCore/Async.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraProtocol/ReadReceiver.h"
#include "VelmoraTransport/SharedSha256.h"
#include "VelmoraTransport/TransferSink.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora {

/// The bytes of one file read, collected in memory. Chunks must come at consecutive offsets from 0;
/// the phone's announced total may not exceed the length the desktop asked for, and memory grows
/// only with what arrives; at the end the count must equal the total and the SHA-256 the digest of
/// the final chunk. Every refusal is a `BulkIntegrityError` ("out of order", "longer than
/// announced", "checksum or length mismatch", "total exceeds request").
///
/// The SHA-256 is taken on `hashing` (the bulk channel's hashing thread), a chunk at a time as the
/// chunks arrive, so that the channel's strand only checks and copies them; when `hashing` is behind
/// (more than `behindBytes` not taken up), the strand hashes those bytes itself, and at the end, when
/// it was found behind or only `shortTailBytes` are left and it is not at work, the strand hashes the
/// rest and checks there rather than wait for it. The bytes are handed out only once their digest matched.
/// Each chunk is held, beside its copy in the read's bytes, until it is hashed. `hashing` runs one job at a
/// time in order and outlives every `write` and `finish` (the sink posts to it only from those); a check it
/// drops unrun fails the read with "bulk connection closed".
class FilesMemorySink final : public TransferSink, public std::enable_shared_from_this<FilesMemorySink> {
public:
    /// Bytes handed to `hashing` and not taken up from which on the channel hashes them itself.
    static constexpr std::uint64_t behindBytes = 2 * 1024 * 1024;
    /// What is left unhashed at the finish that the channel hashes itself even when the hashing thread
    /// was not found behind (a transfer's short last frame).
    static constexpr std::uint64_t shortTailBytes = 64 * 1024;

    /// A sink for a read of `requested` bytes that the phone answered with `total`. When `total`
    /// exceeds the request, the sink is failed from the start and refuses every chunk.
    FilesMemorySink(std::uint64_t requested, std::uint64_t total, const Executor& hashing);

    void write(std::uint64_t offset, Bytes data) override;
    void finish(ByteView sha256) override;
    void fail(std::exception_ptr error) noexcept override;

    /// Waits for the outcome; the bytes (a copy for each caller) or the transfer's error. The first
    /// outcome wins: a failure after the end changes nothing. Cancelling the caller ends the wait.
    Awaitable<Bytes> done();
    /// Waits until the outcome is known, without taking it.
    Awaitable<void> settle();
    /// For the one owner of a settled sink: the bytes, moved out rather than copied (later calls give
    /// none), or the transfer's error.
    Bytes take();

    /// Refuses every later chunk (the reader gave the transfer up), so that the channel forgets the
    /// sink at the next chunk.
    void abandon() { abandoned_.store(true); }
    /// Chunks taken so far; grows while the transfer makes progress.
    std::uint64_t chunks() const { return chunks_.load(); }
    /// Whether the outcome is known.
    bool settled() const;

private:
    void conclude(std::optional<Bytes> bytes, std::exception_ptr error);
    void check(ByteView sha256, ByteView digest, Bytes bytes);

    std::optional<ReadReceiver> receiver_; // the channel's strand only
    const Executor hashing_;
    SharedSha256 digest_;        // the hashing's or the strand's, whichever is free
    bool finished_ = false;      // the channel's strand only
    bool hashingBehind_ = false; // the strand had to hash in its place; the strand only
    std::atomic<bool> abandoned_{false};
    std::atomic<std::uint64_t> chunks_{0};

    mutable std::mutex mutex_;
    bool done_ = false;
    Bytes bytes_;
    std::exception_ptr error_;
    Promise<void> outcome_; // settled once done_ is set
};

/// The bytes of one download, handed over chunk by chunk to the download, which writes them into
/// the destination file off the channel's strand. Chunks must come at consecutive offsets from 0
/// ("out of order" otherwise); length and digest are checked by the download when the transfer ends.
class FileSink final : public TransferSink {
public:
    /// What the transfer delivered next.
    struct Event {
        enum class Kind { chunk, finish, fail };
        Kind kind = Kind::chunk;
        Bytes data;               // chunk: the bytes; finish: the final digest
        std::exception_ptr error; // fail
    };

    void write(std::uint64_t offset, Bytes data) override;
    void finish(ByteView sha256) override;
    void fail(std::exception_ptr error) noexcept override;

    /// Waits until an event is there to take. Cancelling the caller ends the wait.
    Awaitable<void> ready();
    /// The next event, in arrival order, if one is there. After a finish or a fail there are no
    /// more.
    std::optional<Event> next();

    void abandon() { abandoned_.store(true); }
    std::uint64_t chunks() const { return chunks_.load(); }

private:
    void push(Event event);

    std::atomic<bool> abandoned_{false};
    std::atomic<std::uint64_t> chunks_{0};
    std::uint64_t received_ = 0; // the channel's strand only

    std::mutex mutex_;
    bool ended_ = false;
    std::deque<Event> events_;
    std::optional<Promise<void>> waiter_; // the reader waiting for the next event
};

} // namespace velmora
