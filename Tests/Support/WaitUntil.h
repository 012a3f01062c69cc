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

/// Polls `done` every millisecond until it holds; false only once `progress()` (a count that grows
/// while the awaited work moves on) has stayed the same for `idle`. For work whose length follows the
/// machine (many transfers under a sanitizer on a busy machine): a hang guard on the work's progress,
/// not on its whole length.
template <class Predicate, class Progress>
bool waitWhileProgressing(Predicate done, Progress progress,
                          std::chrono::milliseconds idle = std::chrono::seconds(20)) {
    auto seen = progress();
    auto deadline = std::chrono::steady_clock::now() + idle;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (const auto current = progress(); current != seen) {
            seen = current;
            deadline = now + idle;
        } else if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace velmora::test
