/*
 * Decides under one mutex whether an occurrence gets its line now or only raises the count handed
 * to the next admitted one.
 */
#include "VelmoraCore/RateLimitedLog.h"

#include "VelmoraCore/DeviceClock.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace velmora {

namespace {

std::uint64_t systemMonotonicNanos() {
    return SystemClock().monotonicNanos();
}

} // namespace

// A negative interval becomes 0, which admits every occurrence; cast unclamped, it would turn into
// a huge unsigned one.
RateLimitedLog::RateLimitedLog(RedactingLogger log, Clock monotonicNanos, std::chrono::nanoseconds interval)
    : log_(std::move(log)), now_(monotonicNanos ? std::move(monotonicNanos) : Clock(systemMonotonicNanos)),
      interval_(static_cast<std::uint64_t>(std::max<std::int64_t>(interval.count(), 0))) {}

std::int64_t RateLimitedLog::admit() {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    // With an interval of 10, a line at 100 suppresses 109 and admits 110.
    if (started_ && now >= lineAt_ && now - lineAt_ < interval_) {
        if (suppressed_ < std::numeric_limits<std::uint64_t>::max()) ++suppressed_;
        return -1;
    }
    started_ = true;
    lineAt_ = now;
    const auto before = std::exchange(suppressed_, 0);
    // Capped so that a huge count can't turn negative and read as suppressed.
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(before, std::numeric_limits<std::int64_t>::max()));
}

std::uint64_t RateLimitedLog::suppressed() const {
    std::lock_guard lock(mutex_);
    return suppressed_;
}

} // namespace velmora
