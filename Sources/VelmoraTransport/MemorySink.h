#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/TransferSink.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora {

/// Collects one bulk transfer in memory: chunks must arrive in order and within `maxBytes`, and the
/// final digest must match the SHA-256 of the bytes received. It remembers what it was told, so that
/// it can tell it again to another sink (`replay`): the bulk channel keeps chunks that arrive before
/// anyone asked for them in one, and hands them over when someone does. The bytes are held once, in
/// one buffer.
///
/// The first outcome (the bytes, or an error) is final; later calls are still checked and
/// remembered. Safe from any thread; waiters are resumed and replays performed outside its lock.
class MemorySink final : public TransferSink {
public:
    /// `reserveBytes` (at most `maxBytes` is used) is room set aside as soon as a transfer turns out to
    /// have more than one chunk, so that a large transfer is not copied again while its buffer
    /// grows. Without it the buffer doubles as needed.
    explicit MemorySink(std::uint64_t maxBytes, std::uint64_t reserveBytes = 0)
        : maxBytes_(maxBytes), reserveBytes_(reserveBytes < maxBytes ? reserveBytes : maxBytes) {}

    /// Refuses a chunk whose offset is not the number of bytes received so far ("out-of-order
    /// chunk") or that would take the transfer beyond `maxBytes` ("transfer exceeds N bytes").
    void write(std::uint64_t offset, Bytes data) override;
    /// Ends the transfer: with its bytes when `sha256` is their digest, else with "sha-256 mismatch".
    /// Never throws: a mismatch ends the sink, not the call.
    void finish(ByteView sha256) override;
    void fail(std::exception_ptr error) noexcept override;

    /// The transfer's bytes once it succeeded; its error once it failed. Any number may wait; each
    /// gets its own copy.
    Awaitable<Bytes> value();
    /// As `value`, for a sink with one reader only: the bytes are handed over instead of copied, and
    /// the sink keeps none of them.
    Awaitable<Bytes> take();

    /// Tells `target` everything this sink was told, in order: every accepted write, every finish and
    /// every fail. What the target refuses (a BulkIntegrityError) is left to the target; any other
    /// error of the target ends the replay and reaches the caller. Must not overlap writes to this
    /// sink (the channel does both on its own executor).
    void replay(TransferSink& target) const;

    /// Bytes accepted so far.
    std::uint64_t size() const;
    /// Whether the outcome is set.
    bool hasOutcome() const;

private:
    // One thing the sink was told: a write (the `length` bytes at `offset`, kept in buf_), a finish
    // (with `sha256`) or a fail (with `error`).
    struct Event {
        enum class Kind { write, finish, fail } kind;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        Bytes sha256;
        std::exception_ptr error;
    };
    // The outcome: `error` set for a failure; otherwise success with the first `size` bytes.
    struct Outcome {
        std::exception_ptr error;
        std::uint64_t size = 0;
    };

    Awaitable<Bytes> wait(bool handOver);
    void settle(Outcome outcome);
    Bytes result(bool handOver); // under mutex_, the outcome being a success
    void rehashIfSpent();        // under mutex_

    mutable std::mutex mutex_;
    const std::uint64_t maxBytes_;
    const std::uint64_t reserveBytes_;
    Bytes buf_;
    bool handedOver_ = false;
    StreamingSha256 hasher_;
    bool hasherSpent_ = false; // a finish took the digest: the hasher must be rebuilt before use
    std::vector<Event> events_;
    std::optional<Outcome> outcome_;
    struct Waiter {
        Promise<Bytes> answer;
        bool handOver;
    };
    std::vector<Waiter> waiters_;
};

} // namespace velmora
