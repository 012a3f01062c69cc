/*
 * Runs child coroutines in a group and checks which values come back, in what order and when. An
 * owner coroutine adds children and takes values with next until it gives nothing, or calls drain,
 * which cancels the children still running, waits for them and returns the values not yet taken. A
 * child that ends without a value counts as the fallback, here -1. Time moves only when a test
 * advances the manual clock.
 */
#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraCore/ResultGroup.h"

#include "Support/AsyncTesting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// The harness is declared before the strand because the strand is built from its executor.
struct ResultGroupTest : ::testing::Test {
    test::AsyncHarness h;
    Strand strand = asio::make_strand(h.executor);

    // A child that sleeps `delay` on the manual clock and then gives `value`.
    auto after(Nanoseconds delay, int value) {
        // A coroutine lambda reads its captures from the closure, not from its own frame, so the
        // closure must live until the child ends.
        return [this, delay, value]() -> Awaitable<int> {
            co_await h.clock.sleep(delay);
            co_return value;
        };
    }
};

} // namespace

TEST_F(ResultGroupTest, ValuesComeInTheOrderTheChildrenFinishThenNothing) {
    auto sink = std::make_shared<RecordingLogSink>();
    auto taken = h.start([&]() -> Awaitable<std::vector<int>> {
        ResultGroup<int> group(strand, -1, RedactingLogger(sink, "g"));
        group.add(after(3s, 3));
        group.add(after(1s, 1));
        // With no co_await or co_return in it, this lambda is an ordinary function and throws
        // while being called, before an awaitable exists. That too must count as a failed child.
        group.add([]() -> Awaitable<int> { throw std::runtime_error("broken child"); });
        std::vector<int> values;
        while (auto v = co_await group.next()) {
            values.push_back(*v);
            // The new child starts at 1 s and ends at 2 s, ahead of the one that ends at 3 s;
            // hence -1, 1, 2, 3.
            if (*v == 1) group.add(after(1s, 2)); // added while others still run
        }
        co_return values;
    });
    h.advance(10s);
    ASSERT_TRUE(taken->succeeded());
    EXPECT_EQ(*taken->value, (std::vector<int>{-1, 1, 2, 3}));
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"W g group.child_failed error=unexpected"})
        << "the broken child's failure is logged; the fallback stands in for it";
}

TEST_F(ResultGroupTest, DrainCancelsWaitsAndHandsBackWhatNobodyTook) {
    auto sink = std::make_shared<RecordingLogSink>();
    auto taken = h.start([&]() -> Awaitable<std::vector<int>> {
        ResultGroup<int> group(strand, -1, RedactingLogger(sink, "g"));
        group.add(after(1s, 1));
        group.add(after(1h, 2)); // cancelled by the drain: the fallback stands in
        // Finishes its work even when cancelled, and its value is still handed back.
        group.add([this]() -> Awaitable<int> {
            // Without this, a co_await made after the cancellation would throw and the 7 would be
            // lost.
            co_await asio::this_coro::throw_if_cancelled(false);
            co_await sleepUnlessCancelled(h.clock, 1h);
            co_return 7;
        });
        auto first = co_await group.next();
        EXPECT_EQ(first, 1);
        auto left = co_await group.drain();
        EXPECT_EQ(group.remaining(), 0u);
        co_return left;
    });
    h.advance(2s);
    ASSERT_TRUE(taken->succeeded());
    EXPECT_EQ(*taken->value, (std::vector<int>{-1, 7}));
    EXPECT_EQ(h.clock.pendingSleepers(), 0u);
    EXPECT_TRUE(sink->lines().empty()) << "a cancelled child is no failure";
}

TEST_F(ResultGroupTest, ACancelledOwnerStillWaitsForItsChildrenWhenDraining) {
    bool childEnded = false;
    std::vector<int> left;
    auto owner = h.start([&]() -> Awaitable<void> {
        // Lets the owner go on to await drain after it has itself been cancelled.
        co_await asio::this_coro::throw_if_cancelled(false);
        ResultGroup<int> group(strand, -1);
        group.add([&]() -> Awaitable<int> {
            co_await asio::this_coro::throw_if_cancelled(false);
            try {
                co_await h.clock.sleep(1h);
            } catch (...) {
            }
            // The shield keeps the cancellation away from this sleep, so the child, and with it
            // the owner's drain, ends only once the clock has moved 2 s.
            co_await shielded(h.clock.sleep(2s)); // clean-up that takes time
            childEnded = true;
            co_return 5;
        });
        try {
            co_await group.next();
        } catch (...) {
        }
        left = co_await group.drain();
    });
    h.run();
    h.stopAll(); // cancels the owner while it waits for a value
    EXPECT_FALSE(owner->done);
    h.advance(2s);
    EXPECT_TRUE(owner->done);
    EXPECT_TRUE(childEnded);
    EXPECT_EQ(left, (std::vector<int>{5}));
}
