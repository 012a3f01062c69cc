#pragma once

#include "VelmoraCore/Async.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

/// A stream of values from producers to one consumer whose buffer is bounded by a number of values
/// and by a total weight (for example their size in bytes). A value heavier than the whole weight
/// limit is still let in when the buffer is empty, so nothing is refused for good.
///
/// Producers choose what a full buffer means to them: `offer` never waits and reports `full`;
/// `push` waits until the consumer has made room (back-pressure), in arrival order. The consumer
/// takes values with `next`, which gives nothing once the stream has been finished and drained.
/// Safe to use from any thread; shared by reference (std::shared_ptr).
template <class T>
class BoundedStream {
public:
    struct Limits {
        std::size_t maxValues = std::numeric_limits<std::size_t>::max();
        std::size_t maxWeight = std::numeric_limits<std::size_t>::max();
    };

    enum class Offer { enqueued, full, ended };

    explicit BoundedStream(Limits limits) : limits_(limits) {}
    BoundedStream(const BoundedStream&) = delete;
    BoundedStream& operator=(const BoundedStream&) = delete;

    static std::shared_ptr<BoundedStream> make(Limits limits) {
        return std::make_shared<BoundedStream>(limits);
    }

    /// Adds `value` when there is room; never waits.
    Offer offer(T value, std::size_t weight = 1) {
        std::optional<Resumer<std::optional<T>>> consumer;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return Offer::ended;
            if (!waitingProducers_.empty() || !hasRoom(weight)) return Offer::full;
            if (!(consumer = std::exchange(consumer_, std::nullopt))) {
                enqueue(std::move(value), weight);
                return Offer::enqueued;
            }
        }
        consumer->resume(std::optional<T>(std::move(value)));
        return Offer::enqueued;
    }

    /// Adds `value`, waiting for room first. True once it is in (or taken); false when the stream has
    /// ended, in which case the value is dropped. Cancelling the wait withdraws the value.
    Awaitable<bool> push(T value, std::size_t weight = 1) {
        std::uint64_t id = 0;
        auto setup = [this, &value, &id, weight](const Resumer<bool>& resumer) {
            std::optional<Resumer<std::optional<T>>> consumer;
            bool admitted = false;
            {
                std::lock_guard lock(mutex_);
                if (finished_) {
                    // Ends below, with false.
                } else if (waitingProducers_.empty() && hasRoom(weight)) {
                    admitted = true;
                    if (!(consumer = std::exchange(consumer_, std::nullopt)))
                        enqueue(std::move(value), weight);
                } else {
                    id = nextProducerId_++;
                    waitingProducers_.push_back({id, std::move(value), weight, resumer});
                    return;
                }
            }
            if (consumer) consumer->resume(std::optional<T>(std::move(value)));
            resumer.resume(admitted);
        };
        auto onCancel = [this, &id](const Resumer<bool>& resumer) {
            {
                std::lock_guard lock(mutex_);
                std::erase_if(waitingProducers_, [&](const Producer& p) { return p.id == id; });
            }
            resumer.cancel();
        };
        co_return co_await suspend<bool>(std::move(setup), std::move(onCancel));
    }

    /// No more values: the consumer still takes what is buffered, then gets nothing. Waiting
    /// producers are told false.
    void finish() { end(false); }

    /// The next value, or nothing once the stream has finished and is empty. Cancelling the wait
    /// fails it with operation_aborted and leaves the stream as it was.
    Awaitable<std::optional<T>> next() {
        auto setup = [this](const Resumer<std::optional<T>>& resumer) {
            std::optional<T> value;
            std::vector<Resumer<bool>> admitted;
            {
                std::lock_guard lock(mutex_);
                if (!buffer_.empty()) {
                    value.emplace(std::move(buffer_.front().value));
                    weight_ -= buffer_.front().weight;
                    buffer_.pop_front();
                    admitted = admitWaitingProducers();
                } else if (!finished_) {
                    consumer_ = resumer;
                    return;
                }
            }
            for (auto& producer : admitted)
                producer.resume(true);
            resumer.resume(std::move(value));
        };
        auto onCancel = [this](const Resumer<std::optional<T>>& resumer) {
            {
                std::lock_guard lock(mutex_);
                if (consumer_ && consumer_->sameAs(resumer)) consumer_.reset();
            }
            resumer.cancel();
        };
        co_return co_await suspend<std::optional<T>>(std::move(setup), std::move(onCancel));
    }

    /// The consumer is done: buffered values are dropped, the stream ends and waiting producers are
    /// told false.
    void cancel() { end(true); }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return buffer_.size();
    }
    std::size_t weight() const {
        std::lock_guard lock(mutex_);
        return weight_;
    }
    std::size_t waitingProducers() const {
        std::lock_guard lock(mutex_);
        return waitingProducers_.size();
    }
    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    const Limits& limits() const { return limits_; }

private:
    struct Entry {
        T value;
        std::size_t weight;
    };
    struct Producer {
        std::uint64_t id;
        T value;
        std::size_t weight;
        Resumer<bool> resumer;
    };

    bool hasRoom(std::size_t weight) const {
        if (buffer_.empty()) return true;
        return buffer_.size() < limits_.maxValues && weight_ <= limits_.maxWeight &&
               weight <= limits_.maxWeight - weight_;
    }

    void enqueue(T value, std::size_t weight) {
        buffer_.push_back({std::move(value), weight});
        weight_ += weight;
    }

    std::vector<Resumer<bool>> admitWaitingProducers() {
        std::vector<Resumer<bool>> admitted;
        while (!waitingProducers_.empty() && hasRoom(waitingProducers_.front().weight)) {
            auto producer = std::move(waitingProducers_.front());
            waitingProducers_.pop_front();
            enqueue(std::move(producer.value), producer.weight);
            admitted.push_back(producer.resumer);
        }
        return admitted;
    }

    void end(bool dropBuffered) {
        std::optional<Resumer<std::optional<T>>> consumer;
        std::deque<Producer> producers;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            if (dropBuffered) {
                buffer_.clear();
                weight_ = 0;
            }
            producers.swap(waitingProducers_);
            consumer = std::exchange(consumer_, std::nullopt);
        }
        if (consumer) consumer->resume(std::nullopt);
        for (auto& producer : producers)
            producer.resumer.resume(false);
    }

    const Limits limits_;
    mutable std::mutex mutex_;
    std::deque<Entry> buffer_;
    std::size_t weight_ = 0;
    bool finished_ = false;
    std::optional<Resumer<std::optional<T>>> consumer_;
    std::deque<Producer> waitingProducers_;
    std::uint64_t nextProducerId_ = 1;
};

} // namespace velmora
