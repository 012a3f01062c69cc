#include "VelmoraCrypto/ReplayWindow.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velmora;

TEST(ReplayWindow, SizeMustBeAPositiveMultipleOf64) {
    for (std::int64_t size : {0, -64, 63, 65, 100})
        EXPECT_THROW(ReplayWindow{size}, std::invalid_argument) << size;
    EXPECT_EQ(ReplayWindow(64).size(), 64u);
    EXPECT_EQ(ReplayWindow(4'096).highest(), 0u);
}

TEST(ReplayWindow, CheckAndCommit) {
    ReplayWindow w(64);
    EXPECT_FALSE(w.check(0));
    EXPECT_TRUE(w.check(1));
    EXPECT_TRUE(w.check(1'000'000));
    w.commit(100);
    EXPECT_EQ(w.highest(), 100u);
    EXPECT_FALSE(w.check(100));
    EXPECT_TRUE(w.check(101));
    EXPECT_TRUE(w.check(37));  // 100 − 63: the oldest counter the window still holds
    EXPECT_FALSE(w.check(36)); // 100 − 64: below the window
    w.commit(37);
    EXPECT_FALSE(w.check(37));
    EXPECT_EQ(w.highest(), 100u) << "committing below the highest never lowers it";
}

TEST(ReplayWindow, SlidingClearsOnlyTheSkippedCounters) {
    ReplayWindow w(64);
    w.commit(100);
    w.commit(90);
    // A jump of 63 keeps counters 100 and 90 inside the window and remembered...
    w.commit(163);
    EXPECT_FALSE(w.check(100));
    EXPECT_TRUE(w.check(101));
    EXPECT_TRUE(w.check(162));
    EXPECT_FALSE(w.check(99)) << "163 − 99 = 64: below the window";
    // ...and the bits of skipped counters that shared positions with old ones were cleared: 101..162
    // wrap around the 64-bit map and reuse the positions of 37..98.
    for (std::uint64_t c = 101; c <= 162; ++c)
        ASSERT_TRUE(w.check(c)) << c;

    // A jump of exactly the size clears the whole map.
    ReplayWindow v(128);
    for (std::uint64_t c = 1; c <= 128; ++c)
        v.commit(c);
    v.commit(256);
    for (std::uint64_t c = 129; c < 256; ++c)
        ASSERT_TRUE(v.check(c)) << c;
    EXPECT_FALSE(v.check(128));
    EXPECT_FALSE(v.check(256));
}

TEST(ReplayWindow, RandomOrderAgainstASimpleModel) {
    // Every counter accepted once at most, and exactly the unseen ones within size of the highest.
    ReplayWindow w(256);
    std::vector<bool> seen(5'000, false);
    std::uint64_t highest = 0;
    std::uint64_t state = 12'345;
    for (int i = 0; i < 20'000; ++i) {
        state = state * 6'364'136'223'846'793'005ull + 1'442'695'040'888'963'407ull;
        const std::uint64_t c = 1 + (state >> 33) % (seen.size() - 1);
        const bool expected = c > highest || (highest - c < 256 && !seen[c]);
        ASSERT_EQ(w.check(c), expected) << c;
        if (expected) {
            w.commit(c);
            seen[c] = true;
            highest = std::max(highest, c);
        }
    }
}
