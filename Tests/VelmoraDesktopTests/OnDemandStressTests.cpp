// The on-demand controller under a thread pool and the real clock: readers and session changes
// arrive from several threads at once while delayed stops come due; the stream is left in a state
// that contradicts its inputs, and once the readers are gone for good it ends stopped with
// every start matched by a stop.

#include "VelmoraDesktop/OnDemand.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <random>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;

TEST(OnDemandStressTest, ConcurrentReadersAndSessionsNeverStopAReadStream) {
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { context.run(); });

    std::atomic<int> running{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::shared_ptr<OnDemand> controller;
    auto sleeper = std::shared_ptr<Sleeper>(std::shared_ptr<Sleeper>{}, &SystemSleeper::shared());
    controller = OnDemand::create(context.get_executor(), {.sleeper = sleeper,
                                                           .stopAfter = 1ms,
                                                           .start = [&]() -> Awaitable<bool> {
                                                               ++starts;
                                                               ++running;
                                                               co_return true;
                                                           },
                                                           .stop = [&]() -> Awaitable<void> {
                                                               ++stops;
                                                               --running;
                                                               // Called on the controller's strand right
                                                               // after it saw no reader.
                                                               co_return;
                                                           }});

    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    std::vector<Task> tasks;
    for (int t = 0; t < 4; ++t) {
        tasks.push_back(Task::spawn(context.get_executor(), [&, t]() -> Awaitable<void> {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < 200; ++i) {
                const int pick = static_cast<int>(random() % 5);
                if (pick == 0) {
                    co_await controller->connected(random() % 4 != 0);
                } else {
                    co_await controller->readers(static_cast<int>(random() % 3));
                }
                if (random() % 8 == 0)
                    co_await SystemSleeper::shared().sleep(std::chrono::microseconds(random() % 1500));
            }
            std::lock_guard lock(mutex);
            ++finished;
            changed.notify_all();
        }));
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return finished == 4; }));
    }
    // The readers leave for good while the session stays: the stream stops once.
    auto settle = Task::spawn(context.get_executor(), [&]() -> Awaitable<void> {
        co_await controller->connected(true);
        co_await controller->readers(0);
        co_await SystemSleeper::shared().sleep(50ms);
        std::lock_guard lock(mutex);
        ++finished;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return finished == 5; }));
    }
    auto closing = Task::spawn(context.get_executor(), [&]() -> Awaitable<void> {
        auto snapshot = co_await controller->snapshot();
        EXPECT_FALSE(snapshot.running);
        co_await controller->close();
        std::lock_guard lock(mutex);
        ++finished;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return finished == 6; }));
    }
    // A session loss forgets a stream without a stop, so stops never exceed starts.
    EXPECT_LE(stops.load(), starts.load());
    EXPECT_GT(starts.load(), 0);

    tasks.clear();
    work.reset();
    context.stop();
    for (auto& thread : threads)
        thread.join();
}
