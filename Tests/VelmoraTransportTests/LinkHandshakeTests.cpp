// Binding a fresh link to a resumable stream: the request on the wire, each kind of answer, answers
// cut into pieces or followed by stream bytes, and the three-second reply bound.

#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"
#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraProtocol/EnvelopeBounds.h"
#include "VelmoraTransport/LinkHandshake.h"
#include "VelmoraTransport/TransportError.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// Gives the wire form of an envelope: its encoding inside one control frame, which opens with a
// four-byte, big-endian length, as the hand-written frames further down show.
Bytes framed(const VLEnvelope& envelope) {
    return *ControlFraming::frame(encodeEnvelope(envelope));
}

// The request goes out with id 0, so its answer carries 0 in reply_to. The handshake hands
// `received` back as `peerReceived`.
VLEnvelope ack(std::uint64_t received) {
    VLEnvelope envelope;
    envelope.set_reply_to(0);
    envelope.mutable_link_open_ack()->set_received(received);
    return envelope;
}

// The test plays the phone on `pair.remote` while the handshake runs on `pair.local`, with its
// reply timer on `harness.clock`. The lambdas capture `this` and read `pair` when they run, so a
// test may put a fresh pair in place only after the harness has run what was started on the old
// one.
struct LinkHandshakeTests : ::testing::Test {
    AsyncHarness harness;
    MemoryStreamPair pair = MemoryStreamPair::make();

    // Only starts the call, for stream id 01 02 03 with 42 bytes received; the outcome fills in as
    // the harness runs.
    std::shared_ptr<Outcome<LinkHandshake::Result>> open(bool activate = true) {
        return harness.start([this, activate]() {
            return LinkHandshake::open(pair.local, Bytes{1, 2, 3}, 42, activate, v1::USB, harness.clock);
        });
    }
    // Runs the harness before returning, so a caller can look at the handshake's outcome straight
    // away. The bytes are captured by value because the write is a task that may outlive this
    // call's parameter.
    void phoneSends(Bytes bytes) {
        harness.start([this, bytes]() { return pair.remote->write(bytes); });
        harness.run();
    }
    // Everything the computer wrote so far, as one frame's envelope.
    VLEnvelope request() {
        // A single read has to yield exactly one complete frame, so a request that is cut short or
        // followed by a second frame fails the count.
        auto read = harness.start([this]() { return pair.remote->read(); });
        harness.run();
        EXPECT_TRUE(read->succeeded());
        ControlFraming::Decoder decoder;
        auto frames = decoder.feed(**read->value);
        EXPECT_TRUE(frames && frames->size() == 1u);
        return *decodeEnvelope(frames->front());
    }
};

} // namespace

TEST_F(LinkHandshakeTests, SendsOneLinkOpenFrameAndAcceptsAnAckSplitIntoSingleBytes) {
    auto outcome = open();
    harness.run();
    const auto sent = request();
    EXPECT_EQ(sent.id(), 0u);
    EXPECT_EQ(sent.reply_to(), 0u);
    ASSERT_TRUE(sent.has_link_open());
    EXPECT_EQ(sent.link_open().stream_id(), std::string("\x01\x02\x03"));
    EXPECT_EQ(sent.link_open().received(), 42u);
    EXPECT_TRUE(sent.link_open().activate());
    EXPECT_EQ(sent.link_open().link(), v1::USB);

    // The outcome must still be open before each byte, the last one included: the partial frame
    // has to be kept from read to read and acted on only when whole.
    for (auto byte : framed(ack(7))) {
        EXPECT_FALSE(outcome->done);
        phoneSends({byte});
    }
    ASSERT_TRUE(outcome->succeeded()) << describe(outcome->error);
    auto* accepted = std::get_if<LinkHandshake::Accepted>(&*outcome->value);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->peerReceived, 7u);
    EXPECT_EQ(accepted->path, pair.local) << "nothing followed the answer: the path is the link itself";
}

TEST_F(LinkHandshakeTests, BytesAfterTheAckComeFirstFromThePath) {
    auto outcome = open();
    harness.run();
    // The ack and 100 stream bytes go out in one write, so the handshake can read past the end of
    // its frame. Those extra bytes belong to the stream and must not be lost.
    auto bytes = framed(ack(0));
    const Bytes tail(100, 0xAB);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    phoneSends(bytes);
    ASSERT_TRUE(outcome->succeeded());
    auto path = std::get<LinkHandshake::Accepted>(*outcome->value).path;
    ASSERT_NE(path, pair.local);
    auto first = harness.start([path]() { return path->read(); });
    harness.run();
    EXPECT_EQ(**first->value, tail);
    // Once the leftover bytes are used up, the path has to carry on with what the link itself
    // delivers.
    phoneSends({5, 6});
    auto second = harness.start([path]() { return path->read(); });
    harness.run();
    EXPECT_EQ(**second->value, Bytes({5, 6}));
}

// A refusal is a result, not an exception: the call succeeds and holds a Rejected. An error reply
// passes on the peer's own code, while a different body, or none, becomes INTERNAL.
TEST_F(LinkHandshakeTests, AnswersOtherThanAnAckAreRejections) {
    struct Case {
        const char* name;
        VLEnvelope answer;
        VLErrorCode expected;
    };
    VLEnvelope busy;
    busy.mutable_error()->set_code(v1::BUSY);
    VLEnvelope pong;
    pong.mutable_pong();
    const Case cases[] = {
        {"error reply", busy, v1::BUSY},
        {"pong", pong, v1::INTERNAL},
        {"no body", VLEnvelope(), v1::INTERNAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pair = MemoryStreamPair::make();
        auto outcome = open();
        harness.run();
        phoneSends(framed(c.answer));
        ASSERT_TRUE(outcome->succeeded()) << describe(outcome->error);
        auto* rejected = std::get_if<LinkHandshake::Rejected>(&*outcome->value);
        ASSERT_NE(rejected, nullptr);
        EXPECT_EQ(rejected->code, c.expected);
        EXPECT_FALSE(pair.local->isClosed()) << "the caller disposes of a refused link";
    }
}

TEST_F(LinkHandshakeTests, TheReplyMustArriveWithinThreeSeconds) {
    auto late = open();
    // Reaching the bound exactly is already too late; no time beyond the three seconds is needed.
    harness.advance(3s);
    ASSERT_TRUE(late->done);
    EXPECT_EQ(late->errorAs<TransportError>(), TransportError::timedOut());
    EXPECT_TRUE(pair.local->isClosed()) << "the timer closes the link";

    pair = MemoryStreamPair::make();
    auto inTime = open();
    harness.advance(2900ms);
    phoneSends(framed(ack(1)));
    ASSERT_TRUE(inTime->succeeded()) << describe(inTime->error);
    EXPECT_TRUE(std::holds_alternative<LinkHandshake::Accepted>(*inTime->value));
    // This brings the second call to 3.9 seconds, past its bound, so a timer still armed after the
    // ack would close the link here.
    harness.advance(1s);
    EXPECT_FALSE(pair.local->isClosed()) << "a timer that lost does nothing";
    EXPECT_EQ(harness.clock.pendingSleepers(), 0u);
}

TEST_F(LinkHandshakeTests, BrokenAnswersFailTheCall) {
    auto ended = open();
    harness.run();
    // Half of the four-byte length, then the end of the link: an answer cut off in its header
    // counts as a closed link.
    phoneSends({0, 0});
    pair.remote->close();
    harness.run();
    EXPECT_EQ(ended->errorAs<TransportError>(), TransportError::closed());

    pair = MemoryStreamPair::make();
    auto tooLarge = open();
    harness.run();
    // One byte over 1 MiB. No payload follows, so the length alone has to end the call.
    phoneSends({0x00, 0x10, 0x00, 0x01}); // 1,048,577
    ASSERT_TRUE(tooLarge->done);
    EXPECT_TRUE(tooLarge->errorAs<FrameTooLarge>().has_value()) << describe(tooLarge->error);

    pair = MemoryStreamPair::make();
    auto garbage = open();
    harness.run();
    // The framing is sound, with a length of 2 and two bytes, so the failure comes from decoding
    // the envelope. Unlike the timeout, it leaves the link open.
    phoneSends({0, 0, 0, 2, 0xFF, 0xFF});
    ASSERT_TRUE(garbage->done);
    EXPECT_FALSE(garbage->succeeded());
    EXPECT_FALSE(pair.local->isClosed());

    // An answer whose list is over its cap is refused before it is decoded, as one that is no
    // envelope (the error names the type, nothing of the bytes).
    pair = MemoryStreamPair::make();
    auto overCap = open();
    harness.run();
    VLEnvelope heavy;
    // The `<=` adds one entry more than the cap, the smallest list that must be refused.
    for (std::size_t i = 0; i <= EnvelopeCaps::maxListEntries; ++i)
        heavy.mutable_hello_ack()->add_capabilities();
    phoneSends(framed(heavy));
    ASSERT_TRUE(overCap->done);
    EXPECT_TRUE(overCap->errorAs<WireDecodeError>().has_value()) << describe(overCap->error);
}
