#include "VelmoraTransport/ReconnectPolicy.h"

#include <algorithm>

namespace velmora {

ReconnectPolicy::ReconnectPolicy(RandomSource& random, std::int64_t initialMs, std::int64_t maxMs,
                                 double jitter)
    : random_(&random), initialMs_(initialMs), maxMs_(maxMs), jitter_(jitter) {}

std::int64_t ReconnectPolicy::nextDelayMs() {
    // Past 30 doublings the base is the cap anyway; stopping there keeps the shift from overflowing.
    std::int64_t base = maxMs_;
    if (attempt_ < 30) {
        // A product beyond the 64-bit range is above any cap, so it yields the cap.
        std::int64_t shifted = 0;
        if (!__builtin_mul_overflow(initialMs_, std::int64_t{1} << attempt_, &shifted))
            base = std::min(maxMs_, shifted);
    }
    ++attempt_;
    const double u = random_->unit();
    const double factor = (2.0 * u - 1.0) * jitter_ + 1.0;
    return static_cast<std::int64_t>(static_cast<double>(base) * factor);
}

} // namespace velmora
