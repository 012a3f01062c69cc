#pragma once

#include <chrono>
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

} // namespace velmora::test
