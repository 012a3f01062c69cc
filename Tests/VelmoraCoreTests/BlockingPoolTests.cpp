/*
 * Exercises a pool that runs blocking calls on its own threads while the coroutine awaiting them
 * lives on an io_context. Tasks are spawned on the fixture's executor and move only while the test
 * thread pumps the context. Plain locals written by a coroutine body therefore need no
 * synchronisation, whereas flags set inside the work and polled by the test are atomic. Where a
 * call must stay blocked, it waits on a shared future until the test sets the matching promise.
 */
#include "VelmoraCore/BlockingPool.h"
#include "VelmoraCore/Task.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

struct BlockingPoolFixture : ::testing::Test {
    asio::io_context context;
    Executor executor = context.get_executor();
    BlockingPool pool{2};

    // The work runs on the pool's threads, so the test pumps the context in real time, bounded.
    bool pumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            // Checked only between handlers, so it bounds waiting for a completion but cannot
            // interrupt a handler that blocks this thread.
            if (std::chrono::steady_clock::now() > deadline) return false;
            // A context that has run out of work is stopped and later run calls return at once.
            // Without the restart, a completion arriving from a pool thread afterwards would never
            // be handled.
            context.restart();
            context.run_one_for(2ms);
        }
        return true;
    }
};

} // namespace

TEST_F(BlockingPoolFixture, ResultsAndErrorsComeBackOnTheCallersExecutor) {
    std::optional<int> value;
    std::string error;
    std::thread::id workThread;
    std::thread::id resumedThread;
    auto task = Task::spawn(executor, [&]() -> Awaitable<void> {
        value = co_await pool.run([&] {
            // Written on a pool thread without an atomic; the test reads it only after the task
            // awaiting this call is done.
            workThread = std::this_thread::get_id();
            return 42;
        });
        resumedThread = std::this_thread::get_id();
        try {
            co_await pool.run([]() -> int { throw std::runtime_error("disk full"); });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    ASSERT_TRUE(pumpUntil([&] { return task.done(); }));
    EXPECT_EQ(value, 42);
    EXPECT_EQ(error, "disk full");
    EXPECT_NE(workThread, std::this_thread::get_id()) << "the blocking call ran off the caller's thread";
    EXPECT_EQ(resumedThread, std::this_thread::get_id()) << "the caller resumed on its own executor";
}

TEST_F(BlockingPoolFixture, ABlockedCallNeverStallsTheCallersExecutor) {
    std::promise<void> release;
    // Shared so that the work can hold a copy of the gate; a plain std::future can only be moved.
    auto gate = release.get_future().share();
    bool blockedCallReturned = false;
    auto blocked = Task::spawn(executor, [&]() -> Awaitable<void> {
        auto wait = [gate] { gate.wait(); };
        co_await pool.run(std::move(wait));
        blockedCallReturned = true;
    });
    bool otherWorkRan = false;
    auto other = Task::spawn(executor, [&]() -> Awaitable<void> {
        otherWorkRan = true;
        co_return;
    });
    // Both tasks share one context and the blocked one was spawned first, so the second gets its
    // turn only if awaiting the pool gives the thread back while the gate is still closed.
    ASSERT_TRUE(pumpUntil([&] { return otherWorkRan; }));
    EXPECT_FALSE(blockedCallReturned);
    release.set_value();
    ASSERT_TRUE(pumpUntil([&] { return blocked.done(); }));
    EXPECT_TRUE(blockedCallReturned);
}

TEST_F(BlockingPoolFixture, CancellingTheCallerLetsTheCallFinishThenEndsTheWait) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    bool resumedNormally = false;
    auto task = Task::spawn(executor, [&]() -> Awaitable<void> {
        auto work = [&, gate] {
            started = true;
            gate.wait();
            finished = true;
        };
        co_await pool.run(std::move(work));
        resumedNormally = true;
    });
    // Cancelling before this point could hit a call that is still queued, which is a different
    // case from one already running.
    ASSERT_TRUE(pumpUntil([&] { return started.load(); }));
    task.cancel();
    context.restart();
    // Runs whatever the cancellation made ready without waiting for more, so the check below sees
    // its effect while the gate is still closed.
    context.poll();
    EXPECT_FALSE(task.done()) << "the wait lasts as long as the call";
    release.set_value();
    ASSERT_TRUE(pumpUntil([&] { return task.done(); }));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(resumedNormally);
    EXPECT_EQ(task.error(), nullptr) << "a cancelled wait ends as a cancellation";
}

TEST_F(BlockingPoolFixture, CallsQueuedWhenThePoolShutsDownFailAsCancelled) {
    // One thread is essential: the first call occupies it, so the second can only queue.
    BlockingPool single{1};
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> firstStarted{false};
    auto first = Task::spawn(executor, [&]() -> Awaitable<void> {
        auto work = [&, gate] {
            firstStarted = true;
            gate.wait();
        };
        co_await single.run(std::move(work));
    });
    bool secondRan = false;
    bool secondCancelled = false;
    auto second = Task::spawn(executor, [&]() -> Awaitable<void> {
        try {
            co_await single.run([&] { secondRan = true; });
        } catch (const boost::system::system_error& e) {
            secondCancelled = e.code() == asio::error::operation_aborted;
        }
    });
    ASSERT_TRUE(pumpUntil([&] { return firstStarted.load(); }));
    context.restart();
    context.poll(); // the second call is queued behind the first
    // Runs on a separate thread so that this one stays free to open the gate; if shutting down
    // waits for the running call, doing it here would deadlock.
    std::thread stopper([&] { single.shutDown(); });
    // Gives the shutdown time to begin while the first call still holds the only thread. Opening
    // the gate earlier could free that thread to start the second call.
    std::this_thread::sleep_for(20ms);
    release.set_value();
    stopper.join();
    ASSERT_TRUE(pumpUntil([&] { return first.done() && second.done(); }));
    EXPECT_FALSE(secondRan);
    EXPECT_TRUE(secondCancelled);
}
