// The real-clock relay over the impairment model: what it delivers, in which order, and when.

#include "Support/ImpairedRelay.h"
#include "Support/RealtimeTestPeer.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// Stamps each datagram on delivery, under the mutex because the relay delivers while the test
// thread polls size. The callback captures this, so a collector is declared before its relay and
// outlives it.
struct Collector {
    std::mutex mutex;
    std::vector<std::pair<Bytes, std::chrono::steady_clock::time_point>> got;
    ImpairedRelay::Deliver deliver() {
        return [this](const Bytes& d) {
            std::lock_guard lock(mutex);
            got.emplace_back(d, std::chrono::steady_clock::now());
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return got.size();
    }
};

} // namespace

TEST(ImpairedRelay, ACleanPathDeliversEverythingInOrder) {
    Collector c;
    ImpairedRelay relay({}, 1, c.deliver());
    for (std::uint8_t i = 0; i < 100; ++i)
        relay.send(Bytes{i});
    ASSERT_TRUE(waitUntil([&] { return c.size() == 100; }));
    for (std::uint8_t i = 0; i < 100; ++i)
        EXPECT_EQ(c.got[i].first, Bytes{i});
}

TEST(ImpairedRelay, DelayHoldsDatagramsBackAndTotalLossDropsThem) {
    Collector delayed;
    ImpairmentProfile slow;
    slow.delay = 50ms;
    ImpairedRelay relay(slow, 1, delayed.deliver());
    // Taken before send, so the measured time includes the whole delay. Only a lower bound is
    // checked, since a busy machine may deliver late.
    const auto sent = std::chrono::steady_clock::now();
    relay.send(Bytes{1});
    ASSERT_TRUE(waitUntil([&] { return delayed.size() == 1; }));
    EXPECT_GE(delayed.got[0].second - sent, 50ms);

    Collector none;
    {
        ImpairedRelay lossy(ImpairmentProfile::lossy(1.0), 1, none.deliver());
        for (int i = 0; i < 20; ++i)
            lossy.send(Bytes{0});
        // Gives a datagram that wrongly got through time to arrive. The block then destroys the
        // relay before the collector is checked.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(lossy.stats().lost, 20u);
    }
    EXPECT_EQ(none.size(), 0u);
}
