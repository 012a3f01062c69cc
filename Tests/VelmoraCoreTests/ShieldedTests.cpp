#include "VelmoraCore/Shielded.h"

#include "Support/AsyncTesting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

struct ShieldedTest : ::testing::Test {
    test::AsyncHarness h;
    TaskGroup owner{h.executor};
    std::vector<int> disposed;
    int started = 0;

    // Work that takes `delay` on the manual clock, whatever happens to its caller, and gives `value`.
    Awaitable<int> work(Nanoseconds delay, int value) {
        ++started;
        co_await shielded(h.clock.sleep(delay));
        if (value < 0) throw std::runtime_error("work failed");
        co_return value;
    }
    std::function<void(int)> dispose() {
        return [this](int value) { disposed.push_back(value); };
    }
};

} // namespace

TEST_F(ShieldedTest, DetachOnCancelGivesTheResultOrTheError) {
    auto value = h.start([this]() { return detachOnCancel(owner, work(1s, 7), dispose()); });
    auto failure = h.start([this]() { return detachOnCancel(owner, work(1s, -1), dispose()); });
    h.advance(1s);
    ASSERT_TRUE(value->succeeded());
    EXPECT_EQ(*value->value, 7);
    EXPECT_TRUE(failure->errorAs<std::runtime_error>());
    EXPECT_TRUE(disposed.empty());
}

TEST_F(ShieldedTest, ACancelledCallerStopsWaitingAtOnceAndTheLateValueIsDisposedOf) {
    auto waiting = h.start([this]() { return detachOnCancel(owner, work(1s, 7), dispose()); });
    h.run();
    h.stopAll();
    EXPECT_TRUE(waiting->wasCancelled());
    EXPECT_TRUE(disposed.empty());
    h.advance(1s); // the work ran on to its end
    EXPECT_EQ(disposed, (std::vector<int>{7}));
}

TEST_F(ShieldedTest, NothingStartsForACallerCancelledAlready) {
    auto outcome = h.start([this]() -> Awaitable<int> {
        co_await asio::this_coro::throw_if_cancelled(false);
        try {
            co_await h.clock.sleep(1h);
        } catch (const boost::system::system_error&) {
        }
        co_return co_await detachOnCancel(owner, work(1s, 7), dispose());
    });
    h.run();
    h.stopAll();
    EXPECT_TRUE(outcome->wasCancelled());
    EXPECT_EQ(started, 0);
}

TEST_F(ShieldedTest, TheOwnersShutdownEndsTheWorkNobodyWaitsFor) {
    bool workEnded = false;
    auto cancellable = [this, &workEnded]() -> Awaitable<int> {
        struct Ended {
            bool& flag;
            ~Ended() { flag = true; }
        } ended{workEnded};
        co_await h.clock.sleep(1h);
        co_return 7;
    };
    auto waiting = h.start([&]() { return detachOnCancel(owner, cancellable(), dispose()); });
    h.run();
    h.stopAll();
    EXPECT_TRUE(waiting->wasCancelled());
    EXPECT_FALSE(workEnded) << "the work outlives its caller";
    auto shutdown = h.start([this]() { return owner.cancelAndJoinAll(); });
    h.run();
    EXPECT_TRUE(shutdown->succeeded());
    EXPECT_TRUE(workEnded);
    EXPECT_TRUE(disposed.empty()) << "cancelled work gives nothing to dispose of";
}
