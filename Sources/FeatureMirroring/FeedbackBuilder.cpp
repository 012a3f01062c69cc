/*
 * Gathers what happens between two reports and condenses it into one feedback message. Packets,
 * finished frames and presentations feed counters and sample lists; flush derives loss, delay
 * gradient, jitter and frame rate from them, then zeroes the window's counters. Jitter, delay
 * samples, presentation times and the last frame numbers survive a flush, so a short window still
 * has history behind it.
 */
#include "FeatureMirroring/FeedbackBuilder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {

namespace {

// Doubles become integers only after clamping to the target's range: converting a value outside
// it (or not a number) is undefined.
template <class Integer>
Integer clampToInteger(double value) {
    // NaN fails both comparisons below and would reach the cast.
    if (std::isnan(value)) return 0;
    constexpr auto low = static_cast<double>(std::numeric_limits<Integer>::min());
    // For 64-bit types the maximum rounds up to a power of two as a double, so the test must be >=
    // to keep that value from the cast.
    constexpr auto high = static_cast<double>(std::numeric_limits<Integer>::max());
    if (value <= low) return std::numeric_limits<Integer>::min();
    if (value >= high) return std::numeric_limits<Integer>::max();
    return static_cast<Integer>(value);
}

} // namespace

void FeedbackBuilder::packet(std::uint64_t count, std::uint64_t nowUs) {
    // Applies only until a start is set; afterwards each flush sets the next one.
    if (!windowStartUs) windowStartUs = nowUs;
    bytes += count;
}

void FeedbackBuilder::frameDone(std::uint32_t frameID, std::int64_t fragments, std::int64_t received,
                                std::optional<std::int64_t> minOwdUs, bool complete, std::uint64_t nowUs) {
    fragmentsExpected += fragments;
    // Capped per frame, so a surplus in one frame cannot hide another's loss in the totals.
    fragmentsReceived += std::min(fragments, received);
    if (complete) lastComplete = frameID;
    // Without a delay, the previous one stays as the reference for the next frame that has one.
    if (!minOwdUs) return;
    if (lastFrameOwd) {
        // In doubles: the difference of two far-apart delays does not fit 64 bits.
        const double change = std::fabs(static_cast<double>(*minOwdUs) - static_cast<double>(*lastFrameOwd));
        // Moving average with weight 1/16: from 0, two changes of 1600 give 100, then 193.75.
        jitterUs += (change - jitterUs) * 0.0625;
    }
    lastFrameOwd = minOwdUs;
    frameOwd.push_back({nowUs, *minOwdUs});
}

void FeedbackBuilder::presented(std::uint32_t frameID, std::uint64_t nowUs) {
    lastPresented = frameID;
    presentedTimes.push_back(nowUs);
    // The subtraction is unsigned, so times must not run backwards: a t after nowUs would wrap and
    // be erased.
    std::erase_if(presentedTimes, [nowUs](std::uint64_t t) { return nowUs - t > 1'000'000; });
}

std::int64_t FeedbackBuilder::trend(const std::vector<OwdSample>& samples) {
    const auto n = samples.size();
    if (n <= 1) return 0;
    double meanAt = 0, meanOwd = 0;
    for (const auto& s : samples) {
        meanAt += static_cast<double>(s.at);
        meanOwd += static_cast<double>(s.owd);
    }
    meanAt /= static_cast<double>(n);
    meanOwd /= static_cast<double>(n);
    double numerator = 0, denominator = 0;
    for (const auto& s : samples) {
        const double dx = static_cast<double>(s.at) - meanAt;
        numerator += dx * (static_cast<double>(s.owd) - meanOwd);
        denominator += dx * dx;
    }
    if (denominator == 0) return 0;
    // Delays 0 and 200 taken 100000 us apart have slope 0.002, reported as 100.
    return clampToInteger<std::int64_t>(std::round(numerator / denominator * gradientPerUs));
}

RtFeedback FeedbackBuilder::flush(std::uint64_t nowUs) {
    const std::uint64_t start = windowStartUs.value_or(nowUs);
    std::int64_t loss = 0;
    // With 200 expected and 190 received the loss is 50; the guard avoids dividing by zero in a
    // window without fragments.
    if (fragmentsExpected >= 1) loss = (fragmentsExpected - fragmentsReceived) * 1'000 / fragmentsExpected;
    // Until the clock passes the trend window, the subtraction would wrap and nothing is old
    // enough to drop.
    if (nowUs > trendWindowUs)
        std::erase_if(frameOwd, [cut = nowUs - trendWindowUs](const OwdSample& s) { return s.at < cut; });
    const auto gradient = trend(frameOwd);

    RtFeedback report;
    const std::uint64_t windowMs = nowUs > start ? (nowUs - start) / 1'000 : 0;
    report.windowMs = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(windowMs, 1, UINT32_MAX));
    report.receivedBytes = static_cast<std::uint32_t>(bytes);
    report.lossPermille = static_cast<std::uint16_t>(std::clamp<std::int64_t>(loss, 0, 1'000));
    report.fecRecovered = static_cast<std::uint16_t>(std::clamp<std::int64_t>(fecRecovered, 0, 65'535));
    report.nacksSent = static_cast<std::uint16_t>(std::clamp<std::int64_t>(nacks, 0, 65'535));
    report.owdGradientUs =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(gradient, INT32_MIN, INT32_MAX));
    report.jitterUs = clampToInteger<std::uint32_t>(std::trunc(jitterUs));
    report.lastCompleteFrameID = lastComplete;
    report.lastPresentedFrameID = lastPresented;
    report.presentedFpsX10 = static_cast<std::uint16_t>(
        std::min<std::uint64_t>(10 * static_cast<std::uint64_t>(presentedTimes.size()), 65'535));

    windowStartUs = nowUs;
    bytes = 0;
    fragmentsReceived = 0;
    fragmentsExpected = 0;
    fecRecovered = 0;
    nacks = 0;
    return report;
}

} // namespace velmora
