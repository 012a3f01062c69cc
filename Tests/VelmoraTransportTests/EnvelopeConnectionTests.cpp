/*
 * Tests the computer's end of the envelope link, and the writer through which several callers
 * share one stream, over streams held in memory. Work is started as coroutines on a harness and
 * moves when the harness runs, so the tests alternate between starting, running and checking.
 * Bytes written at the remote end pass through the connection's framing into its incoming queue,
 * where order, limits, back pressure and the causes of an end are checked. The writer tests stall,
 * fail or ration the stream to see which writes finish, which are withdrawn and in what order
 * bytes leave.
 */
#include "Support/AsyncTesting.h"
#include "Support/EnvelopeTesting.h"
#include "Support/HeapUsage.h"
#include "Support/MemoryStream.h"
#include "VelmoraCore/Channel.h"
#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraTransport/EnvelopeConnection.h"
#include "VelmoraTransport/SerialWriter.h"
#include "VelmoraTransport/TransportError.h"
#include "VelmoraTransport/UsbMux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

using namespace velmora;
using namespace velmora::test;

namespace {

// The computer's connection on the local end of a memory stream; the test plays the phone on the
// remote end with raw bytes.
struct EnvelopeConnectionTests : ::testing::Test {
    // Declaration order matters: the connection's initializer uses the harness's executor and the
    // pair's local end, so both must come before it. Destruction runs the other way and drops this
    // reference to the connection first.
    AsyncHarness harness;
    MemoryStreamPair pair = MemoryStreamPair::make();
    std::shared_ptr<EnvelopeConnection> connection =
        std::make_shared<EnvelopeConnection>(harness.executor, pair.local);

    // Returns when the harness has nothing left to run and does not check that the write finished.
    // The lambda keeps its own copy of the bytes.
    void phoneWrites(Bytes bytes) {
        harness.start([this, bytes]() { return pair.remote->write(bytes); });
        harness.run();
    }

    // Takes every envelope available now; stops at the first wait (or the end, which it records).
    std::vector<VLEnvelope> drainIncoming() {
        std::vector<VLEnvelope> got;
        for (;;) {
            auto next = harness.start([this]() { return connection->incoming().next(); });
            harness.run();
            if (!next->done) {
                // A next() left waiting would take the following envelope away from a later call,
                // so it is cancelled before returning.
                harness.cancel(next);
                return got;
            }
            // Two layers: the task has finished with a value, and that value is itself empty when
            // the queue has ended.
            if (!*next->value) {
                ended = true;
                return got;
            }
            got.push_back((*next->value)->decode().value());
        }
    }

    // Everything the phone has received, decoded frame by frame.
    std::vector<VLEnvelope> phoneReceived() {
        std::vector<VLEnvelope> got;
        while (pair.remote->unreadBytes() > 0) {
            auto chunk = harness.start([this]() { return pair.remote->read(); });
            harness.run();
            auto frames = phoneDecoder.feed(**chunk->value);
            EXPECT_TRUE(frames.has_value());
            for (const auto& payload : *frames)
                got.push_back(*decodeEnvelope(payload));
        }
        return got;
    }

    // Set by drainIncoming() and not reset by it, so a test that expects false must check before
    // anything ends the queue.
    bool ended = false;
    // Kept between calls of phoneReceived(), so that a frame cut by the end of one read is
    // completed by the next.
    ControlFraming::Decoder phoneDecoder;
};

} // namespace

TEST_F(EnvelopeConnectionTests, EnvelopesArriveInOrderWhateverTheChunking) {
    // Two envelopes in one chunk.
    phoneWrites(joined({frameOf(noticeEnvelope(1)), frameOf(noticeEnvelope(2))}));
    auto got = drainIncoming();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id(), 1u);
    EXPECT_EQ(got[1].id(), 2u);

    // One envelope in three chunks: delivered once, after the third.
    const auto frame = frameOf(noticeEnvelope(3));
    phoneWrites(Bytes(frame.begin(), frame.begin() + 2));
    phoneWrites(Bytes(frame.begin() + 2, frame.begin() + 6));
    // This drain also cancels a waiting next(). The envelope still turns up in the drain below, so
    // neither the cancelled wait nor the pause costs any of the bytes already read.
    EXPECT_TRUE(drainIncoming().empty());
    phoneWrites(Bytes(frame.begin() + 6, frame.end()));
    got = drainIncoming();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], noticeEnvelope(3));
    EXPECT_FALSE(ended);
}

TEST_F(EnvelopeConnectionTests, FrameOfTheLargestAllowedSizeIsAcceptedAndOneByteMoreEndsTheConnection) {
    const auto largest = envelopeOfEncodedSize(ControlFraming::maxFrameBytes);
    phoneWrites(frameOf(largest));
    auto got = drainIncoming();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], largest);

    // The limit is inclusive. Only 16 bytes follow a header that announces one byte too many, so
    // the refusal comes from the announced length and does not wait for the payload.
    phoneWrites(joined({headerAnnouncing(ControlFraming::maxFrameBytes + 1), Bytes(16, 0)}));
    EXPECT_TRUE(drainIncoming().empty());
    EXPECT_TRUE(ended);
    EXPECT_TRUE(pair.local->isClosed()) << "the reader closes the stream when it stops";
}

TEST_F(EnvelopeConnectionTests, UndecodableFrameEndsIncomingAfterTheEnvelopesBeforeIt) {
    // Each 0xFF has its continuation bit set, so the three bytes end inside a varint and cannot be
    // decoded as a message.
    const Bytes garbage = {0xFF, 0xFF, 0xFF};
    // The length is right and only the payload is bad, so the frame after it could still be
    // located. It is dropped all the same: the first bad payload ends the reading for good.
    phoneWrites(
        joined({frameOf(noticeEnvelope(1)), headerAnnouncing(3), garbage, frameOf(noticeEnvelope(2))}));
    auto got = drainIncoming();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id(), 1u);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(pair.local->isClosed());
}

TEST_F(EnvelopeConnectionTests, EndOfStreamAndReadFailureEndIncomingAndCloseTheStream) {
    // Clean end by the peer, with an envelope still in flight before it.
    phoneWrites(frameOf(noticeEnvelope(1)));
    pair.remote->close();
    auto got = drainIncoming();
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(pair.local->isClosed());

    // A failing read on a second connection.
    auto other = MemoryStreamPair::make();
    auto failing = std::make_shared<EnvelopeConnection>(harness.executor, other.local);
    // Started before the failure is set, so that the error meets a consumer that is already
    // waiting.
    auto next = harness.start([&]() { return failing->incoming().next(); });
    harness.run();
    other.local->failReads(std::make_exception_ptr(std::runtime_error("reset")));
    harness.run();
    ASSERT_TRUE(next->succeeded());
    // The read's exception does not reach the consumer: next() completes without a value, just as
    // it does when the peer ends the stream cleanly.
    EXPECT_EQ(*next->value, std::nullopt);
    EXPECT_TRUE(other.local->isClosed());
}

TEST_F(EnvelopeConnectionTests, CloseWhileTheReaderWaitsEndsIncoming) {
    auto next = harness.start([this]() { return connection->incoming().next(); });
    harness.run();
    // Makes sure the reader is really parked in a read, since close() has to wake it there for
    // next() to finish.
    EXPECT_TRUE(pair.local->hasPendingRead());
    connection->close();
    harness.run();
    ASSERT_TRUE(next->succeeded());
    EXPECT_EQ(*next->value, std::nullopt);
    connection->close(); // again: harmless
    EXPECT_TRUE(pair.remote->isClosed() || pair.local->isClosed());
}

TEST_F(EnvelopeConnectionTests, OversizedSendFailsWithoutWritingAndTheConnectionStaysUsable) {
    auto tooLarge = harness.start(
        [this]() { return connection->send(envelopeOfEncodedSize(ControlFraming::maxFrameBytes + 1)); });
    harness.run();
    ASSERT_TRUE(tooLarge->done);
    auto error = tooLarge->errorAs<FrameTooLarge>();
    ASSERT_TRUE(error);
    // The error carries the encoded size, here 1,048,577 bytes.
    EXPECT_EQ(error->length, ControlFraming::maxFrameBytes + 1);
    // Refusing before the first byte is what keeps the link usable: a frame begun and then dropped
    // would leave the phone's decoder waiting for its rest, and the next envelope would be taken
    // for it.
    EXPECT_EQ(pair.local->bytesWritten(), 0u);

    auto fine = harness.start([this]() { return connection->send(noticeEnvelope(5)); });
    harness.run();
    EXPECT_TRUE(fine->succeeded());
    auto received = phoneReceived();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], noticeEnvelope(5));
}

TEST_F(EnvelopeConnectionTests, SendAfterCloseFailsWithTheStreamsError) {
    connection->close();
    auto send = harness.start([this]() { return connection->send(noticeEnvelope(1)); });
    harness.run();
    EXPECT_EQ(send->errorAs<TransportError>(), TransportError::closed());
}

TEST_F(EnvelopeConnectionTests, AFloodIsHeldBackByTheStreamNotBufferedWithoutBound) {
    // The consumer takes nothing while the phone sends far more than the incoming limit.
    constexpr std::size_t sent = 500;
    Bytes flood;
    for (std::uint64_t id = 1; id <= sent; ++id) {
        auto frame = frameOf(noticeEnvelope(id));
        flood.insert(flood.end(), frame.begin(), frame.end());
    }
    // Small reads let the reader stop between chunks. If one read could take the whole flood,
    // nothing would be left in the stream and the check for unread bytes below would show nothing.
    pair.local->setReadChunkLimit(64);
    phoneWrites(flood);
    EXPECT_LE(connection->incoming().size(), EnvelopeConnection::defaultIncomingLimits.maxValues);
    EXPECT_GT(pair.local->unreadBytes(), 0u) << "the reader stopped reading while incoming is full";

    // Once the consumer takes them, every envelope arrives, in order.
    std::vector<std::uint64_t> ids;
    // Taking one envelope makes room for the reader to go on, so the limit is checked after each
    // take and not just while the consumer is idle.
    for (std::size_t i = 0; i < sent; ++i) {
        auto next = harness.start([this]() { return connection->incoming().next(); });
        harness.run();
        ASSERT_TRUE(next->succeeded() && *next->value);
        ids.push_back((*next->value)->decode().value().id());
        EXPECT_LE(connection->incoming().size(), EnvelopeConnection::defaultIncomingLimits.maxValues);
    }
    for (std::size_t i = 0; i < sent; ++i)
        ASSERT_EQ(ids[i], i + 1);
}

TEST_F(EnvelopeConnectionTests, CloseReleasesAReaderHeldBackByAFullIncoming) {
    for (std::uint64_t id = 1; id <= 100; ++id)
        phoneWrites(frameOf(noticeEnvelope(id)));
    // A hundred envelopes are enough to fill the queue, which leaves the reader waiting for room
    // and not for bytes. close() must wake it from that wait as well.
    EXPECT_EQ(connection->incoming().size(), EnvelopeConnection::defaultIncomingLimits.maxValues);
    connection->close();
    harness.run();
    EXPECT_TRUE(connection->incoming().isFinished());
    // Exactly the limit comes out, so nothing more is queued after the close. Finished means that
    // no more goes in; what is already there can still be taken.
    EXPECT_EQ(drainIncoming().size(), EnvelopeConnection::defaultIncomingLimits.maxValues)
        << "what was buffered is still delivered";
    EXPECT_TRUE(ended);
}

TEST_F(EnvelopeConnectionTests, AFullIncomingHoldsNoMoreHeapThanItsLimitWhateverTheEntries) {
    // Snapshots of tiny key-only entries: a few bytes each on the wire, an object and a string each
    // once decoded. The phone goes on sending while nobody takes; the reader must stop decoding once
    // what it queued holds the limit, however few bytes that took on the wire.
    VLEnvelope snapshot;
    for (int i = 0; i < 10'000; ++i)
        snapshot.mutable_notification_snapshot()->add_active()->set_key("k");
    const auto frame = frameOf(snapshot);
    const auto limits = EnvelopeConnection::defaultIncomingLimits;
    // The pipe needs a bound of its own, or the phone's writes would all fit into it and the peak
    // would measure the pipe instead of the queue.
    pair.remote->setCapacity(64 * 1024);

    // The snapshot and its frame already exist at this point, so they are part of the baseline and
    // not of the peak.
    const auto before = heapInUse();
    std::size_t peak = 0;
    auto writer = harness.start([this, frame]() -> Awaitable<void> {
        for (int i = 0; i < 200; ++i)
            co_await pair.remote->write(frame);
    });
    // restart() lets a context that ran out of work run again. Handlers then run one at a time
    // with the heap read after each, because a peak in the middle would not show in a single
    // reading at the end.
    harness.context.restart();
    while (harness.context.poll_one())
        peak = std::max(peak, heapInUse() - before);
    EXPECT_FALSE(writer->done) << "the phone is held back";
    // The queue's limit, the one envelope the reader waits to queue, and what the pipe holds.
    EXPECT_LE(peak, limits.maxWeight + EnvelopeCaps::maxDecodedWeight + 2 * frame.size() + (64 << 10));

    // Whatever waits arrives whole once the consumer takes it.
    auto next = harness.start([this]() { return connection->incoming().next(); });
    harness.run();
    ASSERT_TRUE(next->succeeded() && *next->value);
    EXPECT_EQ((*next->value)->decode().value(), snapshot);
    connection->close();
    harness.run();
}

namespace {

// One list entry more than the caps let through.
VLEnvelope overTheListCap() {
    // The loop runs to the cap inclusive, which gives one entry too many. The entries stay empty,
    // so what breaks the cap is their number and not their contents.
    VLEnvelope tooMany;
    for (std::size_t i = 0; i <= EnvelopeCaps::maxListEntries; ++i)
        tooMany.mutable_hello_ack()->add_capabilities();
    return tooMany;
}

} // namespace

TEST_F(EnvelopeConnectionTests, AFrameOverACapEndsTheReadingBeforeItIsDecoded) {
    MemoryStreamPair streams = MemoryStreamPair::make();
    auto capped = std::make_shared<EnvelopeConnection>(harness.executor, streams.local);
    const auto frames = joined({frameOf(noticeEnvelope(1)), frameOf(overTheListCap())});
    harness.start([&]() { return streams.remote->write(frames); });
    harness.run();
    auto first = harness.start([&]() { return capped->incoming().next(); });
    // Both calls wait at once and are served in order: the first gets envelope 1, the second the
    // end.
    auto end = harness.start([&]() { return capped->incoming().next(); });
    harness.run();
    ASSERT_TRUE(first->succeeded() && *first->value) << "what came before is delivered";
    EXPECT_EQ((*first->value)->decode().value().id(), 1u);
    ASSERT_TRUE(end->succeeded());
    EXPECT_FALSE(*end->value);
    // To next() this end looks like any other; this flag is what tells that the peer's data was at
    // fault.
    EXPECT_TRUE(capped->peerBrokeFormat());
    EXPECT_TRUE(streams.local->isClosed());
}

// The cases that stop a write receive the fixture by reference and act on its stream, writer and
// harness, so the members have to be public.
struct SerialWriterTests : ::testing::Test {
    AsyncHarness harness;
    MemoryStreamPair pair = MemoryStreamPair::make();
    std::shared_ptr<SerialWriter> writer = SerialWriter::create(harness.executor, pair.local);
};

TEST_F(SerialWriterTests, WritesGoOutOneAtATimeInArrivalOrder) {
    pair.local->stallWrites();
    auto first = harness.start([this]() { return writer->write({1, 1}); });
    auto second = harness.start([this]() { return writer->write({2, 2}); });
    auto third = harness.start([this]() { return writer->write({3}); });
    harness.run();
    EXPECT_EQ(pair.local->waitingWrites(), 1u) << "only one write is handed to the stream at a time";
    // The write handed to the stream no longer counts as queued, which leaves two of the three.
    EXPECT_EQ(writer->queued(), 2u);
    pair.local->releaseWrites();
    harness.run();
    EXPECT_TRUE(first->succeeded() && second->succeeded() && third->succeeded());
    auto read = harness.start([this]() { return pair.remote->read(); });
    harness.run();
    // The first read returns the first write's two bytes alone, not joined with those of the
    // second.
    EXPECT_EQ(**read->value, Bytes({1, 1}));
}

TEST_F(SerialWriterTests, CancellingACallerWithdrawsOnlyAWriteThatHasNotStarted) {
    pair.local->stallWrites();
    auto inProgress = harness.start([this]() { return writer->write({1, 1, 1}); });
    auto queued = harness.start([this]() { return writer->write({2}); });
    harness.run();
    // Cancels both callers alike; what differs is whether their write has started.
    harness.stopAll();
    EXPECT_TRUE(queued->wasCancelled());
    EXPECT_EQ(writer->queued(), 0u);
    EXPECT_FALSE(inProgress->done) << "the write in progress is not cut short";
    pair.local->releaseWrites();
    harness.run();
    EXPECT_EQ(pair.remote->unreadBytes(), 3u)
        << "the started write went out whole, the withdrawn one not at all";
}

TEST_F(SerialWriterTests, AFailedWriteReportsItsErrorAndLaterWritesStillRun) {
    // The first write needs three bytes and fails after two. The second must still get its turn
    // and meet the stream's error itself; if a throw kept the turn, it would wait for ever.
    pair.local->failWritesAfter(2, std::make_exception_ptr(TransportError::closed()));
    auto fails = harness.start([this]() { return writer->write({1, 2, 3}); });
    auto alsoFails = harness.start([this]() { return writer->write({4}); });
    harness.run();
    EXPECT_EQ(fails->errorAs<TransportError>(), TransportError::closed());
    EXPECT_EQ(alsoFails->errorAs<TransportError>(), TransportError::closed());
}

namespace {

// A stream whose write takes its bytes one at a time, each only once a credit for it has come: a
// write that waits more than once, as a multiplexer's channel waits for its peer's window.
class CreditStream final : public ByteStream {
public:
    Awaitable<std::optional<Bytes>> read() override { co_return std::nullopt; }
    Awaitable<void> write(Bytes bytes) override {
        for (const auto byte : bytes) {
            // The place where a cancelled caller could cut a frame in two: the bytes before it are
            // already in held, the rest are not.
            const auto credit = co_await credits_->next();
            // After finish() the channel yields no value, so a write waiting for credit ends with
            // an error when the stream is closed.
            if (!credit) throw TransportError::closed();
            held.push_back(byte);
        }
    }
    void close() override { credits_->finish(); }
    std::optional<Fingerprint> peerFingerprint() const override { return std::nullopt; }

    void grant(int bytes) {
        // One offer pays for one byte, and the value itself is not read. Credits offered before a
        // write begins wait in the channel.
        for (int i = 0; i < bytes; ++i)
            credits_->offer(1);
    }
    Bytes held;

private:
    const std::shared_ptr<Channel<int>> credits_ = Channel<int>::make();
};

// A stream whose writes wait for credit, holding credit for two bytes at first, with the test granting
// more and reading back all that the stream took so far.
struct CreditedWriter {
    // The functions below keep shared pointers to what they use, so the stream and its helpers
    // live on after the case's make() returns.
    std::shared_ptr<ByteStream> stream;
    std::function<void(int)> grant;
    std::function<Bytes()> taken;
    std::function<void()> finish = [] {};
};

} // namespace

// A caller cancelled while its write waits between two parts of its frame: the frame still goes out
// whole, and the next caller's frame after it.
TEST_F(SerialWriterTests, ACallerCancelledMidFrameLeavesItWholeOnAStreamThatWaitsForCredit) {
    const struct {
        const char* name;
        std::function<CreditedWriter(AsyncHarness&)> make;
    } cases[] = {
        {"a credit before each byte",
         [](AsyncHarness&) {
             auto stream = std::make_shared<CreditStream>();
             stream->grant(2);
             return CreditedWriter{stream, [stream](int n) { stream->grant(n); },
                                   [stream] { return stream->held; }};
         }},
        {"a multiplexer channel with a window of two bytes",
         [](AsyncHarness& h) {
             // Shared, because the lambdas returned below go on using the link after this function
             // ends.
             auto link = std::make_shared<MemoryStreamPair>(MemoryStreamPair::make());
             auto mux = UsbMux::create(h.executor, link->local, MuxRole::mac, h.clock, h.clock, {},
                                       RedactingLogger::none());
             auto started = h.start([mux] { return mux->start(); });
             h.run();
             // Holds the harness by reference, so the harness must outlive the CreditedWriter
             // built here.
             auto write = [&h, link](const MuxFrame& frame) {
                 auto bytes = *MuxFraming::encode(frame);
                 h.start([link, bytes] { return link->remote->write(bytes); });
                 h.run();
             };
             // The phone's hello lets start() complete, and its last number is the window: two
             // bytes may leave before the first credit arrives.
             write(MuxFrame::Hello{1, MuxRole::phone, 16'384, 2});
             EXPECT_TRUE(started->succeeded() && *started->value);
             auto channel = mux->open();
             // Decoder and data live across calls, so taken() returns all bytes since the start,
             // and a frame split between reads is not lost.
             auto decoder = std::make_shared<MuxFraming::Decoder>();
             auto data = std::make_shared<Bytes>();
             return CreditedWriter{channel,
                                   // One byte of credit at a time, each taken before the next comes.
                                   [write, channel](int n) {
                                       for (int i = 0; i < n; ++i)
                                           write(MuxFrame::Credit{channel->channel(), 1});
                                   },
                                   [&h, link, decoder, data] {
                                       while (link->remote->unreadBytes() > 0) {
                                           auto read = h.start([link] { return link->remote->read(); });
                                           h.run();
                                           auto frames = decoder->feed(**read->value);
                                           EXPECT_TRUE(frames.has_value());
                                           // Other frames that the multiplexer sends are passed
                                           // over, so that only channel data is compared.
                                           for (const auto& frame : frames.value_or(std::vector<MuxFrame>{}))
                                               if (const auto* d = std::get_if<MuxFrame::Data>(&frame.value))
                                                   data->insert(data->end(), d->bytes.begin(),
                                                                d->bytes.end());
                                       }
                                       return *data;
                                   },
                                   [mux] { mux->close(); }};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the CreditedWriter, and so destroyed after it, since the multiplexer
        // case refers to it.
        AsyncHarness h;
        auto credited = c.make(h);
        auto serial = SerialWriter::create(h.executor, credited.stream);
        auto cut = h.start([serial]() { return serial->write({1, 2, 3, 4}); });
        h.run();
        ASSERT_EQ(credited.taken(), Bytes({1, 2})) << "the write waits for credit inside its frame";
        // Two of the four bytes are already out. Dropping the other two would make the receiver
        // take the next caller's 9 for part of this frame.
        h.cancel(cut);
        auto next = h.start([serial]() { return serial->write({9}); });
        h.run();
        // The credit comes a byte at a time, so the cancelled caller's write waits again mid-frame.
        credited.grant(3);
        // Two credits at the start and three now pay for five bytes: 3 and 4 complete the
        // cancelled caller's frame, and the last one carries the 9.
        h.run();
        EXPECT_EQ(credited.taken(), Bytes({1, 2, 3, 4, 9}));
        EXPECT_TRUE(cut->succeeded()) << "the cancelled caller hears that its frame went out";
        EXPECT_TRUE(next->succeeded());
        // Closes the multiplexer in the case that has one; the run after it lets its tasks finish
        // while the harness still exists.
        credited.finish();
        h.run();
    }
}

// Each write runs in its caller's task while it holds the turn; whatever ends the writing (the
// stream closed under a write, the writer's owners letting go, every caller cancelled), the write
// under way and every write waiting behind it end.
TEST_F(SerialWriterTests, EveryWayOfStoppingMidWriteEndsTheWriteUnderWayAndTheQueuedOnes) {
    const struct {
        const char* name;
        std::function<void(SerialWriterTests&)> stop;
        bool queuedWithdrawn; // the queued writes end cancelled rather than failing on the closed stream
    } cases[] = {
        {"the stream closes", [](SerialWriterTests& t) { t.pair.local->close(); }, false},
        {"the owners let go, then the stream closes",
         [](SerialWriterTests& t) {
             t.writer.reset();
             t.pair.local->close();
         },
         false},
        {"every caller is cancelled, then the stream closes",
         [](SerialWriterTests& t) {
             // Cancelling withdraws the two queued writes but does not cut the one under way, so
             // the stream has to close for that one to end.
             t.harness.stopAll();
             t.pair.local->close();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the fixture's harness, so tasks of the previous case are stopped before
        // the stream and writer are replaced.
        harness.stopAll();
        pair = MemoryStreamPair::make();
        writer = SerialWriter::create(harness.executor, pair.local);
        pair.local->stallWrites();
        // Each lambda copies the pointer instead of reaching through the fixture, because one case
        // resets the fixture's writer while these writes are pending.
        auto underWay = harness.start([w = writer]() { return w->write({1, 2, 3}); });
        auto queued = harness.start([w = writer]() { return w->write({4}); });
        auto alsoQueued = harness.start([w = writer]() { return w->write({5}); });
        harness.run();
        ASSERT_EQ(pair.local->waitingWrites(), 1u);
        c.stop(*this);
        harness.run();
        EXPECT_TRUE(underWay->done && queued->done && alsoQueued->done);
        EXPECT_EQ(underWay->errorAs<TransportError>(), TransportError::closed())
            << "the write under way ends as the closed stream ends it";
        for (const auto& later : {queued, alsoQueued}) {
            if (c.queuedWithdrawn) {
                EXPECT_TRUE(later->wasCancelled());
            } else {
                EXPECT_EQ(later->errorAs<TransportError>(), TransportError::closed());
            }
        }
        // The stalled write had all three bytes in hand when the stream closed, and none of them
        // reached the remote end.
        EXPECT_EQ(pair.remote->unreadBytes(), 0u) << "nothing went out in part";
    }
}

TEST_F(EnvelopeConnectionTests, WhatEndsTheReaderIsLoggedOnceAndACleanEndIsNot) {
    const struct {
        const char* name;
        std::function<void(MemoryStreamPair&, AsyncHarness&)> end;
        // The exact lines expected, in order; an empty list means that the end must leave no trace
        // in the log.
        std::vector<std::string> lines;
    } cases[] = {
        {"the peer ends the stream", [](MemoryStreamPair& p, AsyncHarness&) { p.remote->close(); }, {}},
        {"a read fails",
         [](MemoryStreamPair& p, AsyncHarness&) {
             p.local->failReads(std::make_exception_ptr(TransportError::closed()));
         },
         {"I c envelope.read_failed error=closed"}},
        {"a frame announces too much",
         [](MemoryStreamPair& p, AsyncHarness& h) {
             // The header goes alone, without payload. With a largest frame of 1,048,576 bytes,
             // the announced number in the log is 1048577.
             h.start([&p]() { return p.remote->write(headerAnnouncing(ControlFraming::maxFrameBytes + 1)); });
         },
         {"I c envelope.bad_frame announced=1048577"}},
        {"a payload is no envelope",
         [](MemoryStreamPair& p, AsyncHarness& h) {
             h.start([&p]() {
                 return p.remote->write(joined({headerAnnouncing(3), Bytes{0xFF, 0xFF, 0xFF}}));
             });
         },
         {"I c envelope.undecodable bytes=3"}},
        {"a payload would hold more than a cap once decoded",
         [](MemoryStreamPair& p, AsyncHarness& h) {
             // The size in the expected line is computed from the same envelope, so it follows the
             // cap if that changes.
             h.start([&p]() { return p.remote->write(frameOf(overTheListCap())); });
         },
         {"I c envelope.over_cap cap=listTooLong bytes=" +
          std::to_string(encodeEnvelope(overTheListCap()).size())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto streams = MemoryStreamPair::make();
        auto sink = std::make_shared<RecordingLogSink>();
        auto logged = std::make_shared<EnvelopeConnection>(harness.executor, streams.local,
                                                           EnvelopeConnection::defaultIncomingLimits,
                                                           RedactingLogger(sink, "c"));
        // Lets the reader reach its first read before the case ends it, so each cause meets a
        // reader that is already waiting.
        harness.run();
        c.end(streams, harness);
        harness.run();
        EXPECT_TRUE(streams.local->isClosed());
        EXPECT_EQ(sink->lines(), c.lines);
        logged->close();
        harness.run();
        EXPECT_EQ(sink->lines(), c.lines) << "closing a connection that ended logs nothing more";
    }
}
