#pragma once

#include "VelmoraCore/detail/Suspend.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

/// What a channel does with a value that finds its buffer full.
enum class WhenFull {
    wait,       ///< `push` waits for room (back-pressure); `offer` reports `full` and keeps nothing
    dropNewest, ///< the new value is dropped; what is buffered stays
    dropOldest, ///< the oldest buffered values are dropped to make room for the new one
    fail,       ///< the value is refused (`full`), and the producer decides what that means
};

/// How much a channel buffers: a number of values, a total weight (what a producer says each value
/// weighs, for example its size in bytes), and what happens when either is reached. A value heavier
/// than the whole weight limit is still let into an empty buffer, so nothing is refused for good.
struct ChannelLimits {
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
    std::size_t maxValues = unlimited;
    std::size_t maxWeight = unlimited;
    WhenFull whenFull = WhenFull::wait;
};

/// Why a stream or channel ended, as its termination handler hears it.
enum class StreamTermination { finished, cancelled };

/// The runtime's one bounded channel: values from any number of producers, on any thread, to one
/// consumer, in arrival order. Shared by reference (std::shared_ptr); safe from any thread.
///
/// Producers: `offer` never waits and applies the `WhenFull` policy; `push` waits for room under the
/// `wait` policy (producers are admitted in arrival order, and cancelling a waiting push withdraws
/// its value) and is `offer` under the others. `finish` ends the channel from the producing side:
/// the consumer still takes what is buffered, then gets nothing.
///
/// Consumer: `next` gives the next value, or nothing once the channel has finished and is empty.
/// Cancelling a waiting `next` ends that wait with operation_aborted and leaves the channel as it
/// was. `cancel` ends the channel from the consuming side: buffered values are dropped and waiting
/// producers are told false.
///
/// The termination handler runs exactly once, outside the lock, on the first `finish` or `cancel`.
/// Destroying the channel cancels it, so no waiter is ever left suspended.
template <class T>
class Channel {
public:
    /// What became of an offered value.
    enum class Offer {
        enqueued, ///< the value is in the buffer, or with the waiting consumer
        dropped,  ///< the policy dropped a value: this one (dropNewest), or older ones (dropOldest)
        full,     ///< no room, nothing changed (wait and fail)
        ended,    ///< the channel has ended; the value is dropped
    };

    explicit Channel(ChannelLimits limits = {}) : limits_(limits) {}
    ~Channel() { end(true, StreamTermination::cancelled); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    static std::shared_ptr<Channel> make(ChannelLimits limits = {}) {
        return std::make_shared<Channel>(limits);
    }

    /// Adds `value` when there is room, else applies the policy; never waits.
    Offer offer(T value, std::size_t weight = 1) {
        std::optional<detail::Resumer<std::optional<T>>> consumer;
        Offer result = Offer::enqueued;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return Offer::ended;
            if (!consumers_.empty()) {
                // A waiting consumer means an empty buffer: the value goes straight to it.
                consumer = std::move(consumers_.front().resumer);
                consumers_.pop_front();
            } else if (!waitingProducers_.empty() || !hasRoom(weight)) {
                switch (limits_.whenFull) {
                case WhenFull::wait:
                case WhenFull::fail:
                    return Offer::full;
                case WhenFull::dropNewest:
                    ++dropped_;
                    return Offer::dropped;
                case WhenFull::dropOldest:
                    while (!hasRoom(weight) && !buffer_.empty()) {
                        popFront();
                        ++dropped_;
                    }
                    if (!hasRoom(weight)) {
                        ++dropped_;
                        return Offer::dropped;
                    }
                    result = Offer::dropped;
                    break;
                }
                enqueue(std::move(value), weight);
                return result;
            } else {
                enqueue(std::move(value), weight);
                return result;
            }
        }
        consumer->resume(std::optional<T>(std::move(value)));
        return result;
    }

    /// Adds `value`, waiting for room first under the `wait` policy. True once it is in (or taken);
    /// false when the channel has ended (the value is dropped) or another policy dropped or refused
    /// it. Cancelling the wait withdraws the value and fails with operation_aborted.
    Awaitable<bool> push(T value, std::size_t weight = 1) {
        if (limits_.whenFull != WhenFull::wait) co_return offer(std::move(value), weight) == Offer::enqueued;
        // A value that fits, or that a waiting consumer takes, goes in without suspending; a task
        // cancelled already still fails as any wait would.
        if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
        {
            std::optional<detail::Resumer<std::optional<T>>> consumer;
            {
                std::lock_guard lock(mutex_);
                if (finished_) co_return false;
                if (!consumers_.empty()) {
                    consumer = std::move(consumers_.front().resumer);
                    consumers_.pop_front();
                } else if (waitingProducers_.empty() && hasRoom(weight)) {
                    enqueue(std::move(value), weight);
                    co_return true;
                }
            }
            if (consumer) {
                consumer->resume(std::optional<T>(std::move(value)));
                co_return true;
            }
        }
        std::uint64_t id = 0;
        // Named before the co_await on purpose: see "Coroutine pitfalls" in docs/ARCHITECTURE.md.
        auto setup = [this, &value, &id, weight](const detail::Resumer<bool>& resumer) {
            std::optional<detail::Resumer<std::optional<T>>> consumer;
            bool admitted = false;
            {
                std::lock_guard lock(mutex_);
                if (finished_) {
                    // Ends below, with false.
                } else if (!consumers_.empty()) {
                    admitted = true;
                    consumer = std::move(consumers_.front().resumer);
                    consumers_.pop_front();
                } else if (waitingProducers_.empty() && hasRoom(weight)) {
                    admitted = true;
                    enqueue(std::move(value), weight);
                } else {
                    id = nextId_++;
                    waitingProducers_.push_back({id, std::move(value), weight, resumer});
                    return;
                }
            }
            if (consumer) consumer->resume(std::optional<T>(std::move(value)));
            resumer.resume(admitted);
        };
        auto onCancel = [this, &id](const detail::Resumer<bool>& resumer) {
            bool waiting = false;
            {
                std::lock_guard lock(mutex_);
                waiting = std::erase_if(waitingProducers_, [&](const Producer& p) { return p.id == id; }) > 0;
            }
            // A producer admitted meanwhile hears true from there.
            if (waiting) resumer.cancel();
        };
        co_return co_await detail::suspend<bool>(std::move(setup), std::move(onCancel));
    }

    /// No more values: the consumer still takes what is buffered, then gets nothing. Waiting
    /// producers are told false.
    void finish() { end(false, StreamTermination::finished); }

    /// The consumer is done: buffered values are dropped, the channel ends and waiting producers are
    /// told false.
    void cancel() { end(true, StreamTermination::cancelled); }

    /// Sets the handler that runs once when the channel ends. When it has ended already, the handler
    /// runs at once.
    void onTermination(std::function<void(StreamTermination)> handler) {
        StreamTermination how{};
        {
            std::lock_guard lock(mutex_);
            if (!termination_) {
                onTermination_ = std::move(handler);
                return;
            }
            how = *termination_;
        }
        handler(how);
    }

    /// The next value, or nothing once the channel has ended and is empty.
    Awaitable<std::optional<T>> next() {
        // A value that is there already is taken without suspending; a task cancelled already still
        // fails as any wait would.
        if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
        {
            std::optional<T> value;
            std::vector<detail::Resumer<bool>> admitted;
            {
                std::lock_guard lock(mutex_);
                value = takeFront(admitted);
            }
            if (value) {
                for (auto& producer : admitted)
                    producer.resume(true);
                co_return value;
            }
        }
        std::uint64_t id = 0;
        auto setup = [this, &id](const detail::Resumer<std::optional<T>>& resumer) {
            std::optional<T> value;
            std::vector<detail::Resumer<bool>> admitted;
            {
                std::lock_guard lock(mutex_);
                value = takeFront(admitted);
                if (!value && !waitingProducers_.empty()) {
                    // A channel without a buffer (maxValues 0): the first waiting producer hands over.
                    auto producer = std::move(waitingProducers_.front());
                    waitingProducers_.pop_front();
                    value.emplace(std::move(producer.value));
                    admitted.push_back(std::move(producer.resumer));
                } else if (!value && !finished_) {
                    id = nextId_++;
                    consumers_.push_back({id, resumer});
                    return;
                }
            }
            for (auto& producer : admitted)
                producer.resume(true);
            resumer.resume(std::move(value));
        };
        auto onCancel = [this, &id](const detail::Resumer<std::optional<T>>& resumer) {
            bool waiting = false;
            {
                std::lock_guard lock(mutex_);
                waiting = std::erase_if(consumers_, [&](const Consumer& c) { return c.id == id; }) > 0;
            }
            // A consumer handed a value meanwhile gets it from there.
            if (waiting) resumer.cancel();
        };
        co_return co_await detail::suspend<std::optional<T>>(std::move(setup), std::move(onCancel));
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return buffer_.size();
    }
    std::size_t weight() const {
        std::lock_guard lock(mutex_);
        return weight_;
    }
    /// How many values the drop policies have discarded so far, the new ones and the buffered ones.
    std::uint64_t dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }
    std::size_t waitingProducers() const {
        std::lock_guard lock(mutex_);
        return waitingProducers_.size();
    }
    /// True once `finish` or `cancel` was called (values may still be buffered after `finish`).
    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    const ChannelLimits& limits() const { return limits_; }

private:
    struct Entry {
        T value;
        std::size_t weight;
    };
    struct Producer {
        std::uint64_t id;
        T value;
        std::size_t weight;
        detail::Resumer<bool> resumer;
    };
    struct Consumer {
        std::uint64_t id;
        detail::Resumer<std::optional<T>> resumer;
    };

    bool hasRoom(std::size_t weight) const {
        if (limits_.maxValues == 0) return false;
        if (buffer_.empty()) return true;
        return buffer_.size() < limits_.maxValues && weight_ <= limits_.maxWeight &&
               weight <= limits_.maxWeight - weight_;
    }

    void enqueue(T value, std::size_t weight) {
        buffer_.push_back({std::move(value), weight});
        weight_ += weight;
    }

    void popFront() {
        weight_ -= buffer_.front().weight;
        buffer_.pop_front();
    }

    // Under the lock: the first buffered value, if any; the producers its room lets in go to
    // `admitted`, to be resumed outside the lock.
    std::optional<T> takeFront(std::vector<detail::Resumer<bool>>& admitted) {
        if (buffer_.empty()) return std::nullopt;
        std::optional<T> value(std::move(buffer_.front().value));
        popFront();
        admitted = admitWaitingProducers();
        return value;
    }

    std::vector<detail::Resumer<bool>> admitWaitingProducers() {
        std::vector<detail::Resumer<bool>> admitted;
        while (!waitingProducers_.empty() && hasRoom(waitingProducers_.front().weight)) {
            auto producer = std::move(waitingProducers_.front());
            waitingProducers_.pop_front();
            enqueue(std::move(producer.value), producer.weight);
            admitted.push_back(std::move(producer.resumer));
        }
        return admitted;
    }

    void end(bool dropBuffered, StreamTermination how) {
        std::deque<Consumer> consumers;
        std::deque<Producer> producers;
        std::function<void(StreamTermination)> handler;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            if (dropBuffered) {
                buffer_.clear();
                weight_ = 0;
            }
            producers.swap(waitingProducers_);
            consumers.swap(consumers_);
            if (!termination_) {
                termination_ = how;
                handler = std::exchange(onTermination_, {});
            }
        }
        for (auto& consumer : consumers)
            consumer.resumer.resume(std::nullopt);
        for (auto& producer : producers)
            producer.resumer.resume(false);
        if (handler) handler(how);
    }

    const ChannelLimits limits_;
    mutable std::mutex mutex_;
    std::deque<Entry> buffer_;
    std::size_t weight_ = 0;
    std::uint64_t dropped_ = 0;
    bool finished_ = false;
    std::optional<StreamTermination> termination_;
    std::function<void(StreamTermination)> onTermination_;
    std::deque<Consumer> consumers_;
    std::deque<Producer> waitingProducers_;
    std::uint64_t nextId_ = 1;
};

} // namespace velmora
