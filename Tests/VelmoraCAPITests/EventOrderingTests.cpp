// Events of one watcher reach the host in the order of their values, while values are produced on
// another thread; and once the handle's destruction has returned, no callback runs, even with
// values still arriving and callbacks in progress when it began.

#include "EventRig.h"

#include <thread>

using namespace velmora;
using namespace velmora::test;

TEST(EventOrderingTest, OneWatchersEventsFollowItsValuesInOrder) {
    EventRig rig;
    auto [readers, feed] = AsyncStream<int>::make();
    rig.object->watchWebcam(rig.object->followWebcam(std::move(readers)));
    constexpr int count = 300;
    std::thread producer([feed = feed] {
        for (int i = 0; i <= count; ++i)
            feed.yield(i % 3 == 0 ? 0 : i);
    });
    producer.join();
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_WEBCAM, count + 1));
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
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_WEBCAM, 50));
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_MICROPHONE, 50));
    rig.destroy();
    EXPECT_EQ(inCallback.load(), 0);
    // Values keep coming after the destruction; the library's threads take a few more turns.
    for (int turn = 0; turn < 50; ++turn) {
        std::binary_semaphore done{0};
        asio::post(CRuntime::shared().executor(), [&done] { done.release(); });
        CRuntime::shared().wait(done);
    }
    stop = true;
    producer.join();
    EXPECT_EQ(rig.host.callsAfterDestroy.load(), 0);
    // What did arrive came in order.
    const auto events = rig.host.events(VELMORA_EVENT_WEBCAM);
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i].text, "in_use " + std::to_string(i + 1));
}
