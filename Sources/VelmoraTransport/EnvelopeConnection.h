#pragma once

#include "VelmoraCore/Channel.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Task.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/EnvelopeBounds.h"
#include "VelmoraTransport/ByteStream.h"
#include "VelmoraTransport/SerialWriter.h"

#include <atomic>
#include <memory>
#include <optional>

namespace velmora {

/// Turns one byte stream into a two-way channel of envelopes. Inbound bytes are cut into control
/// frames and decoded; the envelopes are offered, in arrival order, on `incoming`. Outbound envelopes
/// are encoded and framed in the sender's task and written whole, one frame at a time.
///
/// The reader stops at the end of the stream, a read failure, a frame announcing more than
/// 1,048,576 bytes, a payload that is not an envelope, or one that would hold more than the caps of
/// `EnvelopeCaps` once decoded (checked on its bytes, before it is decoded); it then finishes
/// `incoming` (after what is already buffered) and closes the stream. `peerBrokeFormat` tells the last
/// three apart from the others. A read failure, a broken frame, an undecodable envelope and one over a
/// cap are logged once ("envelope.read_failed", "envelope.bad_frame", "envelope.undecodable",
/// "envelope.over_cap" with the cap).
///
/// A reader task started by the constructor reads the envelopes and queues them on `incoming`, unless
/// `readInReceiver` takes the reading over before it starts: then `receive` reads and decodes them in
/// its caller's task, one at a time, with no task or queue between the stream and the caller (the RPC
/// session's read loop).
///
/// `incoming` holds at most `Limits` envelopes and weight: while it is full the reader stops reading,
/// so a peer that sends faster than the consumer takes is held back by the stream itself instead of
/// filling memory. An envelope weighs what it holds once decoded (`weighEnvelope` of its bytes), not
/// its size on the wire: a frame of many tiny entries decodes to many times its bytes. With a weight
/// limit of at least `EnvelopeCaps::maxDecodedWeight` (the default's is) no envelope is heavier than
/// the limit, so `incoming` never holds more than it; a smaller limit lets one heavier envelope into
/// an empty `incoming`.
class EnvelopeConnection {
public:
    /// One envelope as received, with the weight it was queued under, for a consumer that queues it
    /// again.
    struct Received {
        VLEnvelope envelope;
        std::size_t weight = 0;
    };
    using Incoming = Channel<Received>;

    /// At most 64 envelopes and 8 MiB of decoded weight wait for the consumer; the reader then waits for
    /// room. The heaviest envelope the caps let through fits.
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

    /// Every envelope received, in arrival order; one consumer. Weights are the envelopes' decoded
    /// weights. Stays empty once `readInReceiver` has taken the reading over.
    Incoming& incoming() { return *incoming_; }

    /// Takes the reading over from the reader task, if that has not started yet (true): `receive`
    /// then reads in its caller's task. Otherwise (false) nothing changes and `receive` takes from
    /// `incoming`. For the one consumer, before it first receives; any thread.
    bool readInReceiver();

    /// The next envelope received, in arrival order; nothing once the reading has ended (the peer
    /// ended the stream, a read failed, the peer's bytes broke the format, or the reading was
    /// stopped by `close` or by cancelling the caller), and the stream is then closed. When the
    /// caller has taken the reading over it is read and decoded in the caller's task; otherwise it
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

static_assert(EnvelopeConnection::defaultIncomingLimits.maxWeight >= EnvelopeCaps::maxDecodedWeight,
              "the heaviest envelope the caps let through must fit into an empty incoming queue");

} // namespace velmora
