#include "VelmoraCore/Broadcaster.h"

#include "VelmoraCore/ManualClock.h"
#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraCore/Task.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "Support/HeapUsage.h"

#include <algorithm>
#include <string>
#include <vector>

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

// A consumer that stops reading costs what its stream's bounds allow, however much is published,
// and the drops are told in two lines, not one per value. Measured on the heap: a stream that kept
// every value would hold all 200 MiB published here.
TEST_F(BroadcasterFixture, AStreamNobodyReadsHoldsItsBoundsOnTheHeapAndCountsItsDrops) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    constexpr std::size_t bound = 8 * mib;
    struct Case {
        std::string name;
        std::size_t values;
        std::size_t size;
    };
    const Case cases[] = {
        {"large values, held by bytes", 200, mib},
        {"small values, held by count", 20'000, 10'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<RecordingLogSink>();
        Events<std::string> events(
            {.maxValues = 64, .maxBytes = bound, .weigh = [](const std::string& s) { return s.size(); }},
            RedactingLogger(sink, "test"));
        auto stream = events.stream();
        const std::size_t before = test::heapInUse();
        std::size_t peak = 0;
        for (std::size_t i = 0; i < c.values; ++i) {
            events.publish(std::string(c.size, static_cast<char>('a' + i % 26)));
            peak = std::max(peak, test::heapInUse() - std::min(before, test::heapInUse()));
        }
        EXPECT_LE(peak, std::min(bound, 64 * c.size) + 2 * c.size + mib);
        EXPECT_EQ(sink->lines().size(), 1u);

        // The reader comes back: it gets the newest values, and the run of drops is counted once.
        std::vector<std::string> seen;
        auto task = Task::spawn(context.get_executor(), [&]() -> Awaitable<void> {
            while (auto value = co_await stream.next())
                seen.push_back(std::move(*value));
        });
        run();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back()[0], static_cast<char>('a' + (c.values - 1) % 26));
        events.publish("after");
        run();
        const auto lines = sink->lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("stream.behind"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("stream.dropped values=" + std::to_string(c.values - seen.size() + 1)),
                  std::string::npos)
            << lines[1];
        task.cancel();
        run();
    }
}

// A state's watcher that stops reading skips to the newest state when it reads again; what it held
// meanwhile stays within the backlog.
TEST_F(BroadcasterFixture, AStalledWatcherHoldsTheBacklogAndStillGetsTheLatestValue) {
    Broadcaster<int> broadcaster(0);
    auto stream = broadcaster.stream();
    for (int i = 1; i <= 10'000; ++i)
        broadcaster.publish(i);
    std::vector<int> seen;
    auto task = collect(std::move(stream), seen);
    run();
    EXPECT_EQ(seen.size(), Broadcaster<int>::backlog);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 10'000);
    task.cancel();
}
