// Many tasks taking turns on one lock on a thread pool while another thread cancels some of them at
// random. Run under ThreadSanitizer by the test command.

#include "Support/WaitUntil.h"
#include "VelmoraCore/AsyncLock.h"
#include "VelmoraCore/Task.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;

using velmora::test::waitUntil;

TEST(AsyncLockStress, OneHolderAtATimeAndNoTurnIsLostWhileWaitersAndHoldersAreCancelled) {
    asio::thread_pool pool(4);
    AsyncLock lock;
    constexpr int contenders = 200;
    constexpr int rounds = 100;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> finished{0};
    std::vector<std::atomic<int>> completed(contenders);

    std::vector<Task> tasks;
    for (int c = 0; c < contenders; ++c) {
        tasks.push_back(Task::spawn(pool.get_executor(), [&, c]() -> Awaitable<void> {
            struct Finish {
                std::atomic<int>& finished;
                ~Finish() { ++finished; }
            } finish{finished};
            for (int r = 0; r < rounds; ++r) {
                const auto turn = co_await lock.acquire();
                // Left before the turn passes on, however the round ends.
                struct Hold {
                    std::atomic<int>& holders;
                    ~Hold() { --holders; }
                } hold{holders};
                if (holders.fetch_add(1) != 0) ++overlaps;
                // Holding the turn across a suspension lets the other threads try to take it.
                auto executor = co_await asio::this_coro::executor;
                co_await asio::post(executor, asio::use_awaitable_t<Executor>{});
                ++completed[static_cast<std::size_t>(c)];
            }
        }));
    }

    std::vector<bool> cancelled(contenders, false);
    std::thread canceller([&] {
        std::mt19937 random(7);
        for (int i = 0; i < contenders / 4; ++i) {
            const auto c = random() % contenders;
            cancelled[c] = true;
            tasks[c].cancel();
            std::this_thread::yield();
        }
    });
    canceller.join();

    if (!waitUntil([&] { return finished == contenders; })) {
        ADD_FAILURE() << "a turn was lost";
        pool.stop();
    }
    pool.join();
    EXPECT_EQ(overlaps, 0) << "two holders at once";
    for (int c = 0; c < contenders; ++c) {
        if (!cancelled[static_cast<std::size_t>(c)]) {
            EXPECT_EQ(completed[static_cast<std::size_t>(c)], rounds) << "contender " << c;
        }
    }
    EXPECT_FALSE(lock.locked());
    EXPECT_EQ(lock.waiting(), 0u);
}
