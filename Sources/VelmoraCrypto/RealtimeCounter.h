#pragma once

#include <cstdint>
#include <mutex>

namespace velmora {

/// The send counter of one realtime session, shared by everything that sends on it. Each call of
/// `next` gives a value no other call of this counter gives: 1, 2, 3, ...; it never gives 0, so no
/// nonce repeats under the session's key. Safe on any thread.
class RealtimeCounter {
public:
    RealtimeCounter() = default;
    RealtimeCounter(const RealtimeCounter&) = delete;
    RealtimeCounter& operator=(const RealtimeCounter&) = delete;

    std::uint64_t next() {
        std::lock_guard lock(lock_);
        return ++value_;
    }

private:
    std::mutex lock_;
    std::uint64_t value_ = 0;
};

} // namespace velmora
