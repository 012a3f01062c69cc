#pragma once

// Small blocks the desktop client shares with its hosts and its own tasks: a fan-out of values to
// any number of streams without replay, one value behind its own mutex, and a stream that stays open
// for ever.

#include "VelmoraCore/AsyncStream.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {

/// Hands every published value to every stream made before it; a stream made later sees only what
/// is published after it (unlike `Broadcaster`, which starts each stream with the latest value).
/// Streams buffer without limit and leave the fan-out when their consumer stops reading.
/// `publish` and `stream` may be called from any thread; nothing here suspends. Destroying the
/// fan-out finishes no stream: its streams simply receive nothing more.
template <class T>
class Events {
public:
    Events() : shared_(std::make_shared<Shared>()) {}
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    /// A new stream of every value published from now on.
    AsyncStream<T> stream() {
        auto [stream, continuation] = AsyncStream<T>::make(Buffering::unbounded());
        std::uint64_t id = 0;
        {
            std::lock_guard lock(shared_->mutex);
            id = shared_->nextId++;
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

    /// Gives `value` to every open stream, in the order of the calls from one thread.
    void publish(const T& value) {
        // Yielding resumes a waiting consumer by posting to its executor, never inline, and the
        // termination handler takes this mutex: so the yields run outside it, in a snapshot.
        std::vector<typename AsyncStream<T>::Continuation> targets;
        {
            std::lock_guard lock(shared_->mutex);
            targets.reserve(shared_->continuations.size());
            for (const auto& [id, continuation] : shared_->continuations)
                targets.push_back(continuation);
        }
        for (const auto& continuation : targets)
            continuation.yield(value);
    }

    /// The number of open streams.
    std::size_t streamCount() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->continuations.size();
    }

private:
    struct Shared {
        std::mutex mutex;
        std::uint64_t nextId = 0;
        std::unordered_map<std::uint64_t, typename AsyncStream<T>::Continuation> continuations;
    };
    std::shared_ptr<Shared> shared_;
};

/// One value behind its own mutex: how the client shares a reference with frame threads and the
/// host's threads that must not wait for its actor. Reading copies the value out.
template <class T>
class Locked {
public:
    explicit Locked(T value = T{}) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        // The old value is released outside the lock: its destructor may take other locks.
        T old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(value_, std::move(value));
        }
    }

private:
    mutable std::mutex mutex_;
    T value_;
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
