#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/TransferSink.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora {

/// Collects one bulk transfer in memory: chunks must arrive in order and within `maxBytes`, and the
/// final digest must match the SHA-256 of the bytes received. It remembers what it was told until its
/// outcome, so that it can tell it again to another sink (`replay`, `handOver`): the bulk channel
/// keeps chunks that arrive before anyone asked for them in one, and hands them over when someone
/// does.
///
/// Received chunks are kept as they came; a chunk that follows one smaller than `joinBelow` is
/// appended to it instead, so the bookkeeping stays small beside the bytes whatever the chunk sizes.
/// An empty chunk leaves nothing behind. With `reserveBytes` the bytes are gathered in one buffer
/// from the second chunk on, room for `reserveBytes` set aside at once.
///
/// The first outcome (the bytes, or an error) is final. After it the sink records nothing more:
/// later writes are refused, later finishes and failures change nothing. Safe from any thread;
/// waiters are resumed and replays performed outside its lock.
class MemorySink final : public TransferSink {
public:
    /// Chunks smaller than this are joined with the next.
    static constexpr std::size_t joinBelow = 64 * 1024;

    explicit MemorySink(std::uint64_t maxBytes, std::uint64_t reserveBytes = 0)
        : maxBytes_(maxBytes), reserveBytes_(reserveBytes < maxBytes ? reserveBytes : maxBytes) {}

    /// Refuses a chunk whose offset is not the number of bytes received so far ("out-of-order
    /// chunk"), that would take the transfer beyond `maxBytes` ("transfer exceeds N bytes"), or that
    /// comes after the outcome ("transfer already ended").
    void write(std::uint64_t offset, Bytes data) override;
    /// Ends the transfer: with its bytes when `sha256` is their digest, else with "sha-256 mismatch".
    /// Never throws: a mismatch ends the sink, not the call.
    void finish(ByteView sha256) override;
    void fail(std::exception_ptr error) noexcept override;

    /// The transfer's bytes once it succeeded; its error once it failed. Any number may wait; each
    /// gets its own copy.
    Awaitable<Bytes> value();
    /// As `value`, for a sink with one reader only: the bytes are handed over instead of copied (a
    /// transfer of several chunks is joined once), and the sink keeps none of them.
    Awaitable<Bytes> take();

    /// Tells `target` everything this sink was told up to its outcome, in order: the accepted bytes
    /// (in pieces that may join several writes) and the finish or failure. What the target refuses
    /// (a BulkIntegrityError) is left to the target; any other error of the target ends the replay and
    /// reaches the caller. Must not overlap writes to this sink (the channel does both on its own
    /// executor).
    void replay(TransferSink& target) const;
    /// As `replay`, moving the bytes to `target` instead of copying them; the sink keeps none.
    void handOver(TransferSink& target);

    /// Bytes accepted so far.
    std::uint64_t size() const;
    /// Whether the outcome is set.
    bool hasOutcome() const;
    /// The memory the sink holds: its buffers as allocated and its own bookkeeping.
    std::uint64_t footprint() const;

private:
    // How the sink ended: a finish (with `sha256`) or a failure (with `error`).
    struct Ending {
        bool finished = false;
        Bytes sha256;
        std::exception_ptr error;
    };
    // The outcome: `error` set for a failure; otherwise success with all the bytes received.
    struct Outcome {
        std::exception_ptr error;
    };

    Awaitable<Bytes> wait(bool handOver);
    void settle(Outcome outcome);
    Bytes result(bool handOver); // under mutex_, the outcome being a success
    void tell(TransferSink& target, std::vector<Bytes> chunks, const std::optional<Ending>& ending) const;

    mutable std::mutex mutex_;
    const std::uint64_t maxBytes_;
    const std::uint64_t reserveBytes_;
    std::vector<Bytes> chunks_; // in order, without gaps, from offset 0
    std::uint64_t size_ = 0;
    std::uint64_t held_ = 0; // the chunks' capacity and their slots
    bool handedOver_ = false;
    StreamingSha256 hasher_;
    std::optional<Ending> ending_;
    std::optional<Outcome> outcome_;
    struct Waiter {
        Promise<Bytes> answer;
        bool handOver;
    };
    std::vector<Waiter> waiters_;
};

} // namespace velmora
