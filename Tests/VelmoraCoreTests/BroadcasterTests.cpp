#include "VelmoraCore/Broadcaster.h"

#include "VelmoraCore/ManualClock.h"
#include "VelmoraCore/Task.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace velmora;

namespace {

struct BroadcasterFixture : ::testing::Test {
    asio::io_context context;
    void run() { ManualClock::drain(context); }
    // Tasks still suspended at the end are cancelled by their handles; let that run so no
    // coroutine frame outlives the test.
    void TearDown() override { run(); }

    // Collects what a stream yields into `out` until the task is cancelled.
    Task collect(AsyncStream<int> stream, std::vector<int>& out) {
        auto holder = std::make_shared<AsyncStream<int>>(std::move(stream));
        return Task::spawn(context.get_executor(), [holder, &out]() -> Awaitable<void> {
            while (auto v = co_await holder->next())
                out.push_back(*v);
        });
    }
};

} // namespace

TEST_F(BroadcasterFixture, NewStreamYieldsTheCurrentValueThenEveryPublishInOrder) {
    Broadcaster<int> broadcaster(7);
    std::vector<int> first, second;
    auto a = collect(broadcaster.stream(), first);
    broadcaster.publish(1);
    auto b = collect(broadcaster.stream(), second); // registered between two publishes
    broadcaster.publish(1);                         // equal values are delivered again
    broadcaster.publish(2);
    run();
    EXPECT_EQ(first, (std::vector<int>{7, 1, 1, 2}));
    EXPECT_EQ(second, (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(broadcaster.value(), 2);
}

TEST_F(BroadcasterFixture, AStoppedConsumerLeavesNoEntryBehind) {
    Broadcaster<int> broadcaster(0);
    std::vector<int> seen;
    auto task = collect(broadcaster.stream(), seen);
    run();
    EXPECT_EQ(broadcaster.streamCount(), 1u);
    task.cancel();
    run();
    EXPECT_EQ(broadcaster.streamCount(), 0u);
    broadcaster.publish(5);
    run();
    EXPECT_EQ(seen, (std::vector<int>{0}));

    { auto dropped = broadcaster.stream(); }
    EXPECT_EQ(broadcaster.streamCount(), 0u);
}

TEST_F(BroadcasterFixture, StreamsOutliveTheirBroadcasterSafely) {
    std::vector<int> seen;
    Task task;
    {
        Broadcaster<int> broadcaster(3);
        task = collect(broadcaster.stream(), seen);
    }
    run();
    task.cancel(); // the termination handler finds no broadcaster and does nothing
    run();
    EXPECT_EQ(seen, (std::vector<int>{3}));
}
