#pragma once

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/Task.h"
#include "VelmoraTransport/ByteStream.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace velmora {

/// Funnels writes from any number of tasks into one stream, one whole buffer at a time, in the order
/// the writes arrive. Each `write` returns when the stream has taken its bytes, or fails as the
/// stream's write fails.
///
/// A write that has started is never cut short: cancelling its caller withdraws the bytes only while
/// they still wait their turn, so a frame reaches the stream whole or not at all.
class SerialWriter : public Actor, public std::enable_shared_from_this<SerialWriter> {
public:
    static std::shared_ptr<SerialWriter> create(const Executor& executor, std::shared_ptr<ByteStream> stream);

    Awaitable<void> write(Bytes bytes);

    /// Writes waiting for their turn (not counting the one in progress).
    std::size_t queued() const;

    SerialWriter(const Executor& executor, std::shared_ptr<ByteStream> stream);

private:
    struct Entry {
        std::uint64_t id;
        Bytes bytes;
        Resumer<void> resumer;
    };

    static Awaitable<void> drain(std::shared_ptr<SerialWriter> self);

    const std::shared_ptr<ByteStream> stream_;
    mutable std::mutex mutex_;
    std::deque<Entry> queue_;
    bool draining_ = false;
    std::uint64_t nextId_ = 1;
    TaskGroup drains_;
};

} // namespace velmora
