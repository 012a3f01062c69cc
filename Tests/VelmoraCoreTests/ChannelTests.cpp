/*
 * Covers a bounded channel between producers and consumers on a single-threaded style harness,
 * where started operations advance when the harness runs. An offer answers at once with its
 * outcome, while push and next are awaited and may stay suspended until the other side acts. The
 * tests follow values through the limits, the policies for a full buffer and direct hand-over,
 * then through the ways a wait can end: finish, cancel, withdrawal of the waiter, and destruction
 * of the channel.
 */
#include "Support/AsyncTesting.h"
#include "VelmoraCore/Channel.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

using Stream = Channel<int>;

struct ChannelTests : ::testing::Test {
    AsyncHarness harness;

    // Starts a next, runs the harness and expects it to have completed, so it suits only a channel
    // that has a value, a waiting producer or has ended. The outer optional tells whether the
    // operation produced a result, the inner one whether the stream did; both collapse into one
    // here. Running the harness also lets other started operations proceed, which several tests
    // rely on.
    std::optional<int> take(Stream& stream) {
        auto next = harness.start([&]() { return stream.next(); });
        harness.run();
        EXPECT_TRUE(next->succeeded());
        return next->value ? *next->value : std::nullopt;
    }
};

} // namespace

// With a weight limit of 10, 6 + 4 fills the buffer exactly and 1 more is refused. A value of
// weight 50 still enters an empty buffer, since it could otherwise never pass, and then blocks
// even a weight of 1. At exactly 10, a weightless value fits because the total does not exceed the
// limit.
TEST_F(ChannelTests, OfferRespectsBothLimitsAndLetsAnOversizedValueIntoAnEmptyBuffer) {
    const struct {
        const char* name;
        ChannelLimits limits;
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
        for (std::size_t i = 0; i < c.weights.size(); ++i)
            EXPECT_EQ(stream.offer(static_cast<int>(i), c.weights[i]), c.expected[i]) << c.name << " #" << i;
    }
}

// An offer never waits, so the wait and fail policies look alike here: both answer full. Under
// both drop policies the answer is dropped, which means that some value was lost, not necessarily
// the offered one: with drop oldest, 1 goes and 3 gets in.
TEST_F(ChannelTests, AFullBufferIsHandledAsItsPolicySays) {
    using O = Stream::Offer;
    const struct {
        const char* name;
        WhenFull whenFull;
        std::vector<O> offers; // of 1, 2, 3 into room for two
        std::vector<int> received;
    } cases[] = {
        {"wait", WhenFull::wait, {O::enqueued, O::enqueued, O::full}, {1, 2}},
        {"fail", WhenFull::fail, {O::enqueued, O::enqueued, O::full}, {1, 2}},
        {"drop newest", WhenFull::dropNewest, {O::enqueued, O::enqueued, O::dropped}, {1, 2}},
        {"drop oldest", WhenFull::dropOldest, {O::enqueued, O::enqueued, O::dropped}, {2, 3}},
    };
    for (const auto& c : cases) {
        Stream stream({.maxValues = 2, .whenFull = c.whenFull});
        std::vector<O> offers;
        for (int i = 1; i <= 3; ++i)
            offers.push_back(stream.offer(i));
        EXPECT_EQ(offers, c.offers) << c.name;
        // Ends the stream behind the buffered values, so that the loop below stops on an empty
        // result instead of waiting for a value that never comes.
        stream.finish();
        std::vector<int> received;
        while (auto value = take(stream))
            received.push_back(*value);
        EXPECT_EQ(received, c.received) << c.name;
    }
}

TEST_F(ChannelTests, DroppingTheOldestMakesRoomByWeightToo) {
    Stream stream({.maxWeight = 10, .whenFull = WhenFull::dropOldest});
    stream.offer(1, 4);
    stream.offer(2, 4);
    // The buffer holds 4 + 4 = 8. Dropping one value would give 4 + 8 = 12, still above 10, so the
    // second must go too, leaving 8.
    EXPECT_EQ(stream.offer(3, 8), Stream::Offer::dropped) << "both older values go to make room";
    EXPECT_EQ(stream.size(), 1u);
    EXPECT_EQ(stream.weight(), 8u);
    EXPECT_EQ(take(stream), 3);
}

TEST_F(ChannelTests, TakingAValueMakesRoomAgainAndOrderIsKept) {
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

// Only the first push finds room; 2 and 3 queue. Each take frees the single slot for the
// longest-waiting producer, and its harness run lets that push complete, so 2 and then 3 arrive
// without another offer or push.
TEST_F(ChannelTests, PushWaitsForRoomInArrivalOrder) {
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
    EXPECT_TRUE(second->succeeded());
    EXPECT_EQ(take(stream), 2);
    EXPECT_EQ(take(stream), 3);
    EXPECT_EQ(*third->value, true);
}

TEST_F(ChannelTests, AWaitingConsumerTakesAValueDirectly) {
    Stream stream({.maxValues = 1});
    auto next = harness.start([&]() { return stream.next(); });
    harness.run();
    // The answer is enqueued although the value goes to the waiting consumer and never stays in
    // the buffer.
    EXPECT_EQ(stream.offer(7), Stream::Offer::enqueued);
    harness.run();
    EXPECT_EQ(*next->value, 7);
    EXPECT_EQ(stream.size(), 0u);
}

TEST_F(ChannelTests, FinishDeliversWhatIsBufferedAndTellsWaitingProducersFalse) {
    Stream stream({.maxValues = 1});
    stream.offer(1);
    auto waiting = harness.start([&]() { return stream.push(2); });
    harness.run();
    // Finishing keeps the buffered 1 but refuses the 2 still waiting for room: its push returns
    // false and the value never reaches a consumer.
    stream.finish();
    harness.run();
    EXPECT_EQ(*waiting->value, false);
    EXPECT_EQ(stream.offer(3), Stream::Offer::ended);
    EXPECT_EQ(take(stream), 1);
    EXPECT_EQ(take(stream), std::nullopt);
}

// Unlike finishing, cancelling discards the buffered 1. A later push returns false at once rather
// than waiting or throwing.
TEST_F(ChannelTests, CancelDropsTheBufferAndEndsTheStream) {
    Stream stream({.maxValues = 4});
    stream.offer(1);
    stream.cancel();
    EXPECT_EQ(take(stream), std::nullopt);
    auto push = harness.start([&]() { return stream.push(2); });
    harness.run();
    EXPECT_EQ(*push->value, false);
}

TEST_F(ChannelTests, CancelledWaitsLeaveTheStreamUsable) {
    Stream stream({.maxValues = 1});
    auto next = harness.start([&]() { return stream.next(); });
    harness.run();
    harness.cancel(next);
    EXPECT_TRUE(next->wasCancelled());
    // The withdrawn next must not swallow this value. It has to land in the buffer, where it also
    // fills the only slot and makes the push below wait.
    EXPECT_EQ(stream.offer(1), Stream::Offer::enqueued);
    auto push = harness.start([&]() { return stream.push(2); });
    harness.run();
    harness.cancel(push);
    EXPECT_TRUE(push->wasCancelled());
    EXPECT_EQ(stream.waitingProducers(), 0u) << "a withdrawn push leaves nothing behind";
    EXPECT_EQ(take(stream), 1);
    EXPECT_EQ(stream.size(), 0u);
}

// With room for no values, a value can pass only from hand to hand. The offer is refused because
// no consumer is waiting, whereas the push stays suspended until the take receives 2, and
// completes in that same run.
TEST_F(ChannelTests, WithoutABufferAWaitingProducerHandsItsValueToTheConsumer) {
    Stream stream({.maxValues = 0});
    EXPECT_EQ(stream.offer(1), Stream::Offer::full) << "nobody waits to take it";
    auto push = harness.start([&]() { return stream.push(2); });
    harness.run();
    EXPECT_FALSE(push->done);
    EXPECT_EQ(take(stream), 2);
    EXPECT_EQ(*push->value, true);
}

TEST_F(ChannelTests, TerminationHandlerRunsOnceWithHowTheChannelEnded) {
    for (const auto how : {StreamTermination::finished, StreamTermination::cancelled}) {
        auto stream = Stream::make();
        std::vector<StreamTermination> heard;
        stream->onTermination([&](StreamTermination t) { heard.push_back(t); });
        if (how == StreamTermination::finished) {
            stream->finish();
        } else {
            stream->cancel();
        }
        // The first ending wins: neither call may notify the handler again or change the recorded
        // outcome.
        stream->finish();
        stream->cancel();
        EXPECT_EQ(heard, std::vector<StreamTermination>{how});
        // Registering after the end reports the original outcome immediately, which adds the
        // second entry to the list.
        stream->onTermination([&](StreamTermination t) { heard.push_back(t); });
        EXPECT_EQ(heard, (std::vector<StreamTermination>{how, how})) << "a late handler runs at once";
    }
}

TEST_F(ChannelTests, DestroyingAChannelReleasesItsWaiters) {
    auto stream = Stream::make({.maxValues = 1});
    stream->offer(1);
    // The waiters hold no reference: whoever owned the channels lets go while they wait.
    auto push = harness.start([s = stream.get()]() { return s->push(2); });
    // A second channel is needed because the first one holds a value, so a next on it would
    // complete instead of waiting.
    auto other = Stream::make();
    auto next = harness.start([o = other.get()]() { return o->next(); });
    harness.run();
    // Both waits must end with ordinary results, false and empty, without touching the channel
    // through the raw pointers they were started with.
    stream.reset();
    other.reset();
    harness.run();
    EXPECT_EQ(*push->value, false);
    EXPECT_EQ(*next->value, std::nullopt);
}
