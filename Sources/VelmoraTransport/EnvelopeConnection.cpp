#include "VelmoraTransport/EnvelopeConnection.h"

#include "VelmoraProtocol/ControlFraming.h"

namespace velmora {

EnvelopeConnection::EnvelopeConnection(const Executor& executor, std::shared_ptr<ByteStream> stream,
                                       Incoming::Limits incomingLimits)
    : stream_(std::move(stream)), incoming_(Incoming::make(incomingLimits)),
      writer_(SerialWriter::create(executor, stream_)) {
    reader_ = Task::spawn(executor,
                          [stream = stream_, incoming = incoming_]() { return readLoop(stream, incoming); });
}

EnvelopeConnection::~EnvelopeConnection() {
    reader_.cancel();
}

Awaitable<void> EnvelopeConnection::send(VLEnvelope envelope) {
    auto frame = ControlFraming::frame(encodeEnvelope(envelope));
    if (!frame) throw frame.error();
    co_await writer_->write(std::move(*frame));
}

void EnvelopeConnection::close() {
    stream_->close();
    reader_.cancel();
}

Awaitable<void> EnvelopeConnection::readLoop(std::shared_ptr<ByteStream> stream,
                                             std::shared_ptr<Incoming> incoming) {
    ControlFraming::Decoder decoder;
    try {
        for (bool reading = true; reading;) {
            auto chunk = co_await stream->read();
            if (!chunk) break;
            auto payloads = decoder.feed(*chunk);
            if (!payloads) break;
            for (const auto& payload : *payloads) {
                auto envelope = decodeEnvelope(payload);
                // Envelopes before an undecodable one have been delivered; those after it are dropped.
                if (!envelope || !co_await incoming->push(std::move(*envelope), payload.size())) {
                    reading = false;
                    break;
                }
            }
        }
    } catch (...) {
        // A failed read, or the reader cancelled by close: the stream ends here either way.
    }
    incoming->finish();
    stream->close();
}

} // namespace velmora
