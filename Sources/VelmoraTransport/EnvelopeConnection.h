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
    /// weights.
    Incoming& incoming() { return *incoming_; }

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
    static Awaitable<void> readLoop(std::shared_ptr<ByteStream> stream, std::shared_ptr<Incoming> incoming,
                                    std::shared_ptr<std::atomic<bool>> brokeFormat, RedactingLogger log);

    const std::shared_ptr<ByteStream> stream_;
    const std::shared_ptr<Incoming> incoming_;
    const std::shared_ptr<std::atomic<bool>> brokeFormat_ = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<SerialWriter> writer_;
    Task reader_;
};

static_assert(EnvelopeConnection::defaultIncomingLimits.maxWeight >= EnvelopeCaps::maxDecodedWeight,
              "the heaviest envelope the caps let through must fit into an empty incoming queue");

} // namespace velmora
