#pragma once

#include "VelmoraCore/AsyncStream.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {

namespace detail {

/// The bookkeeping both fan-outs share: open streams by id, registered and published under one
/// mutex, delivered outside it. With `keepsLatest` it also holds the last value and gives it to each
/// new stream first. Streams buffer without limit and leave when their consumer stops reading.
template <class T, bool keepsLatest>
class FanOut {
public:
    FanOut(const FanOut&) = delete;
    FanOut& operator=(const FanOut&) = delete;

    /// The number of open streams.
    std::size_t streamCount() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->continuations.size();
    }

protected:
    explicit FanOut(std::optional<T> latest = std::nullopt)
        : shared_(std::make_shared<Shared>(std::move(latest))) {}

    AsyncStream<T> makeStream() {
        auto [stream, continuation] = AsyncStream<T>::make(Buffering::unbounded());
        std::uint64_t id = 0;
        {
            std::lock_guard lock(shared_->mutex);
            id = shared_->nextId++;
            // The first element goes in while the lock is held, so a publish racing this call can
            // never overtake it.
            if constexpr (keepsLatest) continuation.yield(*shared_->latest);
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

    void deliver(const T& value) {
        // Yielding resumes a waiting consumer by posting to its executor, never inline, and the
        // termination handler takes this mutex: so the yields run outside it, in a snapshot.
        std::vector<typename AsyncStream<T>::Continuation> targets;
        {
            std::lock_guard lock(shared_->mutex);
            if constexpr (keepsLatest) shared_->latest = value;
            targets.reserve(shared_->continuations.size());
            for (const auto& [id, continuation] : shared_->continuations)
                targets.push_back(continuation);
        }
        for (const auto& continuation : targets)
            continuation.yield(value);
    }

    T latest() const {
        std::lock_guard lock(shared_->mutex);
        return *shared_->latest;
    }

private:
    struct Shared {
        explicit Shared(std::optional<T> value) : latest(std::move(value)) {}
        std::mutex mutex;
        std::optional<T> latest;
        std::uint64_t nextId = 0;
        std::unordered_map<std::uint64_t, typename AsyncStream<T>::Continuation> continuations;
    };
    std::shared_ptr<Shared> shared_;
};

} // namespace detail

/// Holds the latest value of a state and hands out streams that yield it and every later value.
/// Connection and feature states all reach their watchers this way. Streams buffer without limit, so
/// a slow watcher never blocks a publisher and never misses a value; a stream unregisters itself when
/// its consumer stops. Safe to use from any thread; nothing here suspends.
template <class T>
class Broadcaster : public detail::FanOut<T, true> {
public:
    explicit Broadcaster(T initial) : detail::FanOut<T, true>(std::move(initial)) {}

    /// A copy of the current value.
    T value() const { return this->latest(); }

    /// A new stream whose first element is the current value, followed by every later publish in
    /// publish order.
    AsyncStream<T> stream() { return this->makeStream(); }

    /// Makes `value` current and delivers it to every stream, even when it equals the previous one.
    void publish(T value) { this->deliver(value); }
};

/// Hands every published value to every stream made before it; a stream made later sees only what
/// is published after it (unlike `Broadcaster`, which starts each stream with the latest value).
/// `publish` and `stream` may be called from any thread; nothing here suspends. Destroying it
/// finishes no stream: its streams simply receive nothing more.
template <class T>
class Events : public detail::FanOut<T, false> {
public:
    Events() = default;

    /// A new stream of every value published from now on.
    AsyncStream<T> stream() { return this->makeStream(); }

    /// Gives `value` to every open stream, in the order of the calls from one thread.
    void publish(const T& value) { this->deliver(value); }
};

} // namespace velmora
