#pragma once

#include <mutex>

namespace velmora {

/// What stops a connection's follower tasks from publishing once the connection is being taken
/// down: a follower publishes into the client's broadcasters only through `publish`, which does
/// nothing after `close`. `close` waits for a publish under way, so nothing a follower publishes can
/// land after the final values that `disconnect` publishes. Any thread.
class FollowerGate {
public:
    /// Runs `publish` unless the gate is closed; whether it ran.
    template <class Publish>
    bool publish(Publish&& publish) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        publish();
        return true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
};

} // namespace velmora
