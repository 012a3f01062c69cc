// The in-memory stream is the ground every transport test stands on, so its own contract is checked
// here: delivery in order, end of stream, close while reading, and each injected fault.

#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"
#include "VelmoraTransport/TransportError.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velmora;
using namespace velmora::test;

namespace {

// Each test gets a fresh pair: what is written to one end is read at the other, and the helpers
// cover the direction from local to remote. An operation started here goes on during
// harness.run(), so a test runs the harness before it judges the outcome.
struct MemoryStreamTests : ::testing::Test {
    AsyncHarness harness;
    MemoryStreamPair pair = MemoryStreamPair::make();

    std::shared_ptr<Outcome<std::optional<Bytes>>> readRemote() {
        return harness.start([this]() { return pair.remote->read(); });
    }
    std::shared_ptr<Outcome<void>> writeLocal(Bytes bytes) {
        // The lambda holds its own copy of the bytes, since the write may run at a later
        // harness.run(), after this helper has returned.
        return harness.start([this, bytes]() { return pair.local->write(bytes); });
    }
};

} // namespace

TEST_F(MemoryStreamTests, WritesArriveInOrderAndAWaitingReadIsWokenByAWrite) {
    // This read starts with nothing to deliver, so it takes the waiting path; the second read
    // below finds its data already there.
    auto firstRead = readRemote();
    harness.run();
    EXPECT_FALSE(firstRead->done);
    EXPECT_TRUE(pair.remote->hasPendingRead());

    auto w1 = writeLocal({1, 2});
    harness.run();
    auto w2 = writeLocal({3});
    harness.run();
    EXPECT_TRUE(w1->succeeded());
    EXPECT_TRUE(w2->succeeded());
    ASSERT_TRUE(firstRead->succeeded());
    // The woken read gets the first write alone. The byte 3 stays behind as a chunk of its own,
    // though both writes were over before the value is looked at.
    EXPECT_EQ(*firstRead->value, Bytes({1, 2}));
    auto secondRead = readRemote();
    harness.run();
    EXPECT_EQ(*secondRead->value, Bytes({3}));
    EXPECT_EQ(pair.local->bytesWritten(), 3u);
}

TEST_F(MemoryStreamTests, CloseEndsReadsOnBothEndsAndFailsLaterWrites) {
    // Written before the close and left unread until after it, to show that closing does not
    // discard what is on its way.
    writeLocal({9});
    harness.run();
    auto localRead = harness.start([this]() { return pair.local->read(); });
    harness.run();
    pair.local->close();
    harness.run();
    ASSERT_TRUE(localRead->succeeded());
    EXPECT_EQ(*localRead->value, std::nullopt) << "a pending read on the closed end ends";

    auto buffered = readRemote();
    harness.run();
    EXPECT_EQ(*buffered->value, Bytes({9})) << "the peer still reads what was written before the close";
    // Once the 9 is taken, the peer's next read ends with no bytes and no error.
    auto end = readRemote();
    harness.run();
    EXPECT_EQ(*end->value, std::nullopt);

    auto fromClosed = writeLocal({1});
    auto toClosed = harness.start([this]() { return pair.remote->write({1}); });
    harness.run();
    EXPECT_EQ(fromClosed->errorAs<TransportError>(), TransportError::closed());
    EXPECT_EQ(toClosed->errorAs<TransportError>(), TransportError::closed());
    pair.local->close();
    // The count is of calls, not of changes of state: the close above and this repeated one make
    // 2.
    EXPECT_EQ(pair.local->closeCount(), 2u);
}

TEST_F(MemoryStreamTests, InjectedReadFailureEndsThePendingRead) {
    auto read = readRemote();
    harness.run();
    // The failure is set while the read is already waiting, so it has to wake that read and not
    // just fail later ones.
    pair.remote->failReads(std::make_exception_ptr(std::runtime_error("reset")));
    harness.run();
    ASSERT_TRUE(read->done);
    EXPECT_TRUE(read->errorAs<std::runtime_error>());
}

TEST_F(MemoryStreamTests, WriteFailureAfterABudgetDeliversThePartThatFits) {
    // A budget of 3 bytes: the first write uses 2, the second gets its first byte through and then
    // fails, and the third finds nothing left. The peer ends up with 2 + 1 = 3 unread bytes.
    pair.local->failWritesAfter(3, std::make_exception_ptr(TransportError::closed()));
    auto first = writeLocal({1, 2});
    auto second = writeLocal({3, 4, 5});
    auto third = writeLocal({6});
    harness.run();
    EXPECT_TRUE(first->succeeded());
    EXPECT_EQ(second->errorAs<TransportError>(), TransportError::closed());
    EXPECT_EQ(third->errorAs<TransportError>(), TransportError::closed());
    EXPECT_EQ(pair.remote->unreadBytes(), 3u);
}

TEST_F(MemoryStreamTests, StalledWritesWaitUntilReleasedAndCapacityHoldsWritersBack) {
    pair.local->stallWrites();
    auto stalled = writeLocal({1});
    harness.run();
    EXPECT_FALSE(stalled->done);
    EXPECT_EQ(pair.local->waitingWrites(), 1u);
    pair.local->releaseWrites();
    harness.run();
    EXPECT_TRUE(stalled->succeeded());
    // Takes the byte written above, so that the capacity set next is filled from empty by {1, 2}.
    readRemote();
    harness.run();

    pair.local->setCapacity(2);
    auto fills = writeLocal({1, 2});
    auto held = writeLocal({3});
    harness.run();
    EXPECT_TRUE(fills->succeeded());
    EXPECT_FALSE(held->done) << "the reader has not made room yet";
    auto read = readRemote();
    harness.run();
    EXPECT_TRUE(held->succeeded());
}

TEST_F(MemoryStreamTests, ReadChunkLimitSplitsWhatArrives) {
    pair.remote->setReadChunkLimit(2);
    writeLocal({1, 2, 3, 4, 5});
    harness.run();
    std::vector<Bytes> chunks;
    for (int i = 0; i < 3; ++i) {
        auto read = readRemote();
        harness.run();
        // The outer optional is the outcome's value, the inner one is empty at end of stream. Five
        // bytes with a limit of 2 come as 2, 2 and 1, hence three reads.
        chunks.push_back(**read->value);
    }
    EXPECT_EQ(chunks, (std::vector<Bytes>{{1, 2}, {3, 4}, {5}}));
}

TEST_F(MemoryStreamTests, CancelledReadLeavesNothingBehind) {
    auto read = readRemote();
    harness.run();
    harness.stopAll();
    EXPECT_FALSE(pair.remote->hasPendingRead());
    EXPECT_TRUE(read->wasCancelled());
}
