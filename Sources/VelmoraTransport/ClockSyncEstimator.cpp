/*
 * Keeps a sliding window of clock samples and works out the offset and the shortest round trip
 * afresh on each query, so nothing derived has to be kept in step with `add`.
 */
#include "VelmoraTransport/ClockSyncEstimator.h"

#include <algorithm>
#include <vector>

namespace velmora {

namespace {

// floor((a + b) / 2) without forming a + b, which may not fit: halve each (rounding down) and add
// the half that both odd remainders make together.
std::int64_t floorMean(std::int64_t a, std::int64_t b) {
    // Right shifts round negatives down too: -3 and -4 give -2 + -2 + 0 = -4, the floor of -3.5.
    return (a >> 1) + (b >> 1) + (a & b & 1);
}

std::size_t atLeastOne(std::int64_t value) {
    // Clamped before the cast, which would turn a negative count into a huge one.
    return value < 1 ? 1 : static_cast<std::size_t>(value);
}

} // namespace

ClockSyncEstimator::ClockSyncEstimator(std::int64_t window, std::int64_t best)
    : window_(atLeastOne(window)), best_(atLeastOne(best)) {}

void ClockSyncEstimator::add(const ClockSample& sample) {
    samples_.push_back(sample);
    while (samples_.size() > window_)
        samples_.pop_front();
}

std::optional<std::int64_t> ClockSyncEstimator::offsetUs() const {
    if (samples_.empty()) return std::nullopt;
    std::vector<const ClockSample*> byRtt;
    byRtt.reserve(samples_.size());
    for (const auto& s : samples_)
        byRtt.push_back(&s);
    // Sorting pointers leaves `samples_` in arrival order, which `add` needs to drop the oldest.
    std::ranges::stable_sort(byRtt, {}, [](const ClockSample* s) { return s->rttUs; });
    const std::size_t count = std::min(best_, byRtt.size());
    std::vector<std::int64_t> offsets(count);
    for (std::size_t i = 0; i < count; ++i)
        offsets[i] = byRtt[i]->offsetUs;
    // Still in round-trip order here; the median needs them by value.
    std::ranges::sort(offsets);
    if (count % 2 == 1) return offsets[count / 2];
    return floorMean(offsets[count / 2 - 1], offsets[count / 2]);
}

std::optional<std::int64_t> ClockSyncEstimator::minRttUs() const {
    if (samples_.empty()) return std::nullopt;
    return std::ranges::min(samples_, {}, &ClockSample::rttUs).rttUs;
}

} // namespace velmora
