#pragma once

#include "VelmoraCore/Channel.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Task.h"
#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/EnvelopeBounds.h"
#include "VelmoraTransport/ByteStream.h"
#include "VelmoraTransport/SerialWriter.h"

#include <atomic>
#include <memory>
#include <optional>

namespace velmora {

/// Turns one byte stream into a two-way channel of envelopes. Inbound bytes are cut into control
/// frames and weighed; the envelopes are offered, in arrival order and still undecoded, on
/// `incoming`, and decoded by whoever takes them. Outbound envelopes are encoded and framed in the
/// sender's task and written whole, one frame at a time.
///
/// The reader stops at the end of the stream, a read failure, a frame announcing more than
/// 1,048,576 bytes, a payload that breaks the wire format, or one that would hold more than the caps
/// of `EnvelopeCaps` once decoded (checked on its bytes, never decoding it); it then finishes
/// `incoming` (after what is already buffered) and closes the stream. `peerBrokeFormat` tells the last
/// three apart from the others. A read failure, a broken frame, a payload that is no envelope and one
/// over a cap are logged once ("envelope.read_failed", "envelope.bad_frame", "envelope.undecodable",
/// "envelope.over_cap" with the cap). A payload whose wire format holds but whose contents the
/// decoder still refuses (text that is not UTF-8) is found by its consumer (`Received::decode`).
///
/// A reader task started by the constructor reads the envelopes and queues them on `incoming`, unless
/// `readInReceiver` takes the reading over before it starts: then `receive` reads them in its
/// caller's task, one at a time, with no task or queue between the stream and the caller (the RPC
/// session's read loop).
///
/// `incoming` holds at most `Limits` envelopes and bytes: while it is full the reader stops reading,
/// so a peer that sends faster than the consumer takes is held back by the stream itself instead of
/// filling memory. What waits is the frame's payload, so it costs its bytes: a frame of many tiny
/// entries would hold many times its bytes decoded, and it is decoded only when taken, one at a time.
/// A payload is at most 1 MiB, so with a limit of at least that (the default's is) `incoming` never
/// holds more than its limit.
class EnvelopeConnection {
public:
    /// One envelope as received: its payload, undecoded, and what it will hold once decoded
    /// (`weighEnvelope` of the payload). Queued at its payload's size.
    struct Received {
        Bytes payload;
        std::size_t weight = 0;

        /// The envelope; fails when the decoder refuses the payload although its wire format held.
        std::expected<VLEnvelope, WireDecodeError> decode() const { return decodeEnvelope(payload); }
    };
    using Incoming = Channel<Received>;

    /// At most 64 envelopes and 8 MiB of their payloads wait for the consumer; the reader then waits
    /// for room.
    static constexpr ChannelLimits defaultIncomingLimits{.maxValues = 64, .maxWeight = 8u << 20};

    /// Starts the reader at once; performs no input or output itself. `incomingLimits` keeps its
    /// counts and weights; a full `incoming` always makes the reader wait.
    EnvelopeConnection(const Executor& executor, std::shared_ptr<ByteStream> stream,
                       ChannelLimits incomingLimits = defaultIncomingLimits,
                       RedactingLogger log = RedactingLogger::none());
    /// Stops the reader, which closes the stream on its way out.
    ~EnvelopeConnection();
    EnvelopeConnection(const EnvelopeConnection&) = delete;
    EnvelopeConnection& operator=(const EnvelopeConnection&) = delete;

    /// Every envelope received, in arrival order, undecoded; one consumer. Weights are the payloads'
    /// sizes. Stays empty once `readInReceiver` has taken the reading over.
    Incoming& incoming() { return *incoming_; }

    /// Takes the reading over from the reader task, if that has not started yet (true): `receive`
    /// then reads in its caller's task. Otherwise (false) nothing changes and `receive` takes from
    /// `incoming`. For the one consumer, before it first receives; any thread.
    bool readInReceiver();

    /// The next envelope received, in arrival order; nothing once the reading has ended (the peer
    /// ended the stream, a read failed, the peer's bytes broke the format, or the reading was
    /// stopped by `close` or by cancelling the caller), and the stream is then closed. When the
    /// caller has taken the reading over it is read in the caller's task; otherwise it
    /// comes from `incoming`. One consumer, which uses either this or `incoming`.
    Awaitable<std::optional<Received>> receive();

    /// Encodes, frames and writes one envelope. Fails with `FrameTooLarge` (nothing written, the
    /// connection stays usable) when the encoding exceeds 1,048,576 bytes, else as the stream's write
    /// fails.
    Awaitable<void> send(VLEnvelope envelope);

    /// Closes the stream, then cancels the reader. `incoming` ends once the pending read has ended.
    /// Any number of times, from any thread.
    void close();

    /// True once the reader stopped because the peer's bytes broke the frame format or a payload did
    /// not decode as an envelope; set before `incoming` ends. Any thread.
    bool peerBrokeFormat() const { return brokeFormat_->load(); }

    std::optional<Fingerprint> peerFingerprint() const { return stream_->peerFingerprint(); }
    const std::shared_ptr<ByteStream>& stream() const { return stream_; }

private:
    // What reading needs, shared by the caller of `receive` and the reader task, which may outlive
    // the connection briefly after it was cancelled.
    struct Reading;

    static Awaitable<std::optional<Received>> receiveFrom(std::shared_ptr<Reading> reading);
    static Awaitable<void> readLoop(std::shared_ptr<Reading> reading, std::shared_ptr<Incoming> incoming);

    const std::shared_ptr<ByteStream> stream_;
    const std::shared_ptr<Incoming> incoming_;
    const std::shared_ptr<std::atomic<bool>> brokeFormat_ = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<Reading> reading_;
    const std::shared_ptr<SerialWriter> writer_;
    Task reader_;
};

static_assert(EnvelopeConnection::defaultIncomingLimits.maxWeight >= ControlFraming::maxFrameBytes,
              "the largest payload must fit into an empty incoming queue");

} // namespace velmora
