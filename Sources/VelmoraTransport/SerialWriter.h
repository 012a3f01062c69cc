#pragma once

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/SerialQueue.h"
#include "VelmoraTransport/ByteStream.h"

#include <memory>

namespace velmora {

/// Funnels writes from any number of tasks into one stream, one whole buffer at a time, in the order
/// the writes arrive. Each `write` returns when the stream has taken its bytes, or fails as the
/// stream's write fails.
///
/// A write that has started is never cut short: cancelling its caller withdraws the bytes only while
/// they still wait their turn, so a frame reaches the stream whole or not at all, whatever the stream:
/// the caller's cancellation is held off the stream's write however many times it waits (a
/// multiplexer's channel waiting for credit before each part). Writes under way or queued keep the
/// writer alive until they have ended.
class SerialWriter : public Actor, public std::enable_shared_from_this<SerialWriter> {
public:
    static std::shared_ptr<SerialWriter> create(const Executor& executor, std::shared_ptr<ByteStream> stream);

    Awaitable<void> write(Bytes bytes);
    /// `head` and then `body` in one turn, through the stream's gather write.
    Awaitable<void> write(Bytes head, SharedByteSlice body);

    /// Writes waiting for their turn (not counting the one in progress).
    std::size_t queued() const { return turns_.queued(); }

    SerialWriter(const Executor& executor, std::shared_ptr<ByteStream> stream);

private:
    const std::shared_ptr<ByteStream> stream_;
    // Each write runs in its caller's task while it holds the turn: no task is started per write.
    SerialQueue turns_;
};

} // namespace velmora
