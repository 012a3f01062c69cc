#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::test {

/// Polls `done` every millisecond until it holds or `limit` has passed; true when it held. For tests
/// that wait on other threads: the bound keeps a lost wake-up or turn from hanging the suite, and
/// is a hang guard, never a measure of speed.
template <class Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// A count of steps that other threads take, waited on step by step: `waitFor` returns as soon as the
/// count reaches its target, and gives up only once no step came for `idle`. For work whose length
/// follows the machine (many transfers under a sanitizer on a busy machine): a hang guard on the
/// work's progress, not on its whole length.
class StepCount {
public:
    void step() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    int load() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool waitFor(int target, std::chrono::milliseconds idle = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        while (count_ < target) {
            const int seen = count_;
            if (!changed_.wait_for(lock, idle, [&] { return count_ != seen; })) return false;
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

} // namespace velmora::test
