// Many firers, waiters and random cancellations on a thread pool. Run under ThreadSanitizer by the
// test command.

#include "Support/WaitUntil.h"
#include "VelmoraCore/AsyncSignal.h"
#include "VelmoraCore/Task.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;

using velmora::test::waitUntil;

// Races AsyncSignal's wait against fire and cancellation on a four-thread pool. A waiter passes
// wait a generation read beforehand, so a fire that lands between the reading and the wait still
// ends it. The first test mixes steady fires with random cancellations; the second allows one fire
// per round, so no later fire can hide a lost wake-up. Both join the pool before checking that no
// waiter is still registered.
TEST(AsyncSignalStress, EveryWaitReturnsExactlyOnceUnderFiresAndCancellations) {
    asio::thread_pool pool(4);
    AsyncSignal signal;
    constexpr int waiters = 200;
    constexpr int roundsPerWaiter = 50;
    std::vector<std::atomic<int>> returns(waiters);
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};

    std::vector<Task> tasks;
    for (int w = 0; w < waiters; ++w) {
        tasks.push_back(Task::spawn(pool.get_executor(), [&, w]() -> Awaitable<void> {
            for (int r = 0; r < roundsPerWaiter; ++r) {
                const auto seen = signal.generation();
                co_await signal.wait(seen);
                // Counted before the cancellation check, so a waiter cancelled in its first round
                // still reaches the lower bound of 1.
                ++returns[static_cast<std::size_t>(w)];
                // A cancelled wait returns normally, so the loop has to ask for the cancellation
                // itself.
                if (isCancelled(co_await asio::this_coro::cancellation_state)) break;
                // A wait that was not cancelled only ends after a fire that came after `seen`.
                EXPECT_GT(signal.generation(), seen);
            }
            ++finished;
        }));
    }

    std::vector<std::thread> firers;
    for (int f = 0; f < 3; ++f) {
        firers.emplace_back([&] {
            while (!stop) {
                signal.fire();
                std::this_thread::sleep_for(50us);
            }
        });
    }
    std::thread canceller([&] {
        std::mt19937 random(42);
        for (int i = 0; i < waiters / 4; ++i) {
            // 50 draws from 200 waiters can repeat, so at most 50 different tasks are cancelled.
            tasks[random() % waiters].cancel();
            std::this_thread::sleep_for(200us);
        }
    });

    canceller.join();
    EXPECT_TRUE(waitUntil([&] { return finished == waiters; }));
    // The firers may stop only once the waiters are done: a waiter still suspended would get no
    // further fire, and the join of the pool would not return.
    stop = true;
    for (auto& t : firers)
        t.join();
    pool.join();
    for (int w = 0; w < waiters; ++w) {
        const int n = returns[static_cast<std::size_t>(w)];
        EXPECT_GE(n, 1);
        EXPECT_LE(n, roundsPerWaiter);
    }
    EXPECT_EQ(signal.waiterCount(), 0u) << "nothing is left registered";
}

TEST(AsyncSignalStress, NoWakeUpIsLostWhenFireRacesRegistration) {
    asio::thread_pool pool(4);
    AsyncSignal signal;
    constexpr int rounds = 300;
    constexpr int waitersPerRound = 8;
    for (int round = 0; round < rounds; ++round) {
        // Read once, before any waiter exists, so the single fire below is newer for all eight.
        const auto seen = signal.generation();
        std::atomic<int> woken{0};
        std::vector<Task> tasks;
        for (int i = 0; i < waitersPerRound; ++i) {
            tasks.push_back(Task::spawn(pool.get_executor(), [&]() -> Awaitable<void> {
                co_await signal.wait(seen);
                // The last use of this round's locals, so the round may end once all eight are
                // counted.
                ++woken;
            }));
        }
        // One fire, racing the waiters' registration: each either registered before it (and is
        // woken by it) or sees the new generation and returns at once.
        signal.fire();
        ASSERT_TRUE(waitUntil([&] { return woken == waitersPerRound; })) << "lost wake-up in round " << round;
    }
    pool.join();
    EXPECT_EQ(signal.waiterCount(), 0u);
}
