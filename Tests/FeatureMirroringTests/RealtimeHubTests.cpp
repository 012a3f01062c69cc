// The realtime hub's sharing and routing with fake links, following a session's active link, and the
// ticker on a real queue.

#include "FeatureMirroring/RealtimeTicker.h"
#include "RealtimeTesting.h"

#include "Support/AsyncTesting.h"
#include "Support/LinkPhone.h"
#include "Support/MemoryLinkDialer.h"
#include "Support/RealtimeTestPeer.h"
#include "VelmoraSession/LinkManager.h"

#include "VelmoraTransport/RealtimeQueue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>

using namespace velmora;
using namespace velmora::test;
using User = RealtimeHub::User;
using namespace std::chrono_literals;

namespace {

// Each test builds its own rig. The members are initialised in this order because each needs the
// one above: the link factory takes the context's executor and the hub takes the factory. Nothing
// in these tests runs the context, so the handlers a fake link calls have finished when deliver()
// returns, and `calls` can be read on the next line.
struct HubRig {
    asio::io_context context;
    FakeLinkFactory links{context.get_executor()};
    std::shared_ptr<RealtimeHub> hub = RealtimeHub::create(links.factory());
    std::vector<std::string> calls;

    // Makes a handler that appends its name and the numeric datagram type, so a clockSyncPong
    // reaching "camera" is logged as "camera:49". The payload is ignored. The handler keeps its
    // own copy of the name but points back at this rig, which must stay in place while the hub
    // holds the handler.
    RealtimeHub::Handler recorder(std::string name) {
        return [this, name](RtType type, ByteView) {
            calls.push_back(name + ":" + std::to_string(static_cast<int>(type)));
        };
    }
};

// A session with both things a link needs, a port and a host. Each call makes a separate session,
// so a test that wants users to share a link must keep one result and pass it to every acquire.
std::shared_ptr<PhoneSession> usable() {
    return realtimeSession(5'000, std::string("127.0.0.1"));
}

} // namespace

TEST(RealtimeHub, OneLinkPerSessionMadeAndStartedOnce) {
    HubRig rig;
    auto session = usable();
    auto a = rig.hub->acquire(User::mirror, session, rig.recorder("mirror"));
    auto b = rig.hub->acquire(User::camera, session, rig.recorder("camera"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(rig.links.made->size(), 1u);
    EXPECT_EQ(rig.links.last()->startCount(), 1);
    EXPECT_EQ(rig.links.made->front().host, "127.0.0.1");
    EXPECT_EQ(rig.links.made->front().port, 5'000);

    // The same user again replaces its own handler only.
    rig.hub->acquire(User::mirror, session, rig.recorder("mirror2"));
    // A pong goes to every registered user, which shows the whole table at once: "mirror" is gone,
    // "mirror2" stands in its place, and the camera's handler is untouched.
    rig.links.last()->deliver(RtType::clockSyncPong, {});
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"mirror2:49", "camera:49"}));
    EXPECT_EQ(rig.links.made->size(), 1u);
}

TEST(RealtimeHub, AnotherSessionReplacesTheLinkAndEveryUser) {
    HubRig rig;
    auto first = usable();
    rig.hub->acquire(User::mirror, first, rig.recorder("mirror"));
    rig.hub->acquire(User::microphone, first, rig.recorder("mic"));
    // Kept here because last() will return the second session's link after the next acquire.
    auto oldLink = rig.links.last();
    auto second = usable();
    auto link = rig.hub->acquire(User::camera, second, rig.recorder("camera"));
    EXPECT_EQ(oldLink->closeCount(), 1);
    EXPECT_NE(link, oldLink);
    rig.links.last()->deliver(RtType::clockSyncPong, {});
    // The mirror and microphone handlers belonged to the first session and went with it, although
    // only the camera asked for the second one.
    EXPECT_EQ(rig.calls, std::vector<std::string>{"camera:49"});

    // An unusable session closes the link it replaces and leaves the hub idle.
    EXPECT_EQ(rig.hub->acquire(User::mirror, realtimeSession(0, std::string("127.0.0.1")), rig.recorder("x")),
              nullptr);
    // No link was made for port 0, so last() is still the second session's link, now closed by the
    // refused acquire.
    EXPECT_EQ(rig.links.last()->closeCount(), 1);
    EXPECT_EQ(rig.hub->currentLink(), nullptr);
}

TEST(RealtimeHub, TheLinkClosesWithItsLastUser) {
    HubRig rig;
    auto session = usable();
    rig.hub->acquire(User::mirror, session, rig.recorder("mirror"));
    rig.hub->acquire(User::camera, session, rig.recorder("camera"));
    rig.hub->release(User::mirror);
    EXPECT_EQ(rig.links.last()->closeCount(), 0);
    EXPECT_NE(rig.hub->currentLink(), nullptr);
    rig.hub->release(User::camera);
    EXPECT_EQ(rig.links.last()->closeCount(), 1);
    EXPECT_EQ(rig.hub->currentLink(), nullptr);
    // The table is already empty here, so a release without a matching acquire must be accepted.
    rig.hub->release(User::camera); // harmless
}

TEST(RealtimeHub, RoutesByTypeAndStream) {
    HubRig rig;
    auto session = usable();
    // Acquired in the reverse of the order expected below: a pong is logged as mirror, camera,
    // mic, so the order of delivery is fixed by user and does not depend on who came first.
    rig.hub->acquire(User::microphone, session, rig.recorder("mic"));
    rig.hub->acquire(User::camera, session, rig.recorder("camera"));
    rig.hub->acquire(User::mirror, session, rig.recorder("mirror"));
    auto link = rig.links.last();
    struct Case {
        RtType type;
        RtStream stream;
        std::vector<std::string> reached;
    };
    // Three rules are covered. A pong reaches all users whatever its stream, an audio frame goes
    // to the microphone whatever its stream, and the remaining types go to the one user that the
    // stream names.
    const std::vector<Case> cases{
        {RtType::clockSyncPong, RtStream::camera, {"mirror:49", "camera:49", "mic:49"}},
        {RtType::audioFrame, RtStream::camera, {"mic:3"}},
        {RtType::audioFrame, RtStream::mirror, {"mic:3"}},
        {RtType::videoFragment, RtStream::camera, {"camera:1"}},
        {RtType::videoFragment, RtStream::mirror, {"mirror:1"}},
        {RtType::rtKeepalive, RtStream::camera, {"camera:80"}},
        {RtType::inputAck, RtStream::mirror, {"mirror:17"}},
    };
    for (const auto& c : cases) {
        rig.calls.clear();
        link->deliver(c.type, {}, c.stream);
        EXPECT_EQ(rig.calls, c.reached) << static_cast<int>(c.type);
    }
    // The camera's video never goes to mirroring.
    rig.hub->release(User::camera);
    // Mirroring and the microphone are still registered, so the link is open and the datagram
    // really is routed; with its user gone it is dropped instead of falling to another.
    rig.calls.clear();
    link->deliver(RtType::videoFragment, {}, RtStream::camera);
    EXPECT_TRUE(rig.calls.empty());
}

TEST(RealtimeHub, AvailabilityNeedsAUsablePortAndAKnownHost) {
    struct Case {
        const char* name;
        std::uint32_t port;
        std::optional<std::string> phoneHost;
        DialTarget target;
        std::optional<std::string> linkHost; // none: no link
    };
    // The phone's host is used when there is one, otherwise the host of a host-and-port dial
    // target; a service target gives none. The port is wider than the 16 bits a link takes, so its
    // range has to be checked before narrowing: 70000 cut to 16 bits would pass as 4464.
    const std::vector<Case> cases{
        {"port and phone host", 5'000, "10.0.0.7", DialTarget::service("P"), "10.0.0.7"},
        {"host of the dial target", 5'000, std::nullopt, DialTarget::hostPort({"10.0.0.9", 7000}),
         "10.0.0.9"},
        {"no port", 0, "10.0.0.7", DialTarget::service("P"), std::nullopt},
        {"no host", 5'000, std::nullopt, DialTarget::service("P"), std::nullopt},
        {"a port beyond 65535 is no port", 70'000, "10.0.0.7", DialTarget::service("P"), std::nullopt},
        {"65535 still is one", 65'535, "10.0.0.7", DialTarget::service("P"), "10.0.0.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubRig rig;
        auto session = realtimeSession(c.port, c.phoneHost, c.target);
        // available() and acquire() must agree: a caller that was told yes gets a link, and one
        // that was told no gets null without the factory being called.
        EXPECT_EQ(RealtimeHub::available(*session), c.linkHost.has_value());
        auto link = rig.hub->acquire(User::mirror, session, rig.recorder("m"));
        EXPECT_EQ(link != nullptr, c.linkHost.has_value());
        if (c.linkHost) {
            EXPECT_EQ(rig.links.made->back().host, c.linkHost);
            EXPECT_EQ(rig.links.made->back().port, c.port);
        } else {
            EXPECT_TRUE(rig.links.made->empty());
        }
    }
}

TEST(RealtimeHub, EveryLinkOfASessionSharesItsCounter) {
    HubRig rig;
    auto session = usable();
    rig.hub->acquire(User::mirror, session, rig.recorder("m"));
    // Releasing the only user closes the first link, so the next acquire has to make a second one
    // for the same session.
    rig.hub->release(User::mirror);
    rig.hub->acquire(User::mirror, session, rig.recorder("m"));
    ASSERT_EQ(rig.links.made->size(), 2u);
    EXPECT_EQ((*rig.links.made)[0].counter.get(), &session->realtimeCounter());
    // The second link draws 1 and the first then draws 2. With a counter per link both would draw
    // 1, and a number would be used twice within the session.
    EXPECT_EQ((*rig.links.made)[1].counter->next(), 1u);
    EXPECT_EQ((*rig.links.made)[0].counter->next(), 2u);
}

TEST(RealtimeHub, AHandlerMayAcquireAndRelease) {
    HubRig rig;
    auto session = usable();
    rig.hub->acquire(User::camera, session, rig.recorder("camera"));
    // The handler changes the hub's table while the hub is routing to it. A hub that held a
    // non-recursive mutex during the call would deadlock here. Mirroring itself stays registered,
    // so releasing the camera does not close the link.
    rig.hub->acquire(User::mirror, session, [&](RtType, ByteView) {
        rig.hub->release(User::camera);
        rig.hub->acquire(User::microphone, session, rig.recorder("mic"));
    });
    // Mirroring is called first and releases the camera before its turn. The microphone, added
    // during the same delivery, is not in the snapshot and logs nothing for this pong.
    rig.links.last()->deliver(RtType::clockSyncPong, {});
    // The snapshot taken before the handlers ran still reaches the camera once.
    EXPECT_EQ(rig.calls, std::vector<std::string>{"camera:49"});
    rig.calls.clear();
    rig.links.last()->deliver(RtType::audioFrame, {});
    EXPECT_EQ(rig.calls, std::vector<std::string>{"mic:3"});
}

TEST(HubMicRealtime, GivesTheLinksQueueAndReleases) {
    HubRig rig;
    HubMicRealtime mic(rig.hub);
    // A session without realtime gives no queue, which is how the microphone learns that there is
    // no link.
    EXPECT_EQ(mic.acquire(realtimeSession(0, std::nullopt), rig.recorder("mic")), std::nullopt);
    auto queue = mic.acquire(usable(), rig.recorder("mic"));
    ASSERT_TRUE(queue);
    EXPECT_TRUE(*queue == Executor(rig.context.get_executor()));
    mic.release();
    EXPECT_EQ(rig.links.last()->closeCount(), 1);
    EXPECT_EQ(rig.hub->currentLink(), nullptr);
}

TEST(RealtimeTicker, TicksAtOnceAndNeverAfterCancel) {
    RealtimeQueue queue("test-ticker");
    std::atomic<int> ticks{0};
    {
        // A long interval: only the immediate first tick can come.
        RealtimeTicker slow(std::chrono::seconds(60), queue.executor(), [&] { ++ticks; });
        ASSERT_TRUE(waitUntil([&] { return ticks.load() == 1; }));
    }
    // The slow ticker was destroyed at the end of its block, so the count can be reused for the
    // fast one.
    ticks = 0;
    RealtimeTicker fast(std::chrono::milliseconds(1), queue.executor(), [&] { ++ticks; });
    ASSERT_TRUE(waitUntil([&] { return ticks.load() >= 5; }));
    fast.cancel();
    // Read after cancel() has returned. The 20 ms that follow would hold about twenty more ticks
    // at this interval, so one that slipped through would show.
    const int atCancel = ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ticks.load(), atCancel);
}

TEST(RealtimeTicker, AHandlerMayCancelItsOwnTicker) {
    RealtimeQueue queue("test-ticker");
    std::atomic<int> ticks{0};
    std::unique_ptr<RealtimeTicker> ticker;
    std::atomic<bool> ready{false};
    ticker = std::make_unique<RealtimeTicker>(std::chrono::milliseconds(1), queue.executor(), [&] {
        // The first tick comes at once and may run before make_unique's result is stored in
        // `ticker`. Waiting for `ready` keeps the handler from using the pointer too early.
        while (!ready.load())
            std::this_thread::yield();
        // The third tick cancels from inside the handler, so cancel() must not wait for the
        // running tick to end, or it would wait for itself.
        if (++ticks == 3) ticker->cancel();
    });
    ready = true;
    ASSERT_TRUE(waitUntil([&] { return ticks.load() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ticks.load(), 3);
}

namespace {

// A multiplexer nobody sends on: the hub only hands it to the link.
struct IdleMux final : DatagramMux {
    void sendDatagram(ByteView) override {}
    void setDatagramHandler(DatagramHandler) override {}
};

} // namespace

// A session over a link manager: its USB multiplexer is the realtime route while the control
// stream's active link is USB, and the hub moves the link with it until the link closes.
TEST(RealtimeHub, TheLinkFollowsTheSessionsActiveLinkOntoUsbAndBack) {
    AsyncHarness harness;
    // A pointer that does not own: it shares an empty owner and merely points at the harness's
    // clock. The harness is declared first and so outlives every holder.
    std::shared_ptr<ManualClock> clock{std::shared_ptr<void>{}, &harness.clock};
    LinkPhone phone{harness.executor, harness.clock, harness.clock};
    auto dialer = std::make_shared<MemoryLinkDialer>(harness, phone);
    auto links = LinkManager::create(harness.executor, dialer, clock, clock, std::make_shared<SystemRandom>(),
                                     LinkPolicy(), RedactingLogger::none());
    // USB is made available before the stream is opened, so the stream starts on USB. The started
    // coroutines are driven by run(), and `control` is read only after it.
    harness.start([&] { return links->setAvailable(v1::USB, true); });
    std::shared_ptr<ResumableStream> control;
    harness.start([&]() -> Awaitable<void> { control = co_await links->openStream(true); });
    harness.run();
    ASSERT_TRUE(control);
    ASSERT_EQ(links->activeLink(), v1::USB);

    auto mux = std::make_shared<IdleMux>();
    // The callback hands out the multiplexer every time it is asked, so a null realtimeUSB() is
    // the session's own decision, made from its link manager. The phone's host is set as well, so
    // a network route remains when USB goes away.
    auto overLinks = [&](std::shared_ptr<LinkManager> manager) {
        VLHelloAck ack;
        ack.set_rt_port(5'000);
        ack.set_session_token(std::string(16, 't'));
        return PhoneSession::make({.ack = std::move(ack),
                                   .macNonce = Bytes(32, 0x0c),
                                   .target = DialTarget::usb(),
                                   .phoneHost = std::string("127.0.0.1"),
                                   .links = std::move(manager),
                                   .usbMux = [mux] { return std::shared_ptr<DatagramMux>(mux); }});
    };
    EXPECT_EQ(overLinks(nullptr)->realtimeUSB(), nullptr) << "no multiplexer without a link manager";
    auto session = overLinks(links);
    EXPECT_EQ(session->realtimeUSB(), mux);

    FakeLinkFactory factory{harness.executor};
    auto hub = RealtimeHub::create(factory.factory());
    ASSERT_TRUE(hub->acquire(User::mirror, session, [](RtType, ByteView) {}));
    // Lets the hub's following of the active link start; the moves checked below are made from
    // there.
    harness.run();
    auto link = factory.last();
    EXPECT_EQ(factory.made->front().usb, mux) << "made on the multiplexer";
    EXPECT_EQ(link->usbMovesSoFar(), std::vector<std::shared_ptr<DatagramMux>>{mux});

    // Taking USB away makes the control stream fall back to Wi-Fi. The hub passes that on as a
    // null multiplexer, which means the network.
    harness.start([&] { return links->setAvailable(v1::USB, false); });
    harness.run();
    ASSERT_EQ(links->activeLink(), v1::WIFI);
    EXPECT_EQ(session->realtimeUSB(), nullptr);
    EXPECT_EQ(link->usbMovesSoFar(), (std::vector<std::shared_ptr<DatagramMux>>{mux, nullptr}))
        << "back to the network";

    // Closes the link by releasing its only user. USB then really becomes active again, as the
    // assertion below confirms, so an unchanged count of two moves shows that the hub has stopped
    // following, not that nothing happened.
    hub->release(User::mirror);
    harness.advance(3s);
    harness.start([&] { return links->setAvailable(v1::USB, true); });
    harness.run();
    ASSERT_EQ(links->activeLink(), v1::USB);
    EXPECT_EQ(link->usbMovesSoFar().size(), 2u) << "a closed link is no longer moved";

    // Everything is closed before the last run(), so that work still pending can finish while the
    // locals it refers to exist.
    harness.start([&] { return links->close(); });
    harness.run();
    control->close();
    phone.closeAll();
    harness.run();
}
