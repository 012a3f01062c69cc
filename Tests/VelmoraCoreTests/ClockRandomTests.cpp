/*
 * Proves the unit conversions with a clock whose reading is fixed, and tests the real clock and
 * random source only for order, range and difference, which hold on every run.
 */
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RandomSource.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {
struct FixedClock : DeviceClock {
    std::uint64_t nanos;
    explicit FixedClock(std::uint64_t n) : nanos(n) {}
    std::uint64_t monotonicNanos() const override { return nanos; }
    std::int64_t wallMillis() const override { return 0; }
};
} // namespace

TEST(DeviceClock, DerivedUnitsRoundDown) {
    // One nanosecond short of 2000 µs and of 2 ms: rounding to the nearest would give 2000 and 2
    // here.
    EXPECT_EQ(FixedClock(1'999'999).monotonicMicros(), 1'999u);
    EXPECT_EQ(FixedClock(1'999'999).monotonicMillis(), 1u);
    EXPECT_EQ(FixedClock(999).monotonicMicros(), 0u);
}

TEST(SystemClock, MonotonicStartsSmallAndNeverDecreases) {
    SystemClock a, b;
    auto last = a.monotonicNanos();
    EXPECT_LT(last, 3'600'000'000'000u); // an origin per process keeps values small
    for (int i = 0; i < 1000; ++i) {
        // Alternates between the instances, so an origin per instance instead of per process could
        // make a reading fall below the last one.
        const auto now = (i % 2 ? a : b).monotonicNanos();
        EXPECT_GE(now, last);
        last = now;
    }
    EXPECT_GT(a.wallMillis(), 1'600'000'000'000); // after 2020
}

TEST(SystemRandom, BytesAndUnitStayInRange) {
    SystemRandom r;
    EXPECT_TRUE(r.bytes(0).empty());
    EXPECT_EQ(r.bytes(32).size(), 32u);
    EXPECT_NE(r.bytes(32), r.bytes(32));
    for (int i = 0; i < 10000; ++i) {
        const double u = r.unit();
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
}
