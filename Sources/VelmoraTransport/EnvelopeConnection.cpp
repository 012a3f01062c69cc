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

struct EnvelopeConnection::Reading {
    Reading(std::shared_ptr<ByteStream> s, std::shared_ptr<std::atomic<bool>> broke, RedactingLogger l)
        : stream(std::move(s)), brokeFormat(std::move(broke)), log(std::move(l)) {}

    enum Reader { undecided, task, receiver };

    const std::shared_ptr<ByteStream> stream;
    const std::shared_ptr<std::atomic<bool>> brokeFormat;
    const RedactingLogger log;
    // Who reads: the reader task, or the caller of `receive` that took the reading over first.
    std::atomic<int> reader{undecided};
    ControlFraming::Decoder decoder;
    bool ended = false;
};

EnvelopeConnection::EnvelopeConnection(const Executor& executor, std::shared_ptr<ByteStream> stream,
                                       ChannelLimits incomingLimits, RedactingLogger log)
    : stream_(std::move(stream)), incoming_(Incoming::make(waitingWhenFull(incomingLimits))),
      reading_(std::make_shared<Reading>(stream_, brokeFormat_, std::move(log))),
      writer_(SerialWriter::create(executor, stream_)) {
    reader_ = Task::spawn(
        executor, [reading = reading_, incoming = incoming_]() { return readLoop(reading, incoming); });
}

EnvelopeConnection::~EnvelopeConnection() {
    reader_.cancel();
}

bool EnvelopeConnection::readInReceiver() {
    int expected = Reading::undecided;
    return reading_->reader.compare_exchange_strong(expected, Reading::receiver) ||
           expected == Reading::receiver;
}

Awaitable<std::optional<EnvelopeConnection::Received>> EnvelopeConnection::receive() {
    if (reading_->reader.load() == Reading::receiver) return receiveFrom(reading_);
    return incoming_->next();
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

Awaitable<std::optional<EnvelopeConnection::Received>>
EnvelopeConnection::receiveFrom(std::shared_ptr<Reading> reading) {
    // Whatever ends the reading, the stream is closed on the way out; a cancelled caller ends it too
    // (how `close` stops a read that the stream does not end by itself): its read fails below.
    auto& log = reading->log;
    auto& decoder = reading->decoder;
    while (!reading->ended) {
        auto payload = decoder.next();
        if (!payload) {
            log.info("envelope.bad_frame", LogField::size("announced", payload.error().length));
            reading->brokeFormat->store(true);
            break;
        }
        if (*payload) {
            // Weighed, never decoded here: a frame of many tiny entries would hold a hundred times its
            // bytes once decoded, and the peer may be one not trusted yet. It is handed on as its
            // bytes and decoded by whoever takes it.
            const auto bytes = **payload;
            const auto weight = weighEnvelope(bytes);
            if (!weight) {
                // Envelopes before a refused one have been delivered; those after it are dropped.
                if (weight.error() == EnvelopeRefusal::notAnEnvelope) {
                    log.info("envelope.undecodable", LogField::size("bytes", bytes.size()));
                } else {
                    log.info("envelope.over_cap", LogField::state("cap", weight.error()),
                             LogField::size("bytes", bytes.size()));
                }
                reading->brokeFormat->store(true);
                break;
            }
            Received received{Bytes(bytes.begin(), bytes.end()), *weight};
            decoder.releaseTaken();
            co_return received;
        }
        std::optional<Bytes> chunk;
        try {
            chunk = co_await reading->stream->read();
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
        decoder.append(std::move(*chunk));
    }
    if (!reading->ended) {
        reading->ended = true;
        reading->stream->close();
    }
    co_return std::nullopt;
}

Awaitable<void> EnvelopeConnection::readLoop(std::shared_ptr<Reading> reading,
                                             std::shared_ptr<Incoming> incoming) {
    // A receiver that took the reading over reads in its own task; nothing is queued here.
    int expected = Reading::undecided;
    if (!reading->reader.compare_exchange_strong(expected, Reading::task) && expected == Reading::receiver) {
        incoming->finish();
        co_return;
    }
    // Whatever ends the reading, `incoming` is finished on the way out (the stream is closed first).
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        auto received = co_await receiveFrom(reading);
        if (!received) break;
        bool delivered = false;
        try {
            // Queued at its bytes: what waits is the undecoded payload.
            const auto bytes = received->payload.size();
            delivered = co_await incoming->push(std::move(*received), bytes);
        } catch (const boost::system::system_error& error) {
            // `close` stopped a reader that waited for room.
            if (!isCancellation(error)) throw;
        }
        if (!delivered) break;
    }
    incoming->finish();
    reading->stream->close();
}

} // namespace velmora
