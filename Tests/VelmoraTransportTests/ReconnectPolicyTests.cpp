/*
 * Pins down the delays a reconnect policy hands out, using a random source that returns a fixed
 * number so that each result can be worked out exactly. Successive calls double a base delay up to
 * a cap, and each draw scales the base by a jitter factor. The tests cover growth and reset, the
 * jitter range, and the large attempts and values where shifting must give way to the cap.
 */
#include "VelmoraTransport/ReconnectPolicy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace velmora {
namespace {

// A random source whose every unit draw is the value the test chose.
class FixedUnit final : public RandomSource {
public:
    explicit FixedUnit(double drawn) : value(drawn) {}
    Bytes bytes(std::size_t) override { throw std::logic_error("the policy draws no bytes"); }
    double unit() override {
        ++draws;
        return value;
    }
    double value;
    int draws = 0;
};

// Each call moves the policy on by one attempt, so the results depend on what was drawn before.
std::vector<std::int64_t> delays(ReconnectPolicy& policy, int count) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < count; ++i)
        out.push_back(policy.nextDelayMs());
    return out;
}

TEST(ReconnectPolicy, DoublesUpToTheCapAndStartsAgainAfterReset) {
    FixedUnit random(0.5); // factor exactly 1
    ReconnectPolicy policy(random, 250, 8'000, 0.2);
    // The sixth delay is 250 times 32, exactly 8000; the seventh would be 16000 and is held at the
    // cap.
    EXPECT_EQ(delays(policy, 7), (std::vector<std::int64_t>{250, 500, 1'000, 2'000, 4'000, 8'000, 8'000}));
    EXPECT_EQ(random.draws, 7); // one draw per delay
    policy.reset();
    EXPECT_EQ(policy.attempt(), 0);
    EXPECT_EQ(policy.nextDelayMs(), 250);
}

TEST(ReconnectPolicy, JitterSpreadsTheFirstDelayAndTruncates) {
    struct Case {
        double u;
        std::int64_t expected;
    };
    // The factor runs from 0.8 at a draw of 0 towards 1.2 at 1. A draw of 0.995 gives 1.198, and
    // 250 times that is 299.5, cut to 299 and not rounded up.
    for (const auto& c : {Case{0.0, 200}, Case{0.25, 225}, Case{0.5, 250}, Case{0.995, 299}}) {
        FixedUnit random(c.u);
        ReconnectPolicy policy(random, 250, 8'000, 0.2);
        EXPECT_EQ(policy.nextDelayMs(), c.expected) << "u = " << c.u;
    }
}

TEST(ReconnectPolicy, LaterDelaysStayWithinTheJitterBand) {
    for (const double u : {0.0, 0.999999}) {
        FixedUnit random(u);
        ReconnectPolicy policy(random, 250, 8'000, 0.2);
        const auto got = delays(policy, 10);
        const std::vector<std::int64_t> bases{250,   500,   1'000, 2'000, 4'000,
                                              8'000, 8'000, 8'000, 8'000, 8'000};
        for (std::size_t i = 0; i < got.size(); ++i) {
            // The band surrounds the capped base too: for 8000 it is 6400 to 9600, so a delay
            // somewhat above the cap is accepted.
            EXPECT_GE(got[i], bases[i] * 8 / 10) << "call " << i;
            EXPECT_LE(got[i], bases[i] * 12 / 10) << "call " << i;
        }
    }
}

TEST(ReconnectPolicy, WithoutJitterEveryDelayIsItsBase) {
    // Two different draws must give the same delays, since zero jitter leaves the factor at 1.
    for (const double u : {0.0, 0.7}) {
        FixedUnit random(u);
        ReconnectPolicy policy(random, 100, 1'000, 0.0);
        EXPECT_EQ(delays(policy, 6), (std::vector<std::int64_t>{100, 200, 400, 800, 1'000, 1'000}));
    }
}

TEST(ReconnectPolicy, FromTheThirtiethAttemptOnTheBaseIsTheCapWithoutShifting) {
    FixedUnit random(0.5);
    // Far above 2^30, so that an attempt that still shifted could be told apart from one that
    // returned the cap.
    const std::int64_t cap = std::int64_t{1} << 40;
    ReconnectPolicy policy(random, 1, cap, 0.2);
    const auto got = delays(policy, 32);
    EXPECT_EQ(got[29], std::int64_t{1} << 29); // attempt 29: still shifted
    EXPECT_EQ(got[30], cap);                   // attempt 30: the cap, not 2^30
    EXPECT_EQ(got[31], cap);
}

TEST(ReconnectPolicy, AShiftBeyondTheIntegerRangeGivesTheCap) {
    FixedUnit random(0.5);
    // Both exactly representable as doubles, so that the jitter arithmetic keeps them whole.
    const std::int64_t big = std::int64_t{1} << 62;
    // This is 2^62 plus 2^61, which still fits in a signed 64-bit integer, whereas doubling the
    // base does not.
    const std::int64_t cap = big + (big >> 1);
    ReconnectPolicy policy(random, big, cap, 0.0);
    EXPECT_EQ(policy.nextDelayMs(), big); // min(cap, 2^62)
    EXPECT_EQ(policy.nextDelayMs(), cap); // 2^63 does not fit: the cap, not a wrapped value
}

} // namespace
} // namespace velmora
