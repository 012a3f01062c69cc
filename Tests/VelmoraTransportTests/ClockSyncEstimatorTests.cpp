#include "VelmoraTransport/ClockSyncEstimator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace velmora {
namespace {

constexpr auto maxI64 = std::numeric_limits<std::int64_t>::max();
constexpr auto minI64 = std::numeric_limits<std::int64_t>::min();

TEST(ClockSample, OffsetAndRoundTripOfOneExchange) {
    struct Case {
        std::int64_t t0, t1, t2, t3;
        std::optional<ClockSample> expected;
    };
    const std::vector<Case> cases{
        {1'000, 1'600, 1'700, 1'300, ClockSample{500, 200}},
        {0, 0, 0, 3, ClockSample{-2, 3}},     // s = −3: floor, not truncation
        {0, 7, 0, 0, ClockSample{3, 7}},      // s = 7
        {1, 0, 0, 0, ClockSample{-1, -1}},    // s = −1
        {minI64, maxI64, 0, 0, std::nullopt}, // t1 − t0 does not fit
        {0, maxI64, 1, 0, std::nullopt},      // the sum does not fit
        {0, 1, 0, maxI64, std::nullopt},      // the round trip does not fit
        {0, 0, minI64, 1, std::nullopt},      // t2 − t3 does not fit
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClockSample::of(c.t0, c.t1, c.t2, c.t3), c.expected)
            << c.t0 << " " << c.t1 << " " << c.t2 << " " << c.t3;
}

TEST(ClockSample, PongsThatCannotDescribeAnExchangeAreRefusedBeforeAnyArithmetic) {
    constexpr std::uint64_t half = std::uint64_t{1} << 63;
    struct Case {
        ClockSyncPong pong;
        std::int64_t t3;
        std::optional<ClockSample> expected;
    };
    const std::vector<Case> cases{
        {{1'000, 1'600, 1'700}, 1'300, ClockSample{500, 200}},
        {{half, 0, 0}, 0, std::nullopt}, // times of 2^63 or more do not fit the arithmetic
        {{0, half, half}, 10, std::nullopt},
        {{0, 0, ~std::uint64_t{0}}, 10, std::nullopt},
        {{500, 10, 20}, 400, std::nullopt},  // answered before the ping left
        {{0, 20, 10}, 100, std::nullopt},    // sent back before it arrived
        {{0, 0, 100}, 50, std::nullopt},     // held longer than the whole round trip
        {{0, 0, 50}, 50, ClockSample{0, 0}}, // a round trip of zero is possible
        {{0, static_cast<std::uint64_t>(maxI64), static_cast<std::uint64_t>(maxI64)},
         maxI64,
         ClockSample{maxI64 / 2, maxI64}}, // the largest times still fit
        {{0, static_cast<std::uint64_t>(maxI64), static_cast<std::uint64_t>(maxI64)},
         0,
         std::nullopt}, // usable times whose offset sum overflows
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClockSample::fromPong(c.pong, c.t3), c.expected)
            << c.pong.t0 << " " << c.pong.t1 << " " << c.pong.t2 << " " << c.t3;
}

TEST(ClockSyncEstimator, EmptyEstimatorKnowsNothing) {
    const ClockSyncEstimator estimator(16, 4);
    EXPECT_EQ(estimator.offsetUs(), std::nullopt);
    EXPECT_EQ(estimator.minRttUs(), std::nullopt);
    EXPECT_EQ(estimator.sampleCount(), 0);
}

TEST(ClockSyncEstimator, KeepsOnlyTheWindow) {
    ClockSyncEstimator estimator(16, 4);
    estimator.add({1'000, 1}); // the fastest sample, and the oldest
    for (int i = 0; i < 16; ++i)
        estimator.add({i, 100 + i});
    EXPECT_EQ(estimator.sampleCount(), 16);
    EXPECT_EQ(estimator.minRttUs(), 100); // the first one is gone
    EXPECT_EQ(estimator.offsetUs(), 1);   // offsets 0..3 of the four fastest: floor(1.5)
}

TEST(ClockSyncEstimator, MedianOfTheFastestSamples) {
    struct Case {
        const char* name;
        std::int64_t best;
        std::vector<ClockSample> samples;
        std::int64_t expected;
    };
    const std::vector<Case> cases{
        {"slowest left out", 4, {{100, 50}, {10, 5}, {20, 6}, {30, 7}, {41, 8}}, 25},
        {"three: the middle one", 4, {{30, 1}, {-5, 2}, {7, 3}}, 7},
        {"one", 4, {{-9, 10}}, -9},
        {"two middles -1 and -2", 4, {{-1, 1}, {-2, 2}, {-10, 3}, {5, 4}}, -2},
        {"equal round trips: the older wins the last place", 1, {{10, 5}, {20, 5}}, 10},
        {"equal round trips among several", 3, {{1, 9}, {2, 9}, {3, 9}, {4, 9}}, 2},
        {"mean of the largest offsets", 2, {{maxI64, 1}, {maxI64 - 1, 1}}, maxI64 - 1},
        {"mean of the smallest offsets", 2, {{minI64, 1}, {minI64 + 1, 1}}, minI64},
        {"mean of both extremes", 2, {{minI64, 1}, {maxI64, 1}}, -1},
    };
    for (const auto& c : cases) {
        ClockSyncEstimator estimator(16, c.best);
        for (const auto& s : c.samples)
            estimator.add(s);
        EXPECT_EQ(estimator.offsetUs(), c.expected) << c.name;
    }
}

} // namespace
} // namespace velmora
