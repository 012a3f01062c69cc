#pragma once

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Task.h"
#include "VelmoraTransport/BulkFraming.h"
#include "VelmoraTransport/ByteStream.h"
#include "VelmoraTransport/MemorySink.h"
#include "VelmoraTransport/SerialWriter.h"
#include "VelmoraTransport/TransferSink.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <unordered_map>

namespace velmora {

/// Large payloads beside the control stream: any number of transfers at once over one byte stream,
/// each named by a transfer id both sides agreed on, sent as frames of at most 1 MiB at ascending
/// offsets; the last one carries the SHA-256 of the transfer, which the receiving sink checks.
///
/// An actor. One reading task delivers incoming chunks to the sink registered for their transfer
/// (`expect`, `receive`); chunks that arrive before anyone registered are held in an early buffer of
/// at most `bufferCap` bytes per transfer and `earlyTotalCap` bytes in all, and handed over on
/// registration. The channel has no time-outs and never retries; it ends when its stream ends, a
/// read fails or the incoming bytes break the frame format, and every registered sink then fails
/// with "bulk connection closed"; a read that failed or a broken frame is logged once
/// ("bulk.read_failed", "bulk.bad_frame"). The reading task keeps the channel alive until then;
/// `close` ends it.
class BulkChannel : public Actor, public std::enable_shared_from_this<BulkChannel> {
public:
    /// A channel over `stream`; it starts reading at once. With no `earlyTotalCap`, early buffers
    /// may hold four times `bufferCap` in all.
    static std::shared_ptr<BulkChannel> make(const Executor& executor, std::shared_ptr<ByteStream> stream,
                                             std::uint64_t bufferCap, std::uint64_t earlyTotalCap = 0,
                                             RedactingLogger log = RedactingLogger::none());

    /// Registers `sink` for a transfer (replacing an earlier one). What arrived for the transfer
    /// before is handed to it first, in order; when that already ended the transfer, the sink is not
    /// kept. On a channel that has ended, a sink whose transfer is not complete fails at once with
    /// "bulk connection closed".
    Awaitable<void> expect(std::uint64_t transferID, std::shared_ptr<TransferSink> sink);

    /// The bytes of a whole transfer of at most `maxBytes`. Fails with the sink's BulkIntegrityError
    /// ("sha-256 mismatch", "out-of-order chunk", "transfer exceeds N bytes"), or with "bulk
    /// connection closed" when the channel ends first.
    Awaitable<Bytes> receive(std::uint64_t transferID, std::uint64_t maxBytes);

    /// Sends `data` as a transfer from byte `startOffset` on (0 for a whole transfer); the final
    /// frame's digest covers all of `data`. An offset below 0 or beyond the data fails before any
    /// frame is sent (BulkIntegrityError "start offset outside the data").
    Awaitable<void> send(std::uint64_t transferID, Bytes data, std::int64_t startOffset = 0);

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

    /// Ends the channel: stops reading and closes the stream. Safe from any thread.
    void close();

    /// False once the channel has ended (closed, or its stream ended, failed or broke the frame
    /// format): nothing more can be sent or received on it. Readable from any thread.
    bool isOpen() const { return open_.load(); }

    /// Bytes held in early buffers (for tests and diagnostics).
    Awaitable<std::uint64_t> earlyBytes();

    BulkChannel(const Executor& executor, std::shared_ptr<ByteStream> stream, std::uint64_t bufferCap,
                std::uint64_t earlyTotalCap, RedactingLogger log);

private:
    static Awaitable<void> readLoop(std::shared_ptr<BulkChannel> self);
    void deliver(VLBulkChunk& header, Bytes payload);
    void failAll(const std::exception_ptr& error);
    Awaitable<void> writeFrame(const VLBulkChunk& header, ByteView payload);

    const std::shared_ptr<ByteStream> stream_;
    const std::shared_ptr<SerialWriter> writer_;
    const std::uint64_t bufferCap_;
    const std::uint64_t earlyTotalCap_;
    const RedactingLogger log_;
    // Touched only on the actor.
    std::unordered_map<std::uint64_t, std::shared_ptr<TransferSink>> sinks_;
    std::unordered_map<std::uint64_t, std::shared_ptr<MemorySink>> early_;
    std::uint64_t earlyBytes_ = 0;
    bool ended_ = false;
    std::atomic<bool> open_{true};

    Task reader_; // set once by `make`, before anyone else can reach the channel
};

} // namespace velmora
