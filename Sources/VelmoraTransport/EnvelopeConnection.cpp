#include "VelmoraTransport/EnvelopeConnection.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraProtocol/EnvelopeBounds.h"
#include "VelmoraTransport/TransportError.h"

namespace velmora {

namespace {

ChannelLimits waitingWhenFull(ChannelLimits limits) {
    limits.whenFull = WhenFull::wait;
    return limits;
}

} // namespace

EnvelopeConnection::EnvelopeConnection(const Executor& executor, std::shared_ptr<ByteStream> stream,
                                       ChannelLimits incomingLimits, RedactingLogger log)
    : stream_(std::move(stream)), incoming_(Incoming::make(waitingWhenFull(incomingLimits))),
      writer_(SerialWriter::create(executor, stream_)) {
    reader_ =
        Task::spawn(executor, [stream = stream_, incoming = incoming_, broke = brokeFormat_,
                               log = std::move(log)]() { return readLoop(stream, incoming, broke, log); });
}

EnvelopeConnection::~EnvelopeConnection() {
    reader_.cancel();
}

Awaitable<void> EnvelopeConnection::send(VLEnvelope envelope) {
    // Encoded straight behind its header: one buffer per envelope sent.
    auto frame = frameEnvelope(envelope);
    if (!frame) throw frame.error();
    co_await writer_->write(std::move(*frame));
}

void EnvelopeConnection::close() {
    stream_->close();
    reader_.cancel();
}

Awaitable<void> EnvelopeConnection::readLoop(std::shared_ptr<ByteStream> stream,
                                             std::shared_ptr<Incoming> incoming,
                                             std::shared_ptr<std::atomic<bool>> brokeFormat,
                                             RedactingLogger log) {
    // Whatever ends the reading, `incoming` is finished and the stream closed on the way out.
    co_await asio::this_coro::throw_if_cancelled(false);
    ControlFraming::Decoder decoder;
    for (bool reading = true; reading;) {
        std::optional<Bytes> chunk;
        try {
            chunk = co_await stream->read();
        } catch (const TransportError& error) {
            log.info("envelope.read_failed", LogField::state("error", error.code()));
        } catch (const boost::system::system_error& error) {
            // Cancellation is how `close` stops a read that the stream does not end by itself.
            if (!isCancellation(error))
                log.info("envelope.read_failed", LogField::id("code", error.code().value()));
        } catch (...) {
            absorbFailure(log, "envelope.read_failed");
        }
        if (!chunk) break;
        auto payloads = decoder.feed(*chunk);
        if (!payloads) {
            log.info("envelope.bad_frame", LogField::size("announced", payloads.error().length));
            brokeFormat->store(true);
            break;
        }
        for (auto& payload : *payloads) {
            // Weighed, never decoded here: a frame of many tiny entries would hold a hundred times its
            // bytes once decoded, and the peer may be one not trusted yet. It waits as its bytes and
            // is decoded by whoever takes it.
            const auto weight = weighEnvelope(payload);
            if (!weight) {
                // Envelopes before a refused one have been delivered; those after it are dropped.
                if (weight.error() == EnvelopeRefusal::notAnEnvelope) {
                    log.info("envelope.undecodable", LogField::size("bytes", payload.size()));
                } else {
                    log.info("envelope.over_cap", LogField::state("cap", weight.error()),
                             LogField::size("bytes", payload.size()));
                }
                brokeFormat->store(true);
                reading = false;
                break;
            }
            bool delivered = false;
            try {
                const auto bytes = payload.size();
                // Built in a statement of its own: a braced temporary inside `co_await` is unsafe.
                Received received{std::move(payload), *weight};
                delivered = co_await incoming->push(std::move(received), bytes);
            } catch (const boost::system::system_error& error) {
                // `close` stopped a reader that waited for room.
                if (!isCancellation(error)) throw;
            }
            if (!delivered) {
                reading = false;
                break;
            }
        }
    }
    incoming->finish();
    stream->close();
}

} // namespace velmora
