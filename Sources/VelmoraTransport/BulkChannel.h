#pragma once

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/Failure.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Task.h"
#include "VelmoraTransport/BulkFraming.h"
#include "VelmoraTransport/BulkIntegrityError.h"
#include "VelmoraTransport/ByteStream.h"
#include "VelmoraTransport/EarlyBudget.h"
#include "VelmoraTransport/MemorySink.h"
#include "VelmoraTransport/SerialWriter.h"
#include "VelmoraTransport/TransferSink.h"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace velmora {

/// Large payloads beside the control stream: any number of transfers at once over one byte stream,
/// each named by a transfer id both sides agreed on, sent as frames of at most 1 MiB at ascending
/// offsets; the last one carries the SHA-256 of the transfer, which the receiving sink checks.
///
/// An actor. One reading task delivers incoming chunks to the sink registered for their transfer
/// (`expect`, `receive`); chunks that arrive before anyone registered are held in an early buffer and
/// handed over on registration. What the phone can make the channel hold for nobody is bounded:
/// - an early buffer holds at most `bufferCap` bytes of its transfer, and nothing more once its
///   transfer has ended (finished, or failed);
/// - all early buffers together hold at most `earlyTotalCap` bytes of memory, their bookkeeping
///   included, and there are at most `maxEarlyTransfers` of them. Room is made by dropping the oldest
///   early transfers that have ended and that nobody claimed; when that is not enough, the transfer
///   that needs more fails ("early transfers exceed N bytes"), and a new transfer that does not fit
///   is refused and its chunks dropped ("too many early transfers", or "early transfers exceed N
///   bytes"). A claim (`expect`, `receive`) for a recently dropped or refused transfer fails at once
///   with that reason ("early transfer dropped unclaimed" for a dropped one).
/// Early chunks are heap buffers of up to 1 MiB that the allocator keeps once they are freed, at the
/// peak a flood gave them. With Hashing::ownThread, once early buffers of `trimAfterBytes` have been
/// let go of (claimed, refused or dropped), or `trimDrainedBytes` when that leaves none, the channel
/// hands the allocator's free pages back to the system on its hashing thread, so that a flood for
/// nobody does not leave the process at its peak.
/// The channel has no time-outs and never retries; it ends when its stream ends, a
/// read fails or the incoming bytes break the frame format, and every registered sink then fails
/// with "bulk connection closed"; a read that failed or a broken frame is logged once
/// ("bulk.read_failed", "bulk.bad_frame"). The reading task keeps the channel alive until then;
/// `close` ends it.
class BulkChannel : public Actor, public std::enable_shared_from_this<BulkChannel> {
public:
    /// Where the channel takes the SHA-256 of large transfers.
    enum class Hashing {
        /// On the channel's executor, between its other work: everything the channel does stays on
        /// that executor.
        inExecutor,
        /// On a thread the channel starts for it at its first `receive` or large `send`: a `send` of
        /// more than `digestAheadBytes` digests its data there while the frames go out, and a
        /// `receive` has its bytes hashed there while they are gathered. When that thread falls
        /// behind (waits for a core), the send and the receive hash on the channel's executor what
        /// it has not come to (`hashingBehindBytes`, `GatheringSink`), and neither waits for it at
        /// the end while it is not at work. Each job on that thread
        /// counts as OffloadedWork, which tests that drive the executor by hand wait for. What the
        /// session's channels use.
        ownThread,
    };

    /// A channel over `stream`; it starts reading at once. With no `earlyTotalCap`, early buffers
    /// may hold four times `bufferCap` in all. With a `shared` budget, what the early buffers hold is
    /// also counted there, and no early bytes are taken while the budget is spent (as over
    /// `earlyTotalCap`).
    static std::shared_ptr<BulkChannel> make(const Executor& executor, std::shared_ptr<ByteStream> stream,
                                             std::uint64_t bufferCap, std::uint64_t earlyTotalCap,
                                             RedactingLogger log, Hashing hashing = Hashing::inExecutor,
                                             std::shared_ptr<EarlyBudget> shared = nullptr);

    /// Registers `sink` for a transfer (replacing an earlier one, which fails with
    /// BulkIntegrityError claimedAgain: nothing more would reach it). What arrived for the transfer
    /// before is handed to it first, in order; when that already ended the transfer, the sink is not
    /// kept. On a channel that has ended, a sink whose transfer is not complete fails at once with
    /// "bulk connection closed".
    Awaitable<void> expect(std::uint64_t transferID, std::shared_ptr<TransferSink> sink);

    /// The bytes of a whole transfer of at most `maxBytes`. `announcedBytes` is the size the peer
    /// said the transfer has, when the caller knows it (0 when not): room for that much, never more
    /// than `maxBytes`, is set aside once the transfer's second chunk arrives. Fails with the sink's
    /// BulkIntegrityError (checksumMismatch, outOfOrder, exceedsLimit), or with connectionClosed when the
    /// channel ends first. A receive cancelled before the transfer ended abandons it: the bytes gathered so
    /// far are released and the rest of the transfer is dropped as it arrives (a later claim fails at once
    /// with `abandoned`).
    Awaitable<Bytes> receive(std::uint64_t transferID, std::uint64_t maxBytes,
                             std::uint64_t announcedBytes = 0);

    /// Sends `data` as a transfer from byte `startOffset` on (0 for a whole transfer); the final
    /// frame's digest covers all of `data`. An offset below 0 or beyond the data fails before any
    /// frame is sent (BulkIntegrityError "start offset outside the data").
    Awaitable<void> send(std::uint64_t transferID, Bytes data, std::int64_t startOffset = 0);
    /// As above, for a buffer the caller shares with others: the frames are slices of it, never a copy
    /// (null sends an empty transfer).
    Awaitable<void> send(std::uint64_t transferID, std::shared_ptr<const Bytes> data,
                         std::int64_t startOffset = 0);

    /// Sends one frame that the caller cut (at most 1 MiB; a larger one fails with "chunk too large"
    /// and nothing is sent). `sha256` goes out only when `final` is set.
    Awaitable<void> sendChunk(std::uint64_t transferID, std::uint64_t offset, Bytes data, bool final,
                              Bytes sha256);

    /// Sends a local file from byte `from` to the end it had when the call began; the final digest
    /// covers the bytes sent. `progress` hears the file offset reached after each frame. Fails with
    /// std::system_error when the file cannot be opened, sized or read, with BulkIntegrityError
    /// "start offset outside the file" (before any frame) when `from` is beyond its end, and with
    /// BulkIntegrityError "file shrank during upload" when it ends early: no final frame is then
    /// sent.
    Awaitable<void> sendFile(std::uint64_t transferID, std::filesystem::path file, std::uint64_t from,
                             std::function<void(std::uint64_t)> progress = {});

    /// Where a sink registered with `expect` may take the digest of what it receives off the channel's
    /// strand, one job at a time in order: the channel's hashing thread with Hashing::ownThread
    /// (started now if need be), else a strand of the channel's executor. It lives as long as the
    /// channel: a sink posts to it only from the channel's calls to it; jobs still queued when the
    /// channel goes are dropped unrun.
    Executor hashingExecutor();

    /// Ends the channel: stops reading and closes the stream. Safe from any thread.
    void close();

    /// False once the channel has ended (closed, or its stream ended, failed or broke the frame
    /// format): nothing more can be sent or received on it. Readable from any thread.
    bool isOpen() const { return open_.load(); }

    /// Bytes of transfers held in early buffers (for tests and diagnostics).
    Awaitable<std::uint64_t> earlyBytes();
    /// The memory the early buffers hold, as counted against `earlyTotalCap` (for tests and
    /// diagnostics).
    Awaitable<std::uint64_t> earlyFootprint();

    /// The most transfers held in early buffers at once.
    static constexpr std::size_t maxEarlyTransfers = 64;
    /// With Hashing::ownThread, a `send` of more than this many bytes takes its digest on the hashing
    /// thread while the frames go out, and ends with a final frame of at most `finalFrameBytes`.
    static constexpr std::size_t digestAheadBytes = 2 * BulkFraming::chunkBytes;
    static constexpr std::size_t finalFrameBytes = 64 * 1024;
    /// A send whose hashing thread lags its frames by more than this hashes a piece itself between
    /// frames while that thread is not at work, and at the end hashes what is left rather than wait
    /// for the thread to be given a core.
    static constexpr std::size_t hashingBehindBytes = 2 * BulkFraming::chunkBytes;

    /// Early bytes let go of after which the free pages are given back: half the early buffers one
    /// phone may hold, so a trim (a few milliseconds for that much) follows a burst, not each claim;
    /// and, when no early buffer is left, the least worth a trim (what a small image leaves behind
    /// stays for the next one).
    static constexpr std::uint64_t trimAfterBytes = 64 * BulkFraming::chunkBytes;
    static constexpr std::uint64_t trimDrainedBytes = 8 * BulkFraming::chunkBytes;

    BulkChannel(const Executor& executor, std::shared_ptr<ByteStream> stream, std::uint64_t bufferCap,
                std::uint64_t earlyTotalCap, RedactingLogger log, Hashing hashing);
    /// Waits for the hashing thread's current step (at most a chunk's digest) and drops what is queued
    /// behind it.
    ~BulkChannel();
    BulkChannel(const BulkChannel&) = delete;
    BulkChannel& operator=(const BulkChannel&) = delete;

private:
    // A transfer held before anyone claimed it.
    struct EarlyTransfer {
        std::shared_ptr<MemorySink> sink;
        std::uint64_t charged = 0; // its footprint as counted in earlyCharged_
        std::uint64_t arrival = 0; // when it began, to drop the oldest first
    };
    // Why the channel let go of an early transfer that nobody claimed: dropped after it ended to make
    // room, or refused at its start for the number of early transfers or for their memory.
    // A transfer whose receiver gave up on it is let go of the same way (`abandoned`).
    enum class Dropped { reclaimed, tooMany, overCap, abandoned };

    static Awaitable<void> readLoop(std::shared_ptr<BulkChannel> self);
    void deliver(VLBulkChunk& header, Bytes payload);
    void deliverEarly(VLBulkChunk& header, Bytes payload);
    EarlyTransfer* beginEarly(std::uint64_t id);
    bool reclaim(std::uint64_t needed, std::uint64_t keep);
    void recharge(EarlyTransfer& transfer);
    /// Whether `needed` more early bytes fit under the channel's cap and the shared budget.
    bool roomFor(std::uint64_t needed) const;
    /// Sets what the early buffers hold, in the channel's count and the shared budget's.
    void setCharged(std::uint64_t value);
    /// Counts `bytes` of early buffers just freed; gives the free pages back after a burst.
    void letGo(std::uint64_t bytes);
    void remember(std::uint64_t id, Dropped why);
    BulkIntegrityError overCapError() const;
    BulkIntegrityError droppedError(Dropped why) const;
    void failAll(const std::exception_ptr& error);
    Awaitable<void> abandon(std::uint64_t transferID, std::shared_ptr<TransferSink> sink);
    Awaitable<void> writeFrame(const VLBulkChunk& header, SharedByteSlice payload);
    asio::thread_pool& hashingThread();

    const std::shared_ptr<ByteStream> stream_;
    const std::shared_ptr<SerialWriter> writer_;
    const std::uint64_t bufferCap_;
    const std::uint64_t earlyTotalCap_;
    std::shared_ptr<EarlyBudget> budget_; // set by make, before the channel starts
    const RedactingLogger log_;
    // Touched only on the actor.
    std::unordered_map<std::uint64_t, std::shared_ptr<TransferSink>> sinks_;
    std::unordered_map<std::uint64_t, EarlyTransfer> early_;
    std::uint64_t earlyCharged_ = 0;
    std::uint64_t arrivals_ = 0;
    std::uint64_t freedSinceTrim_ = 0;
    // Set while a trim waits on the hashing thread: a burst that ends meanwhile is covered by it.
    const std::shared_ptr<std::atomic<bool>> trimQueued_ = std::make_shared<std::atomic<bool>>(false);
    // The early transfers let go of most recently (at most `rememberedDrops`, oldest first), so that a
    // late claim fails at once instead of waiting for chunks that will not come.
    std::unordered_map<std::uint64_t, Dropped> dropped_;
    std::deque<std::uint64_t> dropOrder_;
    RepeatedFailure reclaims_;
    RepeatedFailure refusals_;
    bool ended_ = false;
    std::atomic<bool> open_{true};

    Task reader_; // set once by `make`, before anyone else can reach the channel

    const Executor executor_;
    const Hashing hashing_;
    // Started by the first large transfer; destroying the channel waits for the step it is taking,
    // which a send that has ended, or the channel's destruction (`hashingStopped_`), stops within a
    // chunk. Each job on it counts as OffloadedWork.
    const std::shared_ptr<std::atomic<bool>> hashingStopped_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex hashingMutex_;
    std::unique_ptr<asio::thread_pool> hashingThread_;
};

} // namespace velmora
