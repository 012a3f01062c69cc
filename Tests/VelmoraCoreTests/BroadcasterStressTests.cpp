// A publisher racing new subscribers: every stream's first element is the value current when it
// registered, and nothing published afterwards overtakes it. Run under ThreadSanitizer.

#include "VelmoraCore/Broadcaster.h"

#include "VelmoraCore/Task.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;

TEST(BroadcasterStress, FirstElementIsNeverOvertakenByARacingPublish) {
    asio::thread_pool pool(4);
    Broadcaster<int> broadcaster(0);
    constexpr int subscribers = 200;
    constexpr int publishes = 2000;
    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        for (int i = 1; i <= publishes; ++i)
            broadcaster.publish(i);
        publishing = false;
    });

    std::atomic<int> checked{0};
    std::atomic<int> violations{0};
    std::vector<Task> tasks;
    for (int s = 0; s < subscribers; ++s) {
        auto stream = std::make_shared<AsyncStream<int>>(broadcaster.stream());
        tasks.push_back(Task::spawn(pool.get_executor(), [&, stream]() -> Awaitable<void> {
            // One publisher publishes increasing values, so each stream must be increasing.
            int last = -1;
            while (auto v = co_await stream->next()) {
                if (*v < last) ++violations;
                last = *v;
                if (last == publishes) break;
            }
            ++checked;
        }));
    }
    publisher.join();
    // A bound against a hang only: under ThreadSanitizer on a loaded machine 200 subscribers can
    // take seconds to drain.
    for (int i = 0; i < 60'000 && checked < subscribers; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(checked.load(), subscribers);
    EXPECT_EQ(violations.load(), 0);
    for (auto& t : tasks)
        t.cancel();
    pool.join();
}
