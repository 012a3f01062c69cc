#include "VelmoraTransport/SerialWriter.h"

namespace velmora {

std::shared_ptr<SerialWriter> SerialWriter::create(const Executor& executor,
                                                   std::shared_ptr<ByteStream> stream) {
    return std::make_shared<SerialWriter>(executor, std::move(stream));
}

SerialWriter::SerialWriter(const Executor& executor, std::shared_ptr<ByteStream> stream)
    : Actor(executor), stream_(std::move(stream)) {}

// The write holds the writer, so a write in progress finishes even when its owners let go. The job
// runs inside `run`, in this frame's task, so it refers to the bytes here instead of carrying them (a
// job small enough to need no allocation of its own).
Awaitable<void> SerialWriter::write(Bytes bytes) {
    const auto self = shared_from_this();
    SerialQueue::Job job = [stream = stream_.get(), bytes = &bytes] {
        return stream->write(std::move(*bytes));
    };
    co_await turns_.run(std::move(job));
}

Awaitable<void> SerialWriter::write(Bytes head, SharedByteSlice body) {
    const auto self = shared_from_this();
    SerialQueue::Job job = [stream = stream_.get(), head = &head, body = &body] {
        return stream->writeGathered(std::move(*head), std::move(*body));
    };
    co_await turns_.run(std::move(job));
}

} // namespace velmora
