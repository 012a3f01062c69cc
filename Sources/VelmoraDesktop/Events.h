#pragma once

// Small blocks the desktop client shares with its hosts and its own tasks: a fan-out of values to
// any number of streams without replay (Core's `Events`) and one value behind its own mutex.

#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/Broadcaster.h"

#include <mutex>
#include <utility>

namespace velmora {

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

} // namespace velmora
