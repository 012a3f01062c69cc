// Events of one watcher reach the host in the order of their values, while values are produced on
// another thread; and once the handle's destruction has returned, no callback runs, even with
// values still arriving (a flood, faster than the watchers take them) and callbacks in progress when
// it began.

#include "EventRig.h"

#include <atomic>
#include <chrono>
#include <future>
#include <semaphore>
#include <thread>
#include <vector>

using namespace velmora;
using namespace velmora::test;

namespace {

/// Lets the library's pool take `turns` turns: work already queued there has had its chance to run.
void letThePoolRun(int turns) {
    for (int turn = 0; turn < turns; ++turn) {
        std::binary_semaphore done{0};
        asio::post(CRuntime::shared().executor(), [&done] { done.release(); });
        CRuntime::shared().wait(done);
    }
}

} // namespace

// The watcher hands its values to the host one at a time: while the host holds the first event, the
// pool is free to run anything already queued (another task per value would run there now), and
// yet no second event of the watcher begins; all arrive in the order of their values.
TEST(EventOrderingTest, OneWatchersEventsFollowItsValuesInOrder) {
    EventRig rig;
    std::atomic<int> inside{0}, most{0};
    std::atomic<bool> holdNext{true};
    std::binary_semaphore held{0}, release{0};
    rig.host.onEvent = [&](const velmora_event& event) {
        if (event.kind != VELMORA_EVENT_WEBCAM) return;
        const int now = inside.fetch_add(1) + 1;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        if (holdNext.exchange(false)) {
            held.release();
            release.acquire();
        }
        inside.fetch_sub(1);
    };
    auto [readers, feed] = AsyncStream<int>::make();
    rig.object->watchWebcam(rig.object->followWebcam(std::move(readers)));
    constexpr int count = 300;
    std::thread producer([feed = feed] {
        for (int i = 0; i <= count; ++i)
            feed.yield(i % 3 == 0 ? 0 : i);
    });
    producer.join();
    // Every value is queued; the first event is held while the pool takes its turns.
    held.acquire();
    letThePoolRun(50);
    EXPECT_EQ(inside.load(), 1) << "another event of the watcher began while the host held one";
    release.release();
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_WEBCAM, count + 1));
    EXPECT_EQ(most.load(), 1);
    const auto events = rig.host.events(VELMORA_EVENT_WEBCAM);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(count + 1));
    for (int i = 0; i <= count; ++i)
        EXPECT_EQ(events[i].text, i % 3 == 0 ? std::string("ready") : "in_use " + std::to_string(i)) << i;
}

TEST(EventOrderingTest, NoCallbackRunsOnceDestroyHasReturned) {
    EventRig rig;
    auto [readers, feed] = AsyncStream<int>::make();
    auto [reading, microphoneFeed] = AsyncStream<bool>::make();
    rig.object->watchWebcam(rig.object->followWebcam(std::move(readers)));
    rig.object->watchMicrophone(rig.object->followMicrophone(std::move(reading)));
    // Callbacks that take a moment of their own, so that destruction meets some in progress.
    std::atomic<int> inCallback{0};
    rig.host.onEvent = [&](const velmora_event&) {
        inCallback.fetch_add(1);
        volatile int spin = 0;
        for (int i = 0; i < 2000; ++i)
            spin = spin + i;
        inCallback.fetch_sub(1);
    };
    std::atomic<bool> stop{false};
    std::thread producer([&, feed = feed, microphoneFeed = microphoneFeed] {
        for (int i = 1; !stop.load(); ++i) {
            feed.yield(i);
            microphoneFeed.yield(i % 2 == 0);
            if (i % 64 == 0) std::this_thread::yield();
        }
    });
    // A flood: the microphone's values come from several threads at once, faster than its watcher
    // takes them once the host is closed, so its stream always holds a value and the watcher would
    // never wait for one. Cancellation reaches it only because it passes through its strand after
    // each value; without that, destroy would wait for it for as long as values come.
    std::vector<std::thread> flood;
    for (int k = 0; k < 3; ++k)
        flood.emplace_back([&, microphoneFeed = microphoneFeed] {
            for (int i = 1; !stop.load(); ++i)
                microphoneFeed.yield(i % 2 == 0);
        });
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_WEBCAM, 50));
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_MICROPHONE, 50));
    auto destroyed = std::async(std::launch::async, [&] { rig.destroy(); });
    // Only a hang guard: destroy returns at once when it works.
    const bool returned = destroyed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "destroy did not return while values kept coming";
    if (returned) {
        EXPECT_EQ(inCallback.load(), 0);
        // Values keep coming after the destruction; the library's threads take a few more turns.
        letThePoolRun(50);
    }
    stop = true;
    destroyed.wait();
    producer.join();
    for (auto& t : flood)
        t.join();
    EXPECT_EQ(rig.host.callsAfterDestroy.load(), 0);
    // What did arrive came in order.
    const auto events = rig.host.events(VELMORA_EVENT_WEBCAM);
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i].text, "in_use " + std::to_string(i + 1));
}
