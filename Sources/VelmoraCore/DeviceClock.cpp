#include "VelmoraCore/DeviceClock.h"

#include <chrono>
#include <ctime>

namespace velmora {

namespace {

std::uint64_t rawMonotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

} // namespace

std::uint64_t SystemClock::monotonicNanos() const {
    // One origin for the whole process, set by whichever call comes first (thread-safe static).
    static const std::uint64_t origin = rawMonotonicNanos();
    return rawMonotonicNanos() - origin;
}

std::int64_t SystemClock::wallMillis() const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const double seconds = std::chrono::duration<double>(now).count();
    return static_cast<std::int64_t>(seconds * 1000.0);
}

} // namespace velmora
