#pragma once

#include "VelmoraCore/Broadcaster.h"

#include <cstdint>
#include <mutex>

namespace velmora {

/// A number that says "read again": every `bump` publishes the previous value plus one (wrapping).
/// The value carries no meaning beyond having changed. Bumps from several tasks at once each publish
/// their own value. Any thread.
class ChangeCounter {
public:
    ChangeCounter() = default;
    ChangeCounter(const ChangeCounter&) = delete;
    ChangeCounter& operator=(const ChangeCounter&) = delete;

    void bump() {
        std::lock_guard lock(mutex_);
        value_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(value_) + 1);
        out_.publish(value_);
    }
    std::int64_t value() const { return out_.value(); }
    /// The current value first, then every later one.
    AsyncStream<std::int64_t> stream() { return out_.stream(); }

private:
    std::mutex mutex_;
    std::int64_t value_ = 0;
    Broadcaster<std::int64_t> out_{0};
};

} // namespace velmora
