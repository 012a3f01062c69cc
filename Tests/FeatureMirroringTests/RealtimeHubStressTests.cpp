// The hub's routing on the link's queue thread while other threads acquire and release, and
// tickers cancelled from other threads while they tick.

#include "FeatureMirroring/RealtimeTicker.h"
#include "RealtimeTesting.h"

#include "VelmoraTransport/RealtimeQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using User = RealtimeHub::User;

TEST(RealtimeHubStress, RoutingRacesAcquireAndRelease) {
    RealtimeQueue queue("test-hub");
    FakeLinkFactory links{queue.executor()};
    auto hub = RealtimeHub::create(links.factory());
    auto session = realtimeSession(5'000, std::string("127.0.0.1"));
    std::atomic<std::int64_t> delivered{0};
    auto count = [&](RtType, ByteView) { delivered.fetch_add(1, std::memory_order_relaxed); };
    hub->acquire(User::mirror, session, count);
    auto link = links.last();

    std::atomic<bool> stop{false};
    // The link's queue keeps routing datagrams of every kind.
    std::thread router([&] {
        while (!stop.load()) {
            queue.sync([&] {
                for (int i = 0; i < 64; ++i) {
                    link->deliver(RtType::clockSyncPong, {});
                    link->deliver(RtType::videoFragment, {}, i % 2 ? RtStream::camera : RtStream::mirror);
                    link->deliver(RtType::audioFrame, {});
                }
            });
        }
    });
    // The race needs the router under way before the users start, even on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (delivered.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    std::vector<std::thread> users;
    for (const auto user : {User::camera, User::microphone}) {
        users.emplace_back([&, user] {
            for (int i = 0; i < 2'000; ++i) {
                hub->acquire(user, session, count);
                hub->release(user);
            }
        });
    }
    for (auto& t : users)
        t.join();
    stop = true;
    router.join();
    EXPECT_GT(delivered.load(), 0);
    // Mirroring stayed registered through it all: the one link was never replaced.
    EXPECT_EQ(links.made->size(), 1u);
    EXPECT_EQ(hub->currentLink(), link);
}

TEST(RealtimeTickerStress, CancelFromAnotherThreadStopsTicksAtOnce) {
    RealtimeQueue queue("test-ticker");
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> ticks{0};
        std::atomic<bool> cancelled{false};
        std::atomic<bool> late{false};
        RealtimeTicker ticker(std::chrono::microseconds(100), queue.executor(), [&] {
            if (cancelled.load()) late = true;
            ++ticks;
        });
        while (ticks.load() < 2)
            std::this_thread::yield();
        ticker.cancel();
        cancelled = true;
        queue.sync([] {}); // anything still queued has run
        EXPECT_FALSE(late.load()) << round;
    }
}
