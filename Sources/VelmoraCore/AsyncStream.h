#pragma once

#include "VelmoraCore/Channel.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace velmora {

/// How a stream buffers values that its consumer has not taken yet. Producers never wait: when a
/// bounded buffer is full, `oldest` keeps what is buffered and drops the new value, `newest` drops
/// the oldest buffered value to make room. `maxWeight` bounds the sum of the weights the producer
/// gives its values (their bytes, say); one value heavier than that still enters an empty buffer.
struct Buffering {
    enum class Keep { all, oldest, newest };
    Keep keep = Keep::all;
    std::size_t limit = 0;
    std::size_t maxWeight = ChannelLimits::unlimited;

    static Buffering unbounded() { return {}; }
    static Buffering keepOldest(std::size_t limit) { return {Keep::oldest, limit}; }
    static Buffering keepNewest(std::size_t limit, std::size_t maxWeight = ChannelLimits::unlimited) {
        return {Keep::newest, limit, maxWeight};
    }

    /// The same buffering as channel limits.
    ChannelLimits limits() const {
        switch (keep) {
        case Keep::oldest:
            return {.maxValues = limit, .maxWeight = maxWeight, .whenFull = WhenFull::dropNewest};
        case Keep::newest:
            return {.maxValues = limit, .maxWeight = maxWeight, .whenFull = WhenFull::dropOldest};
        case Keep::all:
            break;
        }
        return {};
    }
};

/// What became of one yielded value.
enum class YieldResult { enqueued, dropped, terminated };

/// A stream of values from any number of producers to one consumer, over the runtime's channel. The
/// producer side (`AsyncStream<T>::Continuation`) yields and finishes from any thread without
/// waiting; the consumer awaits next(), which gives nothing once the stream has finished and every
/// buffered value was taken. The termination handler runs exactly once: when the producer finishes,
/// or when the consumer cancels, is cancelled while waiting, or drops the stream. Where producers
/// should wait for room instead of dropping, use a `Channel` with `WhenFull::wait`.
template <class T>
class AsyncStream {
public:
    class Continuation {
    public:
        /// Offers `value`, weighing `weight` against the buffering's `maxWeight`.
        YieldResult yield(T value, std::size_t weight = 1) const {
            switch (channel_->offer(std::move(value), weight)) {
            case Channel<T>::Offer::enqueued:
                return YieldResult::enqueued;
            case Channel<T>::Offer::ended:
                return YieldResult::terminated;
            case Channel<T>::Offer::dropped:
            case Channel<T>::Offer::full:
                break;
            }
            return YieldResult::dropped;
        }

        /// Ends the stream: the consumer still takes what is buffered, then gets nothing.
        void finish() const { channel_->finish(); }

        /// Sets the handler that runs once when the stream ends for any reason. If it has already
        /// ended, the handler runs at once.
        void onTermination(std::function<void(StreamTermination)> handler) const {
            channel_->onTermination(std::move(handler));
        }

        bool isTerminated() const { return channel_->isFinished(); }

        /// How many values the buffering has dropped so far.
        std::uint64_t dropped() const { return channel_->dropped(); }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
        std::shared_ptr<Channel<T>> channel_;
    };

    /// A new stream and the continuation that feeds it.
    static std::pair<AsyncStream, Continuation> make(Buffering buffering = Buffering::unbounded()) {
        auto channel = Channel<T>::make(buffering.limits());
        return {AsyncStream(channel), Continuation(channel)};
    }

    AsyncStream(AsyncStream&&) noexcept = default;
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            cancel();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;
    ~AsyncStream() { cancel(); }

    /// The next value, or nothing when the stream has ended. If the waiting task is cancelled the
    /// stream ends as cancelled and the wait fails with operation_aborted.
    Awaitable<std::optional<T>> next() {
        auto channel = channel_;
        std::optional<T> value;
        bool cancelled = false;
        try {
            value = co_await channel->next();
        } catch (const boost::system::system_error& error) {
            if (!isCancellation(error)) throw;
            cancelled = true;
        }
        if (cancelled) {
            channel->cancel();
            throwCancelled();
        }
        co_return value;
    }

    /// The consumer is done: buffered values are dropped and the stream ends as cancelled.
    void cancel() {
        if (channel_) channel_->cancel();
    }

private:
    explicit AsyncStream(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<Channel<T>> channel_;
};

namespace OpenStream {

/// A stream that yields `first`, when given, and then stays open for ever without yielding again:
/// only a finish ends a stream, and nobody holds its producer side to finish it.
template <class T>
AsyncStream<T> make(std::optional<T> first = std::nullopt) {
    auto [stream, continuation] = AsyncStream<T>::make(Buffering::unbounded());
    if (first) continuation.yield(std::move(*first));
    return std::move(stream);
}

} // namespace OpenStream

} // namespace velmora
