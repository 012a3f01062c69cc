/*
 * Checks the impairment model on made-up clock times, so nothing here sleeps and fixed seeds make
 * the random cases repeatable. The model is asked directly for a datagram's arrival times, where
 * an empty list means loss, and its counters are compared with the profile. ImpairedQueue is then
 * driven by sending at given times and asking what is due at later ones.
 */
#include "Support/NetworkImpairment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

struct RateCase {
    const char* name;
    ImpairmentProfile profile;
    double expectedLoss;
};

// Runs of consecutive losses, to tell bursts from independent loss.
double meanLossRun(NetworkImpairment& model, int datagrams) {
    int runs = 0;
    int lost = 0;
    bool inRun = false;
    for (int i = 0; i < datagrams; ++i) {
        const bool gone = model.arrivals(std::chrono::milliseconds(i)).empty();
        if (gone) {
            ++lost;
            if (!inRun) ++runs;
        }
        inRun = gone;
    }
    // Kept, lost, lost, kept, lost gives 3 losses in 2 runs, so 1.5; with no loss the result is 0,
    // not a division by zero.
    return runs == 0 ? 0 : double(lost) / runs;
}

} // namespace

TEST(NetworkImpairment, LossRatesMatchTheirProfiles) {
    const RateCase cases[] = {
        {"clean", ImpairmentProfile::clean(), 0.0},
        {"2 % random", ImpairmentProfile::lossy(0.02), 0.02},
        {"10 % random", ImpairmentProfile::lossy(0.10), 0.10},
        {"5 % in bursts of 8", ImpairmentProfile::bursty(0.05, 8), 0.05},
    };
    for (const auto& c : cases) {
        NetworkImpairment model(c.profile, 7);
        for (int i = 0; i < 200'000; ++i)
            model.arrivals(std::chrono::microseconds(i));
        const double rate = double(model.stats().lost) / double(model.stats().offered);
        EXPECT_NEAR(rate, c.expectedLoss, 0.01) << c.name;
    }
}

TEST(NetworkImpairment, BurstyLossComesInRunsAndRandomLossMostlyDoesNot) {
    NetworkImpairment bursty(ImpairmentProfile::bursty(0.05, 8), 3);
    NetworkImpairment random(ImpairmentProfile::lossy(0.05), 3);
    // Independent loss at 5 % gives runs of 1 / 0.95, about 1.05 on average, so 1.2 leaves room
    // for chance; bursts set to 8 must stay well above that.
    EXPECT_GT(meanLossRun(bursty, 200'000), 5.0);
    EXPECT_LT(meanLossRun(random, 200'000), 1.2);
}

// Loss, jitter and duplication are all switched on, so the comparison covers the arrival times and
// the number of copies as well as the losses.
TEST(NetworkImpairment, SameSeedSameFate) {
    ImpairmentProfile p = ImpairmentProfile::lossy(0.3);
    p.jitter = 4ms;
    p.duplicate = 0.1;
    NetworkImpairment a(p, 99), b(p, 99);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(a.arrivals(std::chrono::milliseconds(i)), b.arrivals(std::chrono::milliseconds(i)));
}

TEST(ImpairedQueue, DelaysReordersAndDuplicatesInArrivalOrder) {
    ImpairmentProfile p;
    p.delay = 10ms;
    ImpairedQueue<int> plain(p);
    for (int i = 0; i < 5; ++i)
        plain.send(i, std::chrono::milliseconds(i));
    // Sent at 0 to 4 ms with a 10 ms delay, the items arrive at 10 to 14 ms. due hands over those
    // whose time has come and removes them, so 12 ms is next after the call at 11 ms.
    EXPECT_TRUE(plain.due(9ms).empty());
    EXPECT_EQ(plain.due(11ms), (std::vector<int>{0, 1}));
    EXPECT_EQ(plain.nextArrival(), 12ms);
    EXPECT_EQ(plain.due(1s), (std::vector<int>{2, 3, 4}));

    // Held back 3 ms, the first datagram is overtaken by the second, sent 1 ms later.
    ImpairmentProfile holdBack = p;
    holdBack.reorder = 1;
    holdBack.reorderDelay = 3ms;
    NetworkImpairment held(holdBack);
    EXPECT_EQ(held.arrivals(0ms), (std::vector<std::chrono::nanoseconds>{13ms}));
    EXPECT_EQ(held.stats().reordered, 1u);

    // Each item arrives twice, at 0 ms and again 1 ms later, so both originals come before either
    // copy.
    ImpairedQueue<std::string> twice(ImpairmentProfile{.duplicate = 1, .duplicateGap = 1ms});
    twice.send("a", 0ms);
    twice.send("b", 0ms);
    EXPECT_EQ(twice.due(0ms), (std::vector<std::string>{"a", "b"})) << "same arrival keeps sending order";
    EXPECT_EQ(twice.due(1ms), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(twice.stats().duplicated, 2u);
}
