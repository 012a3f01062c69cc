// The USB multiplexer over an in-memory link: the hello exchange, channel numbering, credit and
// close rules as tables of frames seen on the wire, liveness on the manual clock, and a peer that
// breaks the protocol closing the multiplexer (and only it).

#include "Support/AsyncTesting.h"
#include "Support/HeapUsage.h"
#include "Support/MemoryStream.h"
#include "VelmoraTransport/TransportError.h"
#include "VelmoraTransport/UsbMux.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// One multiplexer under test, with the other end of its link played frame by frame.
struct MuxRig {
    // The harness is held by reference and drives every step the rig takes, so it has to be
    // declared before the rig and outlive it.
    AsyncHarness& harness;
    // Declared ahead of the multiplexer because members are built in this order and the
    // constructor hands link.local to UsbMux::create. The multiplexer owns the local end's
    // traffic; the test plays the peer on the remote end.
    MemoryStreamPair link = MemoryStreamPair::make();
    std::shared_ptr<UsbMux> mux;
    // One decoder serves all calls of frames(), since the link is a byte stream and a read need
    // not stop at a frame boundary.
    MuxFraming::Decoder decoder;

    MuxRig(AsyncHarness& h, MuxRole role, MuxConfig config = {})
        : harness(h), mux(UsbMux::create(h.executor, link.local, role, h.clock, h.clock, config,
                                         RedactingLogger::none())) {}

    // Returns with the start usually still pending: it settles when the peer's HELLO is judged or
    // the wait for it runs out, so callers look at the outcome after their next step.
    std::shared_ptr<Outcome<bool>> start() {
        auto started = harness.start([this] { return mux->start(); });
        harness.run();
        return started;
    }
    // Starts and greets as the peer with `window`.
    void greet(std::uint32_t window, MuxRole peer = MuxRole::phone) {
        // The start has to be under way before the peer's HELLO goes in, and its outcome can be
        // checked once send() has run the harness.
        auto started = start();
        send(MuxFrame::Hello{1, peer, 16'384, window});
        EXPECT_TRUE(started->succeeded() && *started->value);
        // Thrown away so that the next call of frames() shows what the test itself caused.
        frames(); // our own HELLO
    }
    void send(const MuxFrame& frame) {
        auto bytes = *MuxFraming::encode(frame);
        harness.start([this, bytes] { return link.remote->write(bytes); });
        harness.run();
    }
    // Takes everything sent since the previous call, in wire order. The frames are consumed, so a
    // test that wants to check two kinds must keep the result and filter it twice.
    std::vector<MuxFrame> frames() {
        std::vector<MuxFrame> out;
        // Guards the read: on an empty link it would stay pending, and the double dereference
        // below needs both a finished outcome and bytes rather than the end of the stream.
        while (link.remote->unreadBytes() > 0) {
            auto read = harness.start([this] { return link.remote->read(); });
            harness.run();
            auto more = decoder.feed(**read->value);
            EXPECT_TRUE(more.has_value());
            for (auto& f : *more)
                out.push_back(std::move(f));
        }
        return out;
    }
};

// Copies the frames of kind F in wire order and drops the others, so unrelated traffic does not
// disturb a count.
template <class F>
std::vector<F> only(const std::vector<MuxFrame>& frames) {
    std::vector<F> out;
    for (const auto& frame : frames)
        if (auto* f = std::get_if<F>(&frame.value)) out.push_back(*f);
    return out;
}

// The payload lengths show how a write was cut up: 40,000 bytes with enough credit give 16,384,
// 16,384 and 7,232.
std::vector<std::size_t> dataSizes(const std::vector<MuxFrame>& frames) {
    std::vector<std::size_t> sizes;
    for (const auto& d : only<MuxFrame::Data>(frames))
        sizes.push_back(d.bytes.size());
    return sizes;
}

} // namespace

TEST(UsbMuxTests, TwoEndsGreetOpenChannelsAndCarryBytesBothWays) {
    AsyncHarness harness;
    auto link = MemoryStreamPair::make();
    MuxConfig macConfig;
    // A window is what its owner is ready to receive, so this number turns up as the phone's
    // peerWindow(), while the mac sees the phone's default of 262,144.
    macConfig.window = 100'000;
    auto mac = UsbMux::create(harness.executor, link.local, MuxRole::mac, harness.clock, harness.clock,
                              macConfig, RedactingLogger::none());
    auto phone = UsbMux::create(harness.executor, link.remote, MuxRole::phone, harness.clock, harness.clock,
                                {}, RedactingLogger::none());
    auto macStarted = harness.start([&] { return mac->start(); });
    auto phoneStarted = harness.start([&] { return phone->start(); });
    // Both starts are pending before the harness runs, because each end waits for the other's
    // HELLO.
    harness.run();
    ASSERT_TRUE(*macStarted->value);
    ASSERT_TRUE(*phoneStarted->value);
    EXPECT_EQ(mac->peerWindow(), 262'144u);
    EXPECT_EQ(phone->peerWindow(), 100'000u);

    // open() hands out a channel at once, without waiting for the far end to accept. Numbers count
    // up from 1.
    auto first = mac->open();
    auto second = mac->open();
    EXPECT_EQ(first->channel(), 1);
    EXPECT_EQ(second->channel(), 2);
    // Channels are accepted in the order they were opened. The second one stays waiting at the
    // phone until the accept further down asks for it.
    auto accepted = harness.start([&] { return phone->accept(); });
    harness.run();
    ASSERT_TRUE(accepted->succeeded());
    auto far = **accepted->value;
    EXPECT_EQ(far->channel(), 1);

    const Bytes payload(50'000, 7);
    auto wrote = harness.start([&] { return first->write(payload); });
    Bytes got;
    // A read may return less than the whole payload, so the chunks are joined until all 50,000
    // bytes are there. They fit in the phone's window, so credit does not hold the write back.
    while (got.size() < payload.size()) {
        auto chunk = harness.start([&] { return far->read(); });
        harness.run();
        ASSERT_TRUE(chunk->succeeded());
        got.insert(got.end(), (*chunk->value)->begin(), (*chunk->value)->end());
    }
    EXPECT_TRUE(wrote->succeeded());
    EXPECT_EQ(got, payload);

    std::vector<Bytes> datagrams;
    // The handler gets a view, so the bytes are copied out before it returns.
    mac->setDatagramHandler([&](ByteView d) { datagrams.emplace_back(d.begin(), d.end()); });
    phone->sendDatagram(Bytes{1, 2, 3});
    phone->sendDatagram(Bytes{});         // nothing to send
    phone->sendDatagram(Bytes(1'233, 0)); // too large
    harness.run();
    EXPECT_EQ(datagrams, std::vector<Bytes>{Bytes({1, 2, 3})});

    auto secondAccepted = harness.start([&] { return phone->accept(); });
    harness.run();
    EXPECT_EQ((**secondAccepted->value)->channel(), 2);

    int closes = 0;
    mac->onClose([&] { ++closes; });
    mac->close();
    mac->close();
    harness.run();
    EXPECT_EQ(closes, 1);
    mac->onClose([&] { ++closes; });
    EXPECT_EQ(closes, 2) << "registered after the close: runs at once";
    EXPECT_THROW(mac->open(), TransportError);
    // The phone was not closed by the test. Its accept ends with an empty value instead of an
    // exception, which is how an accept loop learns that no more channels will come.
    auto ended = harness.start([&] { return phone->accept(); });
    harness.run();
    EXPECT_TRUE(ended->succeeded());
    EXPECT_EQ(*ended->value, std::nullopt) << "the link ended, so did the phone's multiplexer";
}

TEST(UsbMuxTests, ABadHelloOrNoneAtAllEndsTheStart) {
    struct Case {
        const char* name;
        // Empty when the greeting cannot be built as a frame value; the raw bytes are then written
        // to the link as they are.
        std::optional<MuxFrame> hello;
        Bytes raw;
    };
    const Case cases[] = {
        {"version 2", MuxFrame::Hello{2, MuxRole::phone, 16'384, 1}, {}},
        {"same role", MuxFrame::Hello{1, MuxRole::mac, 16'384, 1}, {}},
        {"role byte 3", std::nullopt, Bytes{1, 0, 0, 0, 0, 0, 0, 8, 1, 3, 0x40, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncHarness harness;
        MuxRig rig(harness, MuxRole::mac);
        auto started = rig.start();
        if (c.hello) {
            rig.send(*c.hello);
        } else {
            harness.start([&] { return rig.link.remote->write(c.raw); });
            harness.run();
        }
        // A refused greeting is a result and not an error: start() completes normally with false,
        // and both the multiplexer and its link are closed.
        ASSERT_TRUE(started->succeeded());
        EXPECT_FALSE(*started->value);
        EXPECT_TRUE(rig.mux->isClosed());
        EXPECT_TRUE(rig.link.local->isClosed());
    }

    AsyncHarness harness;
    MuxRig silent(harness, MuxRole::mac);
    auto started = silent.start();
    silent.send(MuxFrame::Ping{5}); // ignored before the hello
    EXPECT_TRUE(only<MuxFrame::Pong>(silent.frames()).empty());
    // The wait for a HELLO lasts 2,000 ms on the manual clock: at 1,999 ms the start is still
    // open, and the next millisecond ends it with false.
    harness.advance(1999ms);
    EXPECT_FALSE(started->done);
    harness.advance(1ms);
    ASSERT_TRUE(started->done);
    EXPECT_FALSE(*started->value);

    MuxRig twice(harness, MuxRole::mac);
    twice.greet(1'000);
    // The contents match the first HELLO exactly, so it is the repetition alone that closes the
    // multiplexer.
    twice.send(MuxFrame::Hello{1, MuxRole::phone, 16'384, 1'000});
    EXPECT_TRUE(twice.mux->isClosed()) << "a second HELLO";
}

TEST(UsbMuxTests, ChannelWritesFollowCreditFrameSizesAndTheirQueueLimit) {
    struct Case {
        const char* name;
        std::uint32_t peerWindow;
        std::size_t write;
        std::vector<std::size_t> beforeCredit;
        // Zero means that no CREDIT is sent and the write must already have finished.
        std::uint32_t credit;
        std::vector<std::size_t> afterCredit;
    };
    // In the second row the window lets 10,000 bytes out and 30,000 remain. The credit of 131,072
    // covers them, so from there the frame size decides: 16,384 + 13,616 = 30,000.
    const Case cases[] = {
        {"ample credit", 262'144, 40'000, {16'384, 16'384, 7'232}, 0, {}},
        {"window of 10,000", 10'000, 40'000, {10'000}, 131'072, {16'384, 13'616}},
        {"no credit before the hello's window", 0, 10, {}, 10, {10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncHarness harness;
        MuxRig rig(harness, MuxRole::mac);
        rig.greet(c.peerWindow);
        auto channel = rig.mux->open();
        auto wrote = harness.start([&] { return channel->write(Bytes(c.write, 1)); });
        harness.run();
        const auto sent = rig.frames();
        // Holds for the window of 0 too: an OPEN uses no credit, only data does.
        EXPECT_EQ(only<MuxFrame::Open>(sent).size(), 1u);
        EXPECT_EQ(dataSizes(sent), c.beforeCredit);
        if (c.credit > 0) {
            // A write stays pending while part of its bytes still lacks credit, which is how
            // back-pressure reaches the caller.
            EXPECT_FALSE(wrote->done);
            rig.send(MuxFrame::Credit{channel->channel(), c.credit});
            EXPECT_EQ(dataSizes(rig.frames()), c.afterCredit);
        }
        EXPECT_TRUE(wrote->succeeded());
    }

    // A fifth frame waits for the writer to take one of the four queued, credit or not.
    AsyncHarness harness;
    MuxRig rig(harness, MuxRole::mac);
    rig.greet(1'000'000);
    rig.link.local->stallWrites();
    auto channel = rig.mux->open();
    // Six full frames are 98,304 bytes, far below the window of 1,000,000, so credit cannot be
    // what keeps this write waiting.
    auto wrote = harness.start([&] { return channel->write(Bytes(16'384 * 6, 1)); });
    harness.run();
    EXPECT_FALSE(wrote->done);
    rig.link.local->releaseWrites();
    harness.run();
    EXPECT_TRUE(wrote->succeeded());
    EXPECT_EQ(dataSizes(rig.frames()).size(), 6u);
}

TEST(UsbMuxTests, ReadsGrantCreditInHalfWindowBatchesAndCloseRulesHold) {
    AsyncHarness harness;
    MuxRig rig(harness, MuxRole::mac);
    rig.greet(262'144);
    auto channel = rig.mux->open();
    rig.frames();
    const auto number = channel->channel();
    // Reads until `total` bytes have come. The data must already have been sent, because a read
    // with nothing buffered would leave its outcome without a value to dereference.
    auto readBytes = [&](std::size_t total) {
        std::size_t got = 0;
        while (got < total) {
            auto chunk = harness.start([&] { return channel->read(); });
            harness.run();
            got += (*chunk->value)->size();
        }
    };
    // Seven frames of 16,384 are 114,688 bytes; with the 16,383 below that makes 131,071, one byte
    // short of half the default window of 262,144.
    for (int i = 0; i < 7; ++i)
        rig.send(MuxFrame::Data{number, Bytes(16'384, 2)});
    rig.send(MuxFrame::Data{number, Bytes(16'383, 2)});
    readBytes(131'071);
    EXPECT_TRUE(only<MuxFrame::Credit>(rig.frames()).empty());
    rig.send(MuxFrame::Data{number, Bytes(1, 2)});
    readBytes(1);
    const auto credits = only<MuxFrame::Credit>(rig.frames());
    ASSERT_EQ(credits.size(), 1u);
    // The grant covers everything read since the start, not just the last byte: 131,071 + 1 =
    // 131,072. Credit follows what the reader takes, not what arrives.
    EXPECT_EQ(credits[0].increment, 131'072u);

    // The peer closes: buffered data first, then the end; writes fail; no more credit.
    rig.send(MuxFrame::Data{number, Bytes(5, 3)});
    rig.send(MuxFrame::Close{number});
    auto buffered = harness.start([&] { return channel->read(); });
    harness.run();
    EXPECT_EQ(**buffered->value, Bytes(5, 3));
    auto end = harness.start([&] { return channel->read(); });
    harness.run();
    EXPECT_EQ(*end->value, std::nullopt);
    // Nothing has been written on this channel, so credit is plentiful and the failure comes from
    // the peer's CLOSE alone.
    auto late = harness.start([&] { return channel->write(Bytes{1}); });
    harness.run();
    EXPECT_EQ(late->errorAs<TransportError>(), TransportError::closed());
    auto empty = harness.start([&] { return channel->write(Bytes{}); });
    harness.run();
    EXPECT_TRUE(empty->succeeded()) << "an empty write returns, even on a closed channel";

    // A local close sends the queued data first, the CLOSE last, and only once.
    rig.link.local->stallWrites();
    // With the link stalled, the OPEN, the data and the CLOSE are all requested before the writer
    // can move on, so their order on the wire is the multiplexer's own choice.
    auto other = rig.mux->open();
    auto wrote = harness.start([&] { return other->write(Bytes(100, 4)); });
    harness.run();
    other->close();
    other->close();
    rig.link.local->releaseWrites();
    harness.run();
    const auto sent = rig.frames();
    // Stops the test before the indexes below: with fewer than three frames, size() - 3 would wrap
    // around to a huge number.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<MuxFrame::Open>(sent[sent.size() - 3].value));
    EXPECT_TRUE(std::holds_alternative<MuxFrame::Data>(sent[sent.size() - 2].value));
    EXPECT_TRUE(std::holds_alternative<MuxFrame::Close>(sent.back().value));
    // The list reaches back to before the peer closed the first channel, so this also shows that a
    // received CLOSE is not answered with another.
    EXPECT_EQ(only<MuxFrame::Close>(sent).size(), 1u);
    EXPECT_FALSE(rig.mux->isClosed());
}

TEST(UsbMuxTests, APeerBreakingTheProtocolClosesTheMultiplexer) {
    struct Case {
        const char* name;
        MuxRole role;
        // Takes the channel number because it is known only after the rig has opened the channel.
        std::function<std::vector<MuxFrame>(std::uint16_t)> frames;
    };
    const Case cases[] = {
        {"data beyond credit", MuxRole::mac,
         [](std::uint16_t ch) {
             // One byte more than the window of 16,383 set below, yet no larger than a frame may
             // be, so credit is the only rule broken.
             return std::vector<MuxFrame>{MuxFrame::Data{ch, Bytes(16'384, 1)}};
         }},
        // Each increment is the largest a frame may carry (2^31 - 1, more is refused as malformed
        // before the channel sees it); on the window of 10, the second takes the total past 2^32 - 1.
        {"credit past 2^32 - 1", MuxRole::mac,
         [](std::uint16_t ch) {
             // 10 + 2 × 2,147,483,647 = 4,294,967,304, which is 9 above the limit. On a window of
             // 0 the same two frames would still fit, so the greeting's 10 matters.
             return std::vector<MuxFrame>{MuxFrame::Credit{ch, 0x7FFF'FFFFu},
                                          MuxFrame::Credit{ch, 0x7FFF'FFFFu}};
         }},
        {"OPEN sent to the mac", MuxRole::mac,
         [](std::uint16_t) { return std::vector<MuxFrame>{MuxFrame::Open{9}}; }},
        {"channel opened twice", MuxRole::phone,
         [](std::uint16_t) {
             // The phone's side accepts OPEN, so the first frame is in order and the second breaks
             // the rule by reusing a number still in use.
             return std::vector<MuxFrame>{MuxFrame::Open{3}, MuxFrame::Open{3}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncHarness harness;
        MuxConfig config;
        config.window = 16'383;
        MuxRig rig(harness, c.role, config);
        // The peer must take the opposite role, or the greeting itself would be refused and the
        // case would prove nothing.
        rig.greet(10, c.role == MuxRole::mac ? MuxRole::phone : MuxRole::mac);
        std::shared_ptr<MuxStream> channel;
        // Channels are opened by the mac. In the phone's case there is none, and the 0 passed on
        // is ignored by its lambda.
        if (c.role == MuxRole::mac) channel = rig.mux->open();
        const std::uint16_t number = channel ? channel->channel() : 0;
        for (const auto& frame : c.frames(number))
            rig.send(frame);
        EXPECT_TRUE(rig.mux->isClosed());
        EXPECT_TRUE(rig.link.local->isClosed());
        if (channel) {
            auto read = harness.start([&] { return channel->read(); });
            harness.run();
            EXPECT_EQ(*read->value, std::nullopt) << "every channel ends with it";
        }
    }
}

TEST(UsbMuxTests, PingsKeepAnIdleLinkAliveAndSilenceClosesIt) {
    AsyncHarness harness;
    MuxRig rig(harness, MuxRole::mac);
    rig.greet(1'000);
    harness.advance(1s);
    const auto pings = only<MuxFrame::Ping>(rig.frames());
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].value, 1'000'000u);
    // Besides asking for an answer, this counts as received bytes and restarts the silence limit
    // at 1 s on the clock.
    rig.send(MuxFrame::Ping{77});
    EXPECT_EQ(only<MuxFrame::Pong>(rig.frames()).front().value, 77u) << "answered ahead of channel data";
    // The clock now reads 4 s, exactly 3 s after the PING. The limit has to be exceeded, so the 2
    // ms that follow close the link.
    harness.advance(3s);
    EXPECT_FALSE(rig.mux->isClosed()) << "3 s after the last received bytes: not more than the limit";
    harness.advance(2ms);
    EXPECT_TRUE(rig.mux->isClosed());
}

// A peer that keeps pinging while this side's writes are stalled is owed one PONG, not one per PING:
// a million of them leave the heap where it was, and the answer, once the link moves, is the newest.
TEST(UsbMuxTests, AMillionPingsWhileWritesAreStalledLeaveOnePongPending) {
    AsyncHarness harness;
    MuxRig rig(harness, MuxRole::mac);
    rig.greet(1'000);
    rig.link.local->stallWrites();
    constexpr int perWrite = 10'000;
    constexpr int writes = 100;
    // Measured after the greeting and the stall, so that the cost of setting up is not counted as
    // growth.
    const auto before = heapInUse();
    std::uint64_t value = 0;
    for (int w = 0; w < writes; ++w) {
        // Ten thousand frames go into one write, which keeps a million PINGs down to a hundred
        // runs of the harness.
        Bytes batch;
        for (int i = 0; i < perWrite; ++i) {
            const auto frame = *MuxFraming::encode(MuxFrame::Ping{++value});
            batch.insert(batch.end(), frame.begin(), frame.end());
        }
        harness.start([&rig, batch = std::move(batch)] { return rig.link.remote->write(batch); });
        // Run after each batch so that the multiplexer takes the bytes in; left unread in the
        // link, they would show up as heap growth.
        harness.run();
    }
    // Signed, because the heap may also have shrunk, and an unsigned difference would then wrap to
    // a huge value.
    const auto grown = static_cast<std::int64_t>(heapInUse()) - static_cast<std::int64_t>(before);
    EXPECT_FALSE(rig.mux->isClosed());
    // The bound is 1,048,576 bytes for 1,000,000 PINGs, about one byte each. Keeping just the
    // 8-byte value of each would take some 8 MB and fail.
    EXPECT_LT(grown, 1 << 20) << perWrite * writes << " PINGs";

    rig.link.local->releaseWrites();
    harness.run();
    const auto pongs = only<MuxFrame::Pong>(rig.frames());
    ASSERT_FALSE(pongs.empty());
    EXPECT_LE(pongs.size(), 2u) << "the one written when the stall began, and the newest";
    // The counter stands at 1,000,000, the last PING sent, so an older answer left pending would
    // be noticed.
    EXPECT_EQ(pongs.back().value, value);
}

TEST(UsbMuxTests, OpenFailsInsteadOfSearchingForeverWhenEveryNumberIsTaken) {
    AsyncHarness harness;
    MuxRig rig(harness, MuxRole::mac);
    // Channel numbers are 16 bits wide and start at 1, which leaves 65,535 of them. No greeting is
    // needed to open, and the numbers stay taken although the test drops each returned channel at
    // once.
    for (int i = 1; i <= 65'535; ++i)
        ASSERT_EQ(rig.mux->open()->channel(), i);
    EXPECT_THROW(rig.mux->open(), TransportError);
    rig.mux->close();
    harness.run();
}
