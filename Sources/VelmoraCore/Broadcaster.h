#pragma once

#include "VelmoraCore/AsyncStream.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace velmora {

/// Holds the latest value of a state and hands out streams that yield it and every later value.
/// Connection and feature states all reach their watchers this way. Streams buffer without limit, so
/// a slow watcher never blocks a publisher and never misses a value; a stream unregisters itself when
/// its consumer stops. Safe to use from any thread; nothing here suspends.
template <class T>
class Broadcaster {
public:
    explicit Broadcaster(T initial) : shared_(std::make_shared<Shared>(std::move(initial))) {}

    /// A copy of the current value.
    T value() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->latest;
    }

    /// A new stream whose first element is the current value, followed by every later publish in
    /// publish order.
    AsyncStream<T> stream() {
        auto [stream, continuation] = AsyncStream<T>::make(Buffering::unbounded());
        std::uint64_t id = 0;
        {
            std::lock_guard lock(shared_->mutex);
            id = shared_->nextId++;
            // The first element goes in while the lock is held, so a publish racing this call can
            // never overtake it.
            continuation.yield(shared_->latest);
            shared_->continuations.emplace(id, continuation);
        }
        std::weak_ptr<Shared> weak = shared_;
        continuation.onTermination([weak, id](StreamTermination) {
            if (auto shared = weak.lock()) {
                std::lock_guard lock(shared->mutex);
                shared->continuations.erase(id);
            }
        });
        return std::move(stream);
    }

    /// Makes `value` current and delivers it to every stream, even when it equals the previous one.
    void publish(T value) {
        std::vector<typename AsyncStream<T>::Continuation> targets;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->latest = value;
            targets.reserve(shared_->continuations.size());
            for (const auto& [id, continuation] : shared_->continuations)
                targets.push_back(continuation);
        }
        for (const auto& continuation : targets)
            continuation.yield(value);
    }

    /// The number of registered streams.
    std::size_t streamCount() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->continuations.size();
    }

private:
    struct Shared {
        explicit Shared(T initial) : latest(std::move(initial)) {}
        std::mutex mutex;
        T latest;
        std::uint64_t nextId = 0;
        std::unordered_map<std::uint64_t, typename AsyncStream<T>::Continuation> continuations;
    };
    std::shared_ptr<Shared> shared_;
};

} // namespace velmora
