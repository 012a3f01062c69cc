#pragma once

#include "VelmoraCore/Async.h"

#include <cstddef>
#include <deque>
#include <functional>

namespace velmora {

/// How a stream buffers values that its consumer has not taken yet. Producers never wait: when a
/// bounded buffer is full, `oldest` keeps what is buffered and drops the new value, `newest` drops
/// the oldest buffered value to make room.
struct Buffering {
    enum class Keep { all, oldest, newest };
    Keep keep = Keep::all;
    std::size_t limit = 0;

    static Buffering unbounded() { return {}; }
    static Buffering keepOldest(std::size_t limit) { return {Keep::oldest, limit}; }
    static Buffering keepNewest(std::size_t limit) { return {Keep::newest, limit}; }
};

/// Why a stream ended, as its termination handler hears it.
enum class StreamTermination { finished, cancelled };

/// What became of one yielded value.
enum class YieldResult { enqueued, dropped, terminated };

/// A stream of values from any number of producers to one consumer. The producer side
/// (`AsyncStream<T>::Continuation`) yields and finishes from any thread; the consumer awaits next(),
/// which gives nothing once the stream has finished and every buffered value was taken. The
/// termination handler runs exactly once: when the producer finishes, or when the consumer cancels,
/// is cancelled while waiting, or drops the stream.
template <class T>
class AsyncStream {
    struct State {
        std::mutex mutex;
        std::deque<T> buffer;
        Buffering buffering;
        bool finished = false;   // no more values will come
        bool terminated = false; // the termination handler has run or is about to
        std::optional<Resumer<std::optional<T>>> waiter;
        std::function<void(StreamTermination)> onTermination;

        // Marks the stream terminated; returns the handler to call outside the lock.
        std::function<void(StreamTermination)> terminateLocked() {
            finished = true;
            if (terminated) return {};
            terminated = true;
            return std::exchange(onTermination, {});
        }
    };

public:
    class Continuation {
    public:
        YieldResult yield(T value) const {
            std::optional<Resumer<std::optional<T>>> waiter;
            YieldResult result = YieldResult::enqueued;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->finished) return YieldResult::terminated;
                if (state_->waiter) {
                    waiter = std::exchange(state_->waiter, std::nullopt);
                } else {
                    auto& b = state_->buffering;
                    if (b.keep != Buffering::Keep::all && state_->buffer.size() >= b.limit) {
                        if (b.keep == Buffering::Keep::oldest || b.limit == 0) return YieldResult::dropped;
                        state_->buffer.pop_front();
                        result = YieldResult::dropped;
                    }
                    state_->buffer.push_back(std::move(value));
                    return result;
                }
            }
            waiter->resume(std::optional<T>(std::move(value)));
            return result;
        }

        /// Ends the stream: the consumer still takes what is buffered, then gets nothing.
        void finish() const {
            std::optional<Resumer<std::optional<T>>> waiter;
            std::function<void(StreamTermination)> handler;
            {
                std::lock_guard lock(state_->mutex);
                handler = state_->terminateLocked();
                waiter = std::exchange(state_->waiter, std::nullopt);
            }
            if (waiter) waiter->resume(std::nullopt);
            if (handler) handler(StreamTermination::finished);
        }

        /// Sets the handler that runs once when the stream ends for any reason. If it has already
        /// ended, the handler runs at once.
        void onTermination(std::function<void(StreamTermination)> handler) const {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->terminated) {
                    state_->onTermination = std::move(handler);
                    return;
                }
            }
            handler(StreamTermination::cancelled);
        }

        bool isTerminated() const {
            std::lock_guard lock(state_->mutex);
            return state_->terminated;
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    /// A new stream and the continuation that feeds it.
    static std::pair<AsyncStream, Continuation> make(Buffering buffering = Buffering::unbounded()) {
        auto state = std::make_shared<State>();
        state->buffering = buffering;
        return {AsyncStream(state), Continuation(state)};
    }

    AsyncStream(AsyncStream&&) noexcept = default;
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;
    ~AsyncStream() { cancel(); }

    /// The next value, or nothing when the stream has ended. If the waiting task is cancelled the
    /// stream ends as cancelled and the wait fails with operation_aborted.
    Awaitable<std::optional<T>> next() {
        auto state = state_;
        {
            std::lock_guard lock(state->mutex);
            if (!state->buffer.empty()) {
                std::optional<T> value(std::move(state->buffer.front()));
                state->buffer.pop_front();
                co_return value;
            }
            if (state->finished) co_return std::nullopt;
        }
        // Named before the co_await on purpose: see "Coroutine pitfalls" in docs/ARCHITECTURE.md.
        auto setup = [state](const Resumer<std::optional<T>>& resumer) {
            std::optional<T> value;
            {
                std::lock_guard lock(state->mutex);
                // A value or the end may have arrived since the check above.
                if (!state->buffer.empty()) {
                    value.emplace(std::move(state->buffer.front()));
                    state->buffer.pop_front();
                } else if (!state->finished) {
                    state->waiter = resumer;
                    return;
                }
            }
            resumer.resume(std::move(value));
        };
        auto onCancel = [state](const Resumer<std::optional<T>>& resumer) {
            std::function<void(StreamTermination)> handler;
            {
                std::lock_guard lock(state->mutex);
                state->waiter.reset();
                state->buffer.clear();
                handler = state->terminateLocked();
            }
            resumer.cancel();
            if (handler) handler(StreamTermination::cancelled);
        };
        co_return co_await suspend<std::optional<T>>(std::move(setup), std::move(onCancel));
    }

    /// The consumer is done: buffered values are dropped and the stream ends as cancelled.
    void cancel() {
        if (!state_) return;
        std::optional<Resumer<std::optional<T>>> waiter;
        std::function<void(StreamTermination)> handler;
        {
            std::lock_guard lock(state_->mutex);
            state_->buffer.clear();
            handler = state_->terminateLocked();
            waiter = std::exchange(state_->waiter, std::nullopt);
        }
        if (waiter) waiter->resume(std::nullopt);
        if (handler) handler(StreamTermination::cancelled);
    }

private:
    explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace velmora
