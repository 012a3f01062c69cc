/*
 * Checks a bounded queue of ints between producers and consumers: what an offer answers at the
 * count and weight limits, how pushes wait for room, and how finish and cancel end it. Offers
 * answer at once, while pushes and nexts are started on the harness and move on only when it runs.
 * So each test starts its operations, runs the harness to park or complete them, and only then
 * looks at the outcomes.
 */
#include "Support/AsyncTesting.h"
#include "VelmoraTransport/BoundedStream.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

using Stream = BoundedStream<int>;

struct BoundedStreamTests : ::testing::Test {
    // Outlives the Stream locals that the started operations capture by reference, so a test
    // should leave none of them pending when its body returns.
    AsyncHarness harness;

    // Gives nullopt at the end of the stream, but also when next fails or still waits; only the
    // recorded expectation failure tells these apart. Its run also resumes producers that the
    // freed room lets in.
    std::optional<int> take(Stream& stream) {
        auto next = harness.start([&]() { return stream.next(); });
        harness.run();
        EXPECT_TRUE(next->succeeded());
        return next->value ? *next->value : std::nullopt;
    }
};

} // namespace

TEST_F(BoundedStreamTests, OfferRespectsBothLimitsAndLetsAnOversizedValueIntoAnEmptyBuffer) {
    const struct {
        const char* name;
        Stream::Limits limits;
        std::vector<std::size_t> weights;
        std::vector<Stream::Offer> expected;
    } cases[] = {
        {"count",
         {.maxValues = 2},
         {1, 1, 1},
         {Stream::Offer::enqueued, Stream::Offer::enqueued, Stream::Offer::full}},
        {"weight",
         {.maxWeight = 10},
         {6, 4, 1},
         {Stream::Offer::enqueued, Stream::Offer::enqueued, Stream::Offer::full}},
        {"oversized first", {.maxWeight = 10}, {50, 1}, {Stream::Offer::enqueued, Stream::Offer::full}},
        {"exactly the weight",
         {.maxWeight = 10},
         {10, 0},
         {Stream::Offer::enqueued, Stream::Offer::enqueued}},
    };
    for (const auto& c : cases) {
        Stream stream(c.limits);
        // With a weight limit of 10, 6 and 4 fill it exactly and 1 more is full; 50 enters only
        // because nothing is held yet, and a weight of 0 still fits beside 10.
        for (std::size_t i = 0; i < c.weights.size(); ++i)
            EXPECT_EQ(stream.offer(static_cast<int>(i), c.weights[i]), c.expected[i]) << c.name << " #" << i;
    }
}

TEST_F(BoundedStreamTests, TakingAValueMakesRoomAgainAndOrderIsKept) {
    Stream stream({.maxValues = 2});
    stream.offer(1);
    stream.offer(2);
    EXPECT_EQ(stream.offer(3), Stream::Offer::full);
    EXPECT_EQ(take(stream), 1);
    EXPECT_EQ(stream.offer(3), Stream::Offer::enqueued);
    EXPECT_EQ(take(stream), 2);
    EXPECT_EQ(take(stream), 3);
    EXPECT_EQ(stream.weight(), 0u);
}

TEST_F(BoundedStreamTests, PushWaitsForRoomInArrivalOrder) {
    Stream stream({.maxValues = 1});
    auto first = harness.start([&]() { return stream.push(1); });
    auto second = harness.start([&]() { return stream.push(2); });
    auto third = harness.start([&]() { return stream.push(3); });
    harness.run();
    EXPECT_TRUE(first->succeeded());
    EXPECT_FALSE(second->done);
    EXPECT_EQ(stream.waitingProducers(), 2u);
    EXPECT_EQ(stream.offer(9), Stream::Offer::full) << "an offer does not overtake waiting producers";
    EXPECT_EQ(take(stream), 1);
    // No further run is needed: the one inside take already let the second push complete.
    EXPECT_TRUE(second->succeeded());
    EXPECT_EQ(take(stream), 2);
    EXPECT_EQ(take(stream), 3);
    EXPECT_EQ(*third->value, true);
}

TEST_F(BoundedStreamTests, AWaitingConsumerTakesAValueDirectly) {
    Stream stream({.maxValues = 1});
    auto next = harness.start([&]() { return stream.next(); });
    // Parks the consumer before the offer; otherwise the value would simply be buffered first.
    harness.run();
    EXPECT_EQ(stream.offer(7), Stream::Offer::enqueued);
    harness.run();
    EXPECT_EQ(*next->value, 7);
    EXPECT_EQ(stream.size(), 0u);
}

TEST_F(BoundedStreamTests, FinishDeliversWhatIsBufferedAndTellsWaitingProducersFalse) {
    Stream stream({.maxValues = 1});
    stream.offer(1);
    auto waiting = harness.start([&]() { return stream.push(2); });
    harness.run();
    stream.finish();
    harness.run();
    EXPECT_EQ(*waiting->value, false);
    EXPECT_EQ(stream.offer(3), Stream::Offer::ended);
    // The buffered 1 outlives finish, while the 2 whose push was answered false never arrives.
    EXPECT_EQ(take(stream), 1);
    EXPECT_EQ(take(stream), std::nullopt);
}

TEST_F(BoundedStreamTests, CancelDropsTheBufferAndEndsTheStream) {
    Stream stream({.maxValues = 4});
    stream.offer(1);
    stream.cancel();
    EXPECT_EQ(take(stream), std::nullopt);
    auto push = harness.start([&]() { return stream.push(2); });
    harness.run();
    EXPECT_EQ(*push->value, false);
}

TEST_F(BoundedStreamTests, CancelledWaitsLeaveTheStreamUsable) {
    Stream stream({.maxValues = 1});
    auto next = harness.start([&]() { return stream.next(); });
    harness.run();
    harness.cancel(next);
    EXPECT_TRUE(next->wasCancelled());
    // If the withdrawn next were still registered, this value could go to it and be lost; the
    // later take shows it was kept.
    EXPECT_EQ(stream.offer(1), Stream::Offer::enqueued);
    auto push = harness.start([&]() { return stream.push(2); });
    harness.run();
    harness.cancel(push);
    EXPECT_TRUE(push->wasCancelled());
    EXPECT_EQ(stream.waitingProducers(), 0u) << "a withdrawn push leaves nothing behind";
    EXPECT_EQ(take(stream), 1);
    EXPECT_EQ(stream.size(), 0u);
}
