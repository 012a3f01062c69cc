/*
 * Drives a realtime client against a test peer that plays the phone, over loopback UDP, a fake
 * multiplexer or a real one. A fixture owns the keys, token, shared send counter and manual clock,
 * and records what the client hands to its callbacks. Tests start the client, take the hello at
 * the peer, answer it with a sealed acknowledgement, then check sending, delivery, route changes
 * and shutdown. Hello timing moves only when a test advances the clock, while arrivals are awaited
 * in real time, because the client works on a queue of its own.
 */
#include "VelmoraTransport/RealtimeClient.h"

#include "Support/MemoryStream.h"
#include "Support/PoolRig.h"
#include "Support/RealtimeTestPeer.h"
#include "VelmoraCore/ManualClock.h"
#include "VelmoraProtocol/RealtimeControl.h"
#include "VelmoraTransport/UsbMux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The phone's side of a multiplexed link: records what the client sends and delivers datagram
// frames from the test thread, as a multiplexer does from its own.
class FakeMux final : public DatagramMux {
public:
    void sendDatagram(ByteView datagram) override {
        std::lock_guard lock(mutex_);
        sent_.emplace_back(datagram.begin(), datagram.end());
    }
    void setDatagramHandler(DatagramHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // Copies the handler under the lock and calls it after letting go. The mutex is not recursive,
    // so a handler that sent a datagram or replaced itself from inside the call would otherwise
    // deadlock.
    void deliver(ByteView datagram) {
        DatagramHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler(datagram);
    }
    // Returns a copy, so a test can index into it while the client's queue is still appending.
    std::vector<Bytes> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> sent_;
    DatagramHandler handler_;
};

// One recorded handler call. The payload is an owned copy because the handler only gets a view,
// and the defaulted comparison lets a test check a whole sequence at once.
struct Delivered {
    RtType type;
    Bytes payload;
    RtStream stream;
    friend bool operator==(const Delivered&, const Delivered&) = default;
};

class RealtimeClientTest : public ::testing::Test {
protected:
    // Builds the client but does not start it, so a test can look at its state before the first
    // hello. Without a multiplexer it begins on UDP; a null host leaves it no UDP route either.
    // The callbacks capture the fixture, which therefore has to outlive the client.
    void makeClient(std::shared_ptr<DatagramMux> mux = nullptr,
                    std::optional<std::string> host = std::string("127.0.0.1")) {
        client = RealtimeClient::make(
            host, peer.port(), keys, token, std::move(mux), counter, [this] { ++readyCalls; },
            [this](RtType type, ByteView payload, RtStream stream) {
                {
                    std::lock_guard lock(mutex);
                    delivered.push_back({type, Bytes(payload.begin(), payload.end()), stream});
                }
                // Called after the lock is released, so the hook may use deliveredSoFar itself.
                // The hook is read without the mutex, so a test sets it before sending the
                // datagram meant to trigger it.
                if (onDatagram) onDatagram(type);
            },
            clock);
    }

    // Tests that release the client themselves leave a null pointer here, hence the check.
    // Releasing it now stops callbacks while the mutex, the vector and the hook they use still
    // exist.
    void TearDown() override {
        if (client) client->close();
        client.reset(); // joins the queue
    }

    std::vector<Delivered> deliveredSoFar() {
        std::lock_guard lock(mutex);
        return delivered;
    }

    // Moves time once the hello timer sleeps (it may still be on its way there).
    void tick(Nanoseconds duration) {
        // Advancing with no sleeper registered would wake nobody, and the hello the test expects
        // next would not come. A failed assertion leaves only this helper, not the test that
        // called it.
        ASSERT_TRUE(test::waitUntil([&] { return clock.pendingSleepers() == 1; }));
        clock.advance(duration);
    }

    // The next datagram the phone gets over UDP, opened.
    OpenResult expectAtPeer(RtType type) {
        // Takes whatever arrives next, without skipping other types. Many tests rely on this: if a
        // datagram that should have been dropped gets through, it turns up here in place of the
        // expected one and the type check fails.
        auto opened = peer.receive(5s);
        EXPECT_TRUE(opened.has_value()) << "nothing arrived";
        // A timeout yields a default result, so callers can go on reading fields without touching
        // an empty optional.
        if (!opened) return {};
        EXPECT_EQ(opened->status, OpenStatus::ok);
        EXPECT_EQ(opened->type, type);
        return *opened;
    }

    // Waits 50 ms of real time, independent of the manual clock, and fails on a datagram of any
    // kind.
    void expectNothingAtPeer() { EXPECT_EQ(peer.receiveRaw(50ms), std::nullopt); }

    // Acknowledges over UDP and waits until the client took it.
    void acknowledgeOverUDP() {
        // Call this only once a hello has reached the peer, since that is how it learns the
        // client's address.
        peer.sendSealed(RtType::rtHelloAck, token);
        ASSERT_TRUE(test::waitUntil([&] { return client->isAcked(); }));
    }

    RealtimeKeys keys = test::testRealtimeKeys();
    Bytes token = test::testSessionToken();
    // Built from the keys, so it must stay declared after them.
    test::RealtimeTestPeer peer{keys};
    ManualClock clock;
    std::shared_ptr<RealtimeCounter> counter = std::make_shared<RealtimeCounter>();
    std::atomic<int> readyCalls{0};
    std::function<void(RtType)> onDatagram; // runs on the queue after a datagram was recorded
    std::mutex mutex;
    std::vector<Delivered> delivered;
    // Declared last and so destroyed first, before the clock, counter and recording state it was
    // given.
    std::shared_ptr<RealtimeClient> client;
};

TEST_F(RealtimeClientTest, HellosGoOutAtOnceThenEverySecondUntilAcknowledged) {
    makeClient();
    client->start();
    const auto first = expectAtPeer(RtType::rtHello);
    EXPECT_EQ(first.plaintext, token);
    EXPECT_EQ(first.stream, RtStream::mirror);
    EXPECT_EQ(client->diag().hellosSent, 1);
    expectNothingAtPeer(); // no time has passed

    tick(1s);
    const auto second = expectAtPeer(RtType::rtHello);
    // Both hellos carry the same token but must use different counter values, or the second would
    // look like a replay.
    EXPECT_GT(second.counter, first.counter);
    EXPECT_EQ(client->diag().hellosSent, 2);

    acknowledgeOverUDP();
    EXPECT_EQ(readyCalls, 1);
    // The hello loop is cancelled on the client's queue, a moment after the acknowledgement.
    EXPECT_TRUE(test::waitUntil([&] { return clock.pendingSleepers() == 0; })) << "the hello timer stopped";
    clock.advance(5s);
    expectNothingAtPeer();

    // A second matching acknowledgement finds no hello pending.
    peer.sendSealed(RtType::rtHelloAck, token);
    // Both acknowledgements count as received datagrams, so a count of 2 shows the duplicate has
    // been processed before its effects are checked.
    ASSERT_TRUE(test::waitUntil([&] { return client->diag().datagramsReceived == 2; }));
    const auto diag = client->diag();
    EXPECT_EQ(diag, (RealtimeDiag{true, 2, 2, OpenStats{}, RealtimeRoute::udp}));
    EXPECT_EQ(readyCalls, 1);
    EXPECT_TRUE(deliveredSoFar().empty()) << "acknowledgements never reach the handler";
}

// The three wrong tokens differ by one bit at equal length, by a missing last byte and by an extra
// zero byte. A comparison of only the common prefix would accept one of the last two.
TEST_F(RealtimeClientTest, AcknowledgementsWithAnotherTokenAreIgnored) {
    Bytes flipped = token;
    flipped[15] ^= 0x01;
    const std::vector<Bytes> wrongTokens{flipped, Bytes(token.begin(), token.end() - 1), [&] {
                                             Bytes longer = token;
                                             longer.push_back(0);
                                             return longer;
                                         }()};
    for (const auto& wrong : wrongTokens) {
        makeClient();
        client->start();
        expectAtPeer(RtType::rtHello);
        peer.sendSealed(RtType::rtHelloAck, wrong);
        // Waits until the wrong acknowledgement has been handled before moving time; otherwise the
        // next hello could go out simply because the answer had not been read yet.
        ASSERT_TRUE(test::waitUntil([&] { return client->diag().datagramsReceived == 1; }));
        tick(1s);
        expectAtPeer(RtType::rtHello); // hellos go on
        EXPECT_FALSE(client->isAcked()) << wrong.size();
        client->close();
        client.reset();
    }
    EXPECT_EQ(readyCalls, 0);
    EXPECT_TRUE(deliveredSoFar().empty());
}

TEST_F(RealtimeClientTest, AuthenticatedDatagramsReachTheHandlerAndTheRestAreCountedAndDropped) {
    makeClient();
    client->start();
    expectAtPeer(RtType::rtHello); // the phone now knows where to answer

    const auto video = peer.sendSealed(RtType::videoFragment, toBytes("frame-1"), RtStream::camera);
    peer.sendRaw(video); // replayed
    Bytes forged = peer.seal(RtType::videoFragment, toBytes("frame-2"));
    // Flips one bit just past the outer header, so the datagram still looks well formed from
    // outside and fails only when it is opened.
    forged[RtOuterHeader::size + 1] ^= 0x40;
    peer.sendRaw(forged);
    const auto whole = peer.seal(RtType::videoFragment, toBytes("frame-3"));
    peer.sendRaw(ByteView(whole).first(RtOuterHeader::minDatagram - 1)); // truncated
    peer.sendRaw({});                                                    // empty: not even handled
    // Sent last as a marker: once it is delivered, the bad datagrams before it have been dealt
    // with.
    peer.sendSealed(RtType::audioFrame, toBytes("after"));

    ASSERT_TRUE(test::waitUntil([&] { return deliveredSoFar().size() == 2; }));
    EXPECT_EQ(deliveredSoFar(),
              (std::vector<Delivered>{{RtType::videoFragment, toBytes("frame-1"), RtStream::camera},
                                      {RtType::audioFrame, toBytes("after"), RtStream::mirror}}));
    const auto diag = client->diag();
    // The five are the original, its replay, the forged one, the truncated one and the audio
    // frame. Three are rejected, one for each reason, which leaves the two deliveries above.
    EXPECT_EQ(diag.datagramsReceived, 5);
    EXPECT_EQ(diag.open, (OpenStats{1, 1, 1}));
    EXPECT_EQ(client->openStats(), diag.open);
    EXPECT_FALSE(diag.acked) << "datagrams flow to the handler before any acknowledgement";
}

TEST_F(RealtimeClientTest, SendsSealedDatagramsOnTheCurrentRouteAndFromTheHandler) {
    makeClient();
    client->start();
    expectAtPeer(RtType::rtHello);
    acknowledgeOverUDP();

    client->send(RtType::inputBatch, toBytes("keys"), RtStream::mirror);
    const auto batch = expectAtPeer(RtType::inputBatch);
    EXPECT_EQ(batch.plaintext, toBytes("keys"));
    // Drawing from the test's own handle gives a value above the batch's, because the client took
    // its number from the same counter.
    EXPECT_LT(batch.counter, counter->next()) << "the session's counter is shared";

    // The test thread is not the client's queue, so this call must refuse. The handler below makes
    // the opposite check: diag refuses there, while sendFromQueue works.
    EXPECT_THROW(client->sendFromQueue(RtType::nack, {}), std::logic_error);

    std::atomic<bool> diagRefusedOnQueue{false};
    onDatagram = [&](RtType type) {
        if (type != RtType::nack) return;
        try {
            (void)client->diag();
        } catch (const std::logic_error&) {
            diagRefusedOnQueue = true;
        }
        client->sendFromQueue(RtType::refreshRequest, RefreshRequest{7, 2}.encode(), RtStream::camera);
    };
    peer.sendSealed(RtType::nack, Nack{7, {1}}.encode().value());
    const auto refresh = expectAtPeer(RtType::refreshRequest);
    // The first field travels as four big-endian bytes and the second as one, so 7 and 2 become 0,
    // 0, 0, 7, 2.
    EXPECT_EQ(refresh.plaintext, (Bytes{0, 0, 0, 7, 2}));
    EXPECT_EQ(refresh.stream, RtStream::camera);
    EXPECT_TRUE(diagRefusedOnQueue);

    // A payload that no datagram can carry is dropped.
    client->send(RtType::inputBatch, Bytes(RtOuterHeader::maxPayload + 1, 0));
    client->send(RtType::inputBatch, Bytes(RtOuterHeader::maxPayload, 0));
    // The oversized payload was sent first, so receiving the full-size one next shows both that
    // the larger was dropped and that the limit itself is allowed.
    EXPECT_EQ(expectAtPeer(RtType::inputBatch).plaintext.size(), RtOuterHeader::maxPayload);
}

// The hello count measures attempts, not datagrams that left. The timer keeps running without a
// host, and the reported route stays UDP although nothing can be sent on it.
TEST_F(RealtimeClientTest, WithoutARouteHellosAreCountedButGoNowhere) {
    makeClient(nullptr, std::nullopt);
    client->start();
    ASSERT_TRUE(test::waitUntil([&] { return client->diag().hellosSent == 1; }));
    tick(1s);
    ASSERT_TRUE(test::waitUntil([&] { return client->diag().hellosSent == 2; }));
    EXPECT_EQ(client->diag(), (RealtimeDiag{false, 2, 0, OpenStats{}, RealtimeRoute::udp}));
}

TEST_F(RealtimeClientTest, SwitchingFromAcknowledgedUSBBackToUDP) {
    auto mux = std::make_shared<FakeMux>();
    makeClient(mux);
    EXPECT_EQ(client->route(), RealtimeRoute::usb);
    client->start();
    // The peer's UDP socket sees nothing on this route, so the test reads the hello from the fake
    // and has the peer open it by hand.
    ASSERT_TRUE(test::waitUntil([&] { return mux->sent().size() == 1; }));
    EXPECT_EQ(peer.open(mux->sent()[0]).type, RtType::rtHello);
    expectNothingAtPeer(); // hellos go on the current route only
    mux->deliver(peer.seal(RtType::rtHelloAck, token));
    ASSERT_TRUE(test::waitUntil([&] { return client->isAcked(); }));
    EXPECT_EQ(client->route(), RealtimeRoute::usb);

    // The multiplexer already in use and acknowledged: nothing to do.
    client->useUSB(mux);
    EXPECT_EQ(client->diag().hellosSent, 1);
    EXPECT_TRUE(test::waitUntil([&] { return clock.pendingSleepers() == 0; }));

    // Leaving USB starts a new round of hellos on UDP, but the reported route changes only when
    // UDP acknowledges. Until then it still reads USB, as checked after the second hello.
    client->useUSB(nullptr);
    expectAtPeer(RtType::rtHello);                             // on UDP now, every 100 ms
    client->send(RtType::videoFragment, toBytes("meanwhile")); // no route until UDP answers: dropped
    tick(100ms);
    // Had the video fragment been sent, it would have arrived here ahead of this hello.
    expectAtPeer(RtType::rtHello);
    EXPECT_EQ(client->route(), RealtimeRoute::usb);

    peer.sendSealed(RtType::rtHelloAck, token);
    // Completing the move back to UDP makes the client ask for a refresh by itself; the test never
    // sends one.
    const auto refresh = expectAtPeer(RtType::refreshRequest);
    EXPECT_EQ(refresh.plaintext, (Bytes{0, 0, 0, 0, 1}));
    EXPECT_EQ(refresh.stream, RtStream::mirror);
    EXPECT_EQ(client->route(), RealtimeRoute::udp);
    clock.advance(1s);
    expectNothingAtPeer(); // exactly one refresh request, and no more hellos
    // Still only the very first hello, so neither the later hellos nor the fragment sent during
    // the switch leaked onto the old multiplexer.
    EXPECT_EQ(mux->sent().size(), 1u);
    EXPECT_EQ(readyCalls, 1) << "onReady runs for the first acknowledgement only";
}

// The USB route end to end: the client's datagrams travel as datagram frames of a real multiplexer
// whose far end (the phone's multiplexer over an in-memory link) the phone's realtime peer serves.
TEST_F(RealtimeClientTest, DatagramsCrossARealMultiplexerBothWays) {
    ManualClock muxClock; // never moved: no pings, no silence limit, so nothing here depends on time
    test::PoolRig pool(1);
    auto link = test::MemoryStreamPair::make();
    const MuxConfig config{.helloTimeout = std::nullopt};
    auto macMux = UsbMux::create(pool.context.get_executor(), link.local, MuxRole::mac, muxClock, muxClock,
                                 config, RedactingLogger::none());
    auto phoneMux = UsbMux::create(pool.context.get_executor(), link.remote, MuxRole::phone, muxClock,
                                   muxClock, config, RedactingLogger::none());
    bool macUp = false;
    bool phoneUp = false;
    // The phone's end is spawned so that both ends can start at the same time, and the block below
    // joins it. Both flags are therefore set before they are read.
    auto phoneStart = Task::spawn(pool.context.get_executor(),
                                  [&]() -> Awaitable<void> { phoneUp = co_await phoneMux->start(); });
    ASSERT_TRUE(pool.runToEnd([&]() -> Awaitable<void> {
        macUp = co_await macMux->start();
        co_await phoneStart.join();
    }));
    ASSERT_TRUE(macUp && phoneUp);
    // Done before the client starts, so that the peer is already listening on the multiplexer when
    // the first hello arrives.
    peer.useMux(phoneMux);

    makeClient(macMux);
    client->start();
    EXPECT_EQ(expectAtPeer(RtType::rtHello).plaintext, token);
    peer.sendSealed(RtType::rtHelloAck, token);
    ASSERT_TRUE(test::waitUntil([&] { return client->isAcked(); }));
    EXPECT_EQ(client->route(), RealtimeRoute::usb);

    client->send(RtType::inputBatch, toBytes("over usb"));
    EXPECT_EQ(expectAtPeer(RtType::inputBatch).plaintext, toBytes("over usb"));
    peer.sendSealed(RtType::videoFragment, toBytes("frame"), RtStream::camera);
    ASSERT_TRUE(test::waitUntil([&] { return deliveredSoFar().size() == 1; }));
    EXPECT_EQ(deliveredSoFar()[0], (Delivered{RtType::videoFragment, toBytes("frame"), RtStream::camera}));

    // The cable is pulled: the multiplexer closes under the client, which drops what it sends there
    // until it is moved back to the network.
    phoneMux->close();
    ASSERT_TRUE(test::waitUntil([&] { return macMux->isClosed(); }));
    client->send(RtType::inputBatch, toBytes("lost"));
    // The peer returns to its UDP socket before the client is moved, so it can receive the new
    // hello. That hello being the next arrival also shows the batch sent after the close was
    // dropped and not queued.
    peer.useMux(nullptr);
    client->useUSB(nullptr);
    expectAtPeer(RtType::rtHello);
    peer.sendSealed(RtType::rtHelloAck, token);
    expectAtPeer(RtType::refreshRequest);
    EXPECT_EQ(client->route(), RealtimeRoute::udp);
    macMux->close();
}

// An acknowledgement counts only on the route being tried. Otherwise a UDP answer could complete a
// switch to USB that the USB side never confirmed.
TEST_F(RealtimeClientTest, AnAcknowledgementOnTheOtherRouteIsIgnored) {
    makeClient();
    client->start();
    expectAtPeer(RtType::rtHello);
    acknowledgeOverUDP();

    auto mux = std::make_shared<FakeMux>();
    client->useUSB(mux);
    ASSERT_TRUE(test::waitUntil([&] { return mux->sent().size() == 1; }));
    peer.sendSealed(RtType::rtHelloAck, token); // on UDP while USB is awaited
    // The first acknowledgement and this one make 2: the stray one is received and counted, yet
    // leaves the switch pending.
    ASSERT_TRUE(test::waitUntil([&] { return client->diag().datagramsReceived == 2; }));
    tick(100ms);
    // A second hello on the multiplexer proves the client is still waiting for USB, while the
    // route in use remains UDP.
    ASSERT_TRUE(test::waitUntil([&] { return mux->sent().size() == 2; }));
    EXPECT_EQ(client->route(), RealtimeRoute::udp);

    mux->deliver(peer.seal(RtType::rtHelloAck, token));
    ASSERT_TRUE(test::waitUntil([&] { return client->route() == RealtimeRoute::usb; }));
    client->send(RtType::inputBatch, toBytes("over usb"));
    ASSERT_TRUE(test::waitUntil([&] { return mux->sent().size() == 3; }));
    // Index 2 follows the two hellos at 0 and 1.
    EXPECT_EQ(peer.open(mux->sent()[2]).plaintext, toBytes("over usb"));
    expectNothingAtPeer(); // no refresh request when moving onto USB

    // Datagrams of a multiplexer that was replaced are not even counted.
    auto other = std::make_shared<FakeMux>();
    client->useUSB(other);
    // Read after the switch, so the baseline already includes earlier arrivals and only the two
    // deliveries below can change it.
    const auto before = client->diag().datagramsReceived;
    mux->deliver(peer.seal(RtType::audioFrame, toBytes("stale")));
    other->deliver(peer.seal(RtType::audioFrame, toBytes("fresh")));
    // The stale frame is delivered first, so it would have been recorded ahead of the fresh one if
    // it were accepted. The fresh one gets through although its multiplexer has acknowledged
    // nothing yet.
    ASSERT_TRUE(test::waitUntil([&] { return deliveredSoFar().size() == 1; }));
    EXPECT_EQ(deliveredSoFar()[0].payload, toBytes("fresh"));
    EXPECT_EQ(client->diag().datagramsReceived, before + 1);
}

TEST_F(RealtimeClientTest, CloseStopsHellosSendingAndReceiving) {
    makeClient();
    client->start();
    expectAtPeer(RtType::rtHello);
    client->close();
    EXPECT_EQ(client->diag().hellosSent, 1); // the read also waits for the close to have run
    EXPECT_EQ(clock.pendingSleepers(), 0u);
    peer.sendSealed(RtType::audioFrame, toBytes("late"));
    client->send(RtType::inputBatch, toBytes("late"));
    // Covers the send after close, while the received count below covers the audio frame: closing
    // stops both directions.
    expectNothingAtPeer();
    EXPECT_EQ(client->diag().datagramsReceived, 0);
    // Closing is final: a later start sends no hello at once, and none after a full hello period
    // either.
    client->start(); // not started again
    clock.advance(1s);
    expectNothingAtPeer();
}

TEST_F(RealtimeClientTest, AReleasedClientLeavesNothingRunning) {
    makeClient();
    client->start();
    expectAtPeer(RtType::rtHello);
    // Makes sure the hello timer is really asleep before the release, so the test covers
    // cancelling a waiting loop and not one that had yet to begin.
    ASSERT_TRUE(test::waitUntil([&] { return clock.pendingSleepers() == 1; }));
    client.reset(); // without close
    // The hello loop is cancelled on the client's queue, a moment after the release.
    EXPECT_TRUE(test::waitUntil([&] { return clock.pendingSleepers() == 0; }));
    clock.advance(2s);
    expectNothingAtPeer();
}

} // namespace
} // namespace velmora
