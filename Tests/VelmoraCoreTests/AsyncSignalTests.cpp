#include "VelmoraCore/AsyncSignal.h"
#include "VelmoraCore/ManualClock.h"
#include "VelmoraCore/Task.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace velmora;

namespace {

struct AsyncSignalFixture : ::testing::Test {
    asio::io_context context;
    AsyncSignal signal;
    void run() { ManualClock::drain(context); }
    // Tasks still suspended at the end are cancelled by their handles; let that run so no
    // coroutine frame outlives the test.
    void TearDown() override { run(); }

    Task waiter(std::uint64_t after, int& returns) {
        return Task::spawn(context.get_executor(), [this, after, &returns]() -> Awaitable<void> {
            co_await signal.wait(after);
            ++returns;
        });
    }
};

} // namespace

TEST_F(AsyncSignalFixture, WaitReturnsAtOnceWhenTheGenerationHasMovedOn) {
    for (int i = 0; i < 3; ++i)
        signal.fire();
    int early = 0, suspended = 0;
    auto a = waiter(2, early);
    auto b = waiter(3, suspended);
    run();
    EXPECT_EQ(early, 1);
    EXPECT_EQ(suspended, 0);
    EXPECT_EQ(signal.waiterCount(), 1u) << "only the wait after the current generation registers";
    signal.fire();
    run();
    EXPECT_EQ(suspended, 1);
    EXPECT_EQ(signal.waiterCount(), 0u);
}

TEST_F(AsyncSignalFixture, OneFireWakesEveryWaiterAndAdvancesByOne) {
    int returns = 0;
    std::vector<Task> tasks;
    for (int i = 0; i < 3; ++i)
        tasks.push_back(waiter(0, returns));
    run();
    EXPECT_EQ(signal.waiterCount(), 3u);
    signal.fire();
    run();
    EXPECT_EQ(returns, 3);
    EXPECT_EQ(signal.generation(), 1u);
}

TEST_F(AsyncSignalFixture, CancellationEndsTheWaitNormallyAndLeavesNothingBehind) {
    // Cancelled before it starts: returns at once without registering (a registration made after
    // the cancellation was delivered would wait for a fire). The task has to reach the wait once
    // cancelled, so it does not throw at its own suspension points.
    int returns = 0;
    bool cancelledBeforeTheWait = false;
    auto early = Task::spawn(context.get_executor(), [&]() -> Awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable_t<Executor>{});
        cancelledBeforeTheWait = isCancelled(co_await asio::this_coro::cancellation_state);
        co_await signal.wait(0);
        ++returns;
    });
    early.cancel();
    run();
    ASSERT_TRUE(cancelledBeforeTheWait);
    EXPECT_EQ(returns, 1);
    EXPECT_EQ(signal.waiterCount(), 0u);
    EXPECT_EQ(signal.generation(), 0u);

    // Cancelled while suspended: returns normally, generation unchanged, a later fire finds nothing.
    bool sawCancellation = false;
    auto suspended = Task::spawn(context.get_executor(), [&]() -> Awaitable<void> {
        co_await signal.wait(0);
        sawCancellation = isCancelled(co_await asio::this_coro::cancellation_state);
        ++returns;
    });
    run();
    EXPECT_EQ(signal.waiterCount(), 1u);
    suspended.cancel();
    run();
    EXPECT_EQ(returns, 2);
    EXPECT_TRUE(sawCancellation);
    EXPECT_EQ(signal.generation(), 0u);
    EXPECT_EQ(signal.waiterCount(), 0u);
    signal.fire();
    run();
    EXPECT_EQ(returns, 2);
}

TEST_F(AsyncSignalFixture, FiresWithoutWaitersOnlyAdvanceTheGeneration) {
    for (int i = 0; i < 1000; ++i)
        signal.fire();
    EXPECT_EQ(signal.generation(), 1000u);
    EXPECT_EQ(signal.waiterCount(), 0u);
}
