#include "VelmoraTransport/SerialWriter.h"

namespace velmora {

std::shared_ptr<SerialWriter> SerialWriter::create(const Executor& executor,
                                                   std::shared_ptr<ByteStream> stream) {
    return std::make_shared<SerialWriter>(executor, std::move(stream));
}

SerialWriter::SerialWriter(const Executor& executor, std::shared_ptr<ByteStream> stream)
    : Actor(executor), stream_(std::move(stream)) {}

Awaitable<void> SerialWriter::write(Bytes bytes) {
    // The job holds the writer, so a write in progress finishes even when its owners let go.
    SerialQueue::Job job = [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
        return self->stream_->write(std::move(bytes));
    };
    co_await turns_.run(std::move(job));
}

Awaitable<void> SerialWriter::write(Bytes head, SharedByteSlice body) {
    SerialQueue::Job job = [self = shared_from_this(), head = std::move(head),
                            body = std::move(body)]() mutable {
        return self->stream_->writeGathered(std::move(head), std::move(body));
    };
    co_await turns_.run(std::move(job));
}

} // namespace velmora
