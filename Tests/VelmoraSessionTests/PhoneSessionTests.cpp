/*
 * Runs a phone session over an in-memory stream, with a scripted phone at the far end and a clock
 * that the tests move by hand. Envelopes sent by the phone pass through the RPC session to the
 * running phone session, which handles some itself and offers others to the router's handlers. The
 * tests check which envelopes reach the handlers, how a run ends and with which close reason, and
 * how bulk channels are dialled and attached. Nothing progresses until the harness is run or its
 * clock advanced, so a test starts a task, runs the harness and then inspects the result.
 */
#include "VelmoraSession/PhoneSession.h"

#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraTransport/EnvelopeConnection.h"
#include "VelmoraTransport/TransportError.h"

#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"
#include "Support/SimulatedPhone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// Dials bulk connections into in-memory streams and keeps their far ends.
class BulkDialer final : public Dialer {
public:
    // The target and pinned key are recorded before a refusal is thrown, so a refused dial still
    // counts as an attempt but adds no stream pair. An empty target list therefore proves that
    // nothing was dialled.
    Awaitable<std::shared_ptr<ByteStream>> dial(DialTarget target, PeerTrust trust) override {
        targets.push_back(target);
        pinned.push_back(trust.expected());
        if (refuse) throw TransportError::connectFailed("refused");
        auto pair = MemoryStreamPair::make();
        // With a limit of 0 the very first write fails, so the dial itself succeeds and the
        // failure appears when the attach is sent.
        if (failWrites) pair.local->failWritesAfter(0, std::make_exception_ptr(TransportError::closed()));
        // Keeping the pair gives the test the remote end to read from and lets it check whether
        // the local end was closed.
        ends.push_back(pair);
        co_return pair.local;
    }
    std::vector<DialTarget> targets;
    std::vector<std::optional<Fingerprint>> pinned;
    std::vector<MemoryStreamPair> ends;
    bool refuse = false;
    bool failWrites = false;
};

// A fixed key, so that the fingerprint handed to the session can be compared with the one pinned
// in a dial.
Fingerprint someFingerprint() {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0x61);
    return Fingerprint(bytes);
}

// One phone session over an in-memory stream with a scripted phone at its far end.
struct Rig {
    // Declared first because the members below are built on its executor and clock; it is
    // therefore also destroyed last.
    AsyncHarness h;
    MemoryStreamPair pair = MemoryStreamPair::make();
    std::shared_ptr<SimulatedPhone> phone = SimulatedPhone::create(h.executor, pair.remote, h.clock);
    std::shared_ptr<RPCSession> rpc;
    std::shared_ptr<MacRouter> router = std::make_shared<MacRouter>();
    std::shared_ptr<BulkDialer> dialer = std::make_shared<BulkDialer>();
    // Points at the harness's clock without owning it, through an empty owner. This holds because
    // the harness outlives the member.
    std::shared_ptr<ManualClock> clock{std::shared_ptr<void>{}, &h.clock};
    std::vector<std::string> calls; // which handler saw which envelope body

    // Without a liveness argument the RPC session gets no liveness settings, so tests about other
    // matters can advance the clock without a silent phone ending the session.
    explicit Rig(std::optional<Liveness> liveness = std::nullopt, RPCSession::Limits limits = {})
        : rpc(RPCSession::create(h.executor, std::make_shared<EnvelopeConnection>(h.executor, pair.local),
                                 h.clock, liveness, limits)) {
        phone->start();
    }
    // The final run lets tasks that wake up from the closed stream finish while the members they
    // use still exist.
    ~Rig() {
        phone->stop();
        pair.local->close();
        h.run();
    }

    // Fills in the token, the phone's nonce and the realtime secret, overwriting what the caller
    // set there; other fields such as the bulk port are kept. The values differ from one another
    // (nonce of p, secret of s, computer's nonce of 0x0c), so a mix-up shows in a comparison.
    std::shared_ptr<PhoneSession> makeSession(VLHelloAck ack = {},
                                              DialTarget target = DialTarget::hostPort({"10.0.0.5", 7000}),
                                              std::optional<std::string> host = std::string("10.0.0.5")) {
        ack.set_session_token("token-of-16bytes");
        ack.set_session_nonce(std::string(32, 'p'));
        ack.set_rt_secret(std::string(32, 's'));
        return PhoneSession::make({.executor = h.executor,
                                   .rpc = rpc,
                                   .ack = std::move(ack),
                                   .macNonce = Bytes(32, 0x0c),
                                   .target = std::move(target),
                                   .route = Route::knownAddress,
                                   .router = router,
                                   .dialer = dialer,
                                   .phoneFingerprint = someFingerprint(),
                                   .phoneHost = std::move(host),
                                   .clock = clock});
    }

    // A handler that records what it sees under `name` and claims it when `claim` says so.
    void addHandler(std::string name, bool claim) {
        router->registerHandler([this, name, claim](const VLEnvelope& envelope,
                                                    std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
            // An entry looks like first:N, where N is the number of the envelope's body case, so
            // one comparison checks both the order of handlers and what they were given.
            calls.push_back(name + ":" + std::to_string(envelope.body_case()));
            co_return claim;
        });
    }

    void phoneSends(VLEnvelope envelope) {
        // Sending only starts a task; the run that follows carries the envelope through to the
        // session, so its effects can be checked on return.
        h.start([this, envelope]() { return phone->send(envelope); });
        h.run();
    }
};

// Each test gets its own rig as base class. Tests that go through several endings build further
// rigs of their own, since a session that has ended cannot be used for the next case.
struct PhoneSessionTest : ::testing::Test, Rig {};

// Takes a plain number and casts it, so that a table can also send reasons for which the session
// has no special meaning.
VLEnvelope bye(int reason) {
    VLEnvelope envelope;
    envelope.mutable_bye()->set_reason(static_cast<VLBye::Reason>(reason));
    return envelope;
}

// Stands for an envelope that the session does not handle itself and so passes to the router.
VLEnvelope notice() {
    VLEnvelope envelope;
    envelope.mutable_feature_resync()->set_want_notification_snapshot(true);
    return envelope;
}

} // namespace

TEST_F(PhoneSessionTest, AByeEndsTheSessionSwitchedAwayOnlyForReasonSwitched) {
    const std::pair<int, SessionEnd> cases[] = {{0, SessionEnd::dropped}, {1, SessionEnd::dropped},
                                                {2, SessionEnd::dropped}, {3, SessionEnd::switchedAway},
                                                {4, SessionEnd::dropped}, {9, SessionEnd::dropped}};
    for (const auto& [reason, expected] : cases) {
        Rig fresh;
        // This handler would claim whatever it is offered, so the empty call list at the end shows
        // that the bye was not offered at all.
        fresh.addHandler("a", true);
        auto session = fresh.makeSession();
        auto end = fresh.h.start([session]() { return session->run(); });
        fresh.phoneSends(bye(reason));
        ASSERT_TRUE(end->succeeded()) << reason;
        EXPECT_EQ(*end->value, expected) << reason;
        EXPECT_EQ(fresh.rpc->closeReason(), CloseReason::peerClosed);
        EXPECT_TRUE(fresh.calls.empty());
    }
}

TEST_F(PhoneSessionTest, UnpairEndsTheSessionWithoutReachingTheHandlers) {
    addHandler("a", true);
    auto session = makeSession();
    auto end = h.start([session]() { return session->run(); });
    VLEnvelope unpair;
    // Calling the mutable accessor is enough to select this body, even though no field in it is
    // set.
    unpair.mutable_unpair();
    phoneSends(unpair);
    ASSERT_TRUE(end->succeeded());
    EXPECT_EQ(*end->value, SessionEnd::unpairedByPhone);
    EXPECT_EQ(rpc->closeReason(), CloseReason::peerClosed);
    EXPECT_TRUE(calls.empty());
}

TEST_F(PhoneSessionTest, HandlersAreOfferedEnvelopesInOrderUntilOneClaimsIt) {
    addHandler("first", false);
    // There is no co_return or co_await in this lambda, so it is an ordinary function that throws
    // as soon as it is called, before an awaitable exists. The router must catch that as well as
    // an error thrown while awaiting.
    router->registerHandler([this](const VLEnvelope&, std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
        calls.push_back("broken");
        throw std::runtime_error("handler failed"); // counts as not claiming
    });
    addHandler("claims", true);
    addHandler("never", true);
    auto session = makeSession();
    auto end = h.start([session]() { return session->run(); });

    phoneSends(notice());
    VLEnvelope switchRequest; // ignored: neither answered nor offered
    switchRequest.mutable_switch_request()->set_requesting_mac_name("Other");
    phoneSends(switchRequest);
    phoneSends(VLEnvelope{}); // no body: offered like any other
    const auto resync = std::to_string(VLEnvelope::kFeatureResync);
    const auto none = std::to_string(VLEnvelope::BODY_NOT_SET);
    // Three handlers see the notice and then the empty envelope. The fourth is missing because the
    // third claims both, and the switch request leaves no entry between the two groups.
    EXPECT_EQ(calls, (std::vector<std::string>{"first:" + resync, "broken", "claims:" + resync,
                                               "first:" + none, "broken", "claims:" + none}));
    EXPECT_FALSE(end->done);
    // Nothing was answered: the phone received nothing.
    EXPECT_EQ(phone->receivedCount(), 0u);
}

TEST_F(PhoneSessionTest, AnEnvelopeNobodyClaimsIsDroppedAndTheSessionGoesOn) {
    auto session = makeSession();
    auto end = h.start([session]() { return session->run(); });
    phoneSends(notice());
    EXPECT_FALSE(end->done);
    EXPECT_EQ(phone->receivedCount(), 0u);
    addHandler("late", true); // registered later: offered the next envelope
    phoneSends(notice());
    // Only the second notice is counted: the first was dropped and not kept for a handler that
    // comes later.
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(PhoneSessionTest, ClockSyncRequestsAreAnsweredAtOnceFromTheComputersClock) {
    // 5,000,123 ns are 5000.123 microseconds, so the expected 5000 below also shows that the
    // fraction is cut off.
    h.clock.advance(5'000'123ns);
    auto session = makeSession();
    auto end = h.start([session]() { return session->run(); });
    VLEnvelope request;
    request.mutable_clock_sync_request()->set_t0_us(5);
    phoneSends(request);
    const auto received = phone->received();
    ASSERT_EQ(received.size(), 1u);
    ASSERT_TRUE(received[0].has_clock_sync_reply());
    // The request was the phone's first envelope and had id 1, which the reply has to name. The
    // phone's own time stamp is echoed unchanged.
    EXPECT_EQ(received[0].reply_to(), 1u);
    EXPECT_EQ(received[0].clock_sync_reply().t0_us(), 5u);
    EXPECT_EQ(received[0].clock_sync_reply().t1_us(), 5'000u);
    EXPECT_GE(received[0].clock_sync_reply().t2_us(), received[0].clock_sync_reply().t1_us());
}

TEST_F(PhoneSessionTest, TheEndOfTheStreamIsLocalAfterALocalCloseAndDroppedOtherwise) {
    auto session = makeSession();
    auto end = h.start([session]() { return session->run(); });
    h.start([this]() { return rpc->close(CloseReason::local); });
    h.run();
    ASSERT_TRUE(end->succeeded());
    EXPECT_EQ(*end->value, SessionEnd::local);

    // A second rig is needed because the first connection is closed. This time the phone closes,
    // and the same end of stream must be reported as a drop.
    Rig other;
    auto dropped = other.makeSession();
    auto droppedEnd = other.h.start([dropped]() { return dropped->run(); });
    other.phone->close();
    other.h.run();
    ASSERT_TRUE(droppedEnd->succeeded());
    EXPECT_EQ(*droppedEnd->value, SessionEnd::dropped);
}

TEST_F(PhoneSessionTest, TheStreamEndingAfterALivenessTimeOutOrAProtocolErrorIsADrop) {
    struct Case {
        const char* name;
        std::optional<Liveness> liveness;
        RPCSession::Limits limits;
        // Breaks the connection in the way the case describes and runs the harness until the
        // effect has arrived. It takes the rig as a parameter because a new one is built for each
        // case.
        std::function<void(Rig&)> breakOff;
        CloseReason reason;
    };
    const Case cases[] = {
        {"silent through the liveness checks",
         Liveness::phoneSession(),
         {},
         [](Rig& rig) {
             // With pings unanswered, advancing by 75 seconds is enough for the liveness checks to
             // give up.
             rig.phone->answerPings(false);
             rig.h.advance(75s);
         },
         CloseReason::livenessTimeout},
        {"closed by its owners over a protocol error",
         std::nullopt,
         {},
         [](Rig& rig) {
             rig.h.start([&rig]() { return rig.rpc->close(CloseReason::protocolError); });
             rig.h.run();
         },
         CloseReason::protocolError},
        {"a frame that is no envelope",
         std::nullopt,
         {},
         [](Rig& rig) {
             // Four bytes that do not lead to a valid envelope. The close reason expected for this
             // is peerClosed, not protocolError, which is kept for an explicit close as in the
             // case before.
             rig.h.start([&rig]() { return rig.phone->sendBytes(Bytes{0x7f, 0xff, 0xff, 0xff}); });
             rig.h.run();
         },
         CloseReason::peerClosed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.liveness, c.limits);
        auto session = rig.makeSession();
        auto end = rig.h.start([session]() { return session->run(); });
        rig.h.run();
        // Shows that the run was still going, so the ending checked below comes from the break and
        // not from the setup.
        EXPECT_FALSE(end->done);
        c.breakOff(rig);
        EXPECT_EQ(rig.rpc->closeReason(), c.reason);
        ASSERT_TRUE(end->succeeded());
        EXPECT_EQ(*end->value, SessionEnd::dropped);
    }
}

TEST_F(PhoneSessionTest, ABurstOfNoticesBeyondTheBoundWhileAHandlerIsSlowLosesNothingAndKeepsTheSession) {
    RPCSession::Limits fewWaiting;
    // Far fewer than the 100 notices sent, so the rest have to be held back and cannot simply be
    // queued.
    fewWaiting.requests.maxValues = 4;
    Rig rig(Liveness::phoneSession(), fewWaiting);
    std::size_t handled = 0;
    rig.router->registerHandler([&](const VLEnvelope&, std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
        co_await rig.h.clock.sleep(1s); // slower than the phone sends
        ++handled;
        co_return true;
    });
    auto session = rig.makeSession();
    auto end = rig.h.start([session]() { return session->run(); });
    rig.h.run();
    constexpr std::size_t burst = 100;
    for (std::size_t i = 0; i < burst; ++i)
        rig.phoneSends(notice());
    // At one second per notice the handler needs about 100 seconds for 100 notices. After 90
    // seconds work is still waiting, which is when the liveness check could go wrong; the further
    // 30 seconds bring the total to 120, enough for the remainder.
    rig.h.advance(90s); // past the liveness limit: a held-back phone is not a silent one
    EXPECT_TRUE(rig.rpc->isOpen());
    rig.h.advance(30s);
    EXPECT_EQ(handled, burst);
    EXPECT_TRUE(rig.rpc->isOpen());
    EXPECT_FALSE(end->done);
}

TEST_F(PhoneSessionTest, CancellingTheRunClosesTheSessionLocally) {
    auto session = makeSession();
    auto end = h.start([session]() { return session->run(); });
    h.run();
    // Stops the started tasks, and with them the run. The session must then close the connection
    // itself, with the local reason and not as a drop.
    h.stopAll();
    EXPECT_EQ(rpc->closeReason(), CloseReason::local);
}

TEST_F(PhoneSessionTest, SendUnpairTellsThePhoneAndClosesLocally) {
    auto session = makeSession();
    h.start([session]() { return session->sendUnpair(); });
    h.run();
    const auto received = phone->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].has_unpair());
    EXPECT_EQ(rpc->closeReason(), CloseReason::local);
    // Never fails, also on a session that is already closed.
    auto again = h.start([session]() { return session->sendUnpair(); });
    // The second call finds the connection closed by the first and must still complete without an
    // error.
    h.run();
    EXPECT_TRUE(again->succeeded());
}

TEST_F(PhoneSessionTest, OpensABulkChannelPinnedToThePhoneAndAttachesItToTheSession) {
    VLHelloAck ack;
    // Differs from the control port 7000 in the target, so the check on the dialled address shows
    // that the port came from the ack and the host from the session.
    ack.set_bulk_port(7001);
    auto session = makeSession(ack);
    auto channel = h.start([session]() { return session->openBulk(VLBulkAttach::CLIPBOARD); });
    h.run();
    ASSERT_TRUE(channel->succeeded());
    EXPECT_NE(*channel->value, nullptr);
    ASSERT_EQ(dialer->targets.size(), 1u);
    EXPECT_EQ(dialer->targets[0], DialTarget::hostPort({"10.0.0.5", 7001}));
    // The bulk connection must accept only the phone's own key, so the session's fingerprint has
    // to be passed on as the expected one.
    EXPECT_EQ(dialer->pinned[0], someFingerprint());

    // The first bytes on the new connection are one control frame holding the bulk attach.
    auto read = h.start([this]() { return dialer->ends[0].remote->read(); });
    h.run();
    ASSERT_TRUE(read->succeeded());
    ControlFraming::Decoder decoder;
    // The outer optional is the finished task's result, the inner one the bytes read, hence the
    // double dereference.
    auto frames = decoder.feed(**read->value);
    ASSERT_TRUE(frames && frames->size() == 1);
    auto envelope = decodeEnvelope((*frames)[0]);
    ASSERT_TRUE(envelope && envelope->has_bulk_attach());
    // The new connection numbers its envelopes from 1 on its own, and a reply_to of 0 marks the
    // attach as not being a reply.
    EXPECT_EQ(envelope->id(), 1u);
    EXPECT_EQ(envelope->reply_to(), 0u);
    EXPECT_EQ(envelope->bulk_attach().session_token(), "token-of-16bytes");
    EXPECT_EQ(envelope->bulk_attach().purpose(), VLBulkAttach::CLIPBOARD);
    // The nonce sent is the computer's, made of 0x0c bytes, and not the phone's from the ack,
    // which consists of p.
    EXPECT_EQ(envelope->bulk_attach().session_nonce(), std::string(32, '\x0c'));
    (*channel->value)->close();
}

TEST_F(PhoneSessionTest, BulkIsUnavailableWithoutPortOrHostAndNothingIsDialled) {
    // The port is 32 bits wide here, as in the ack, so that 70,000 can be expressed. It has to be
    // refused and not shortened: cut to 16 bits it would become 4464, a valid port.
    struct Case {
        std::uint32_t port;
        DialTarget target;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {0, DialTarget::hostPort({"10.0.0.5", 7000}), "10.0.0.5"},      // no bulk port
        {70'000, DialTarget::hostPort({"10.0.0.5", 7000}), "10.0.0.5"}, // not a port
        {7001, DialTarget::service("Pixel"), std::nullopt},             // nowhere to dial
    };
    for (const auto& c : cases) {
        VLHelloAck ack;
        ack.set_bulk_port(c.port);
        auto session = makeSession(ack, c.target, c.host);
        auto opened = h.start([session]() { return session->openBulk(VLBulkAttach::FILES); });
        h.run();
        EXPECT_EQ(opened->errorAs<PhoneSession::BulkError>(), PhoneSession::BulkError::unavailable());
    }
    EXPECT_TRUE(dialer->targets.empty());

    // Without a reached host, a host-and-port target's host serves.
    VLHelloAck ack;
    ack.set_bulk_port(7001);
    auto session = makeSession(ack, DialTarget::hostPort({"10.0.0.9", 7000}), std::nullopt);
    auto opened = h.start([session]() { return session->openBulk(VLBulkAttach::ICONS); });
    h.run();
    ASSERT_TRUE(opened->succeeded());
    // The host comes from the target and the port from the ack, so the target's own port 7000 must
    // not be dialled.
    EXPECT_EQ(dialer->targets.back(), DialTarget::hostPort({"10.0.0.9", 7001}));
    (*opened->value)->close();
}

TEST_F(PhoneSessionTest, AFailedBulkDialOrAttachReachesTheCallerAndLeavesNoOpenStream) {
    VLHelloAck ack;
    ack.set_bulk_port(7001);
    auto session = makeSession(ack);
    dialer->refuse = true;
    auto refused = h.start([session]() { return session->openBulk(VLBulkAttach::FILES); });
    h.run();
    // The dialer's error arrives unchanged and is not turned into the unavailable error, which
    // stands for a channel that could not be dialled in the first place.
    EXPECT_EQ(refused->errorAs<TransportError>(), TransportError::connectFailed("refused"));

    dialer->refuse = false;
    dialer->failWrites = true;
    auto failed = h.start([session]() { return session->openBulk(VLBulkAttach::FILES); });
    h.run();
    EXPECT_EQ(failed->errorAs<TransportError>(), TransportError::closed());
    // The refused attempt added no pair, so this one belongs to the second attempt. Its local end
    // must be closed although the caller received no channel it could close.
    ASSERT_EQ(dialer->ends.size(), 1u);
    EXPECT_TRUE(dialer->ends[0].local->isClosed());
}

TEST_F(PhoneSessionTest, RealtimeMaterialComesFromTheAckAndTheComputersNonce) {
    auto session = makeSession();
    // The inputs are the secret from the ack, the computer's nonce and the phone's nonce, in this
    // order. Since the three consist of different bytes, swapping two would give other inputs.
    EXPECT_EQ(session->realtimeKeys(), RealtimeKeys::derive(asBytes(std::string(32, 's')), Bytes(32, 0x0c),
                                                            asBytes(std::string(32, 'p'))));
    EXPECT_EQ(asText(session->sessionToken()), "token-of-16bytes");
    // The first number handed out is 1, not 0.
    EXPECT_EQ(session->realtimeCounter().next(), 1u);
    EXPECT_EQ(session->realtimeUSB(), nullptr);
    EXPECT_EQ(session->phoneHost(), "10.0.0.5");
}

TEST(MacRouterFailures, AHandlerThatThrowsIsLoggedAndTheNextIsOfferedTheEnvelopeButCancellationPasses) {
    test::AsyncHarness h;
    auto sink = std::make_shared<RecordingLogSink>();
    // Used directly, without a session, so that the log sink can be passed in. The handlers ignore
    // the session argument, which is why dispatch can be given null.
    MacRouter router(RedactingLogger(sink, "router"));
    bool cancelling = false;
    std::vector<std::string> offered;
    router.registerHandler([&](const VLEnvelope&, std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
        offered.push_back("failing");
        // Cancellation is thrown from the same handler as the ordinary error, so the two
        // dispatches differ only in the kind of exception.
        if (cancelling) throwCancelled();
        throw std::runtime_error("broken handler");
        // Not reached, but its presence makes the lambda a coroutine. The exception is therefore
        // thrown while the handler is awaited and not when it is called.
        co_return true;
    });
    router.registerHandler([&](const VLEnvelope&, std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
        offered.push_back("next");
        co_return true;
    });
    auto dispatched = h.start([&]() { return router.dispatch(VLEnvelope{}, nullptr); });
    h.run();
    EXPECT_TRUE(dispatched->succeeded());
    EXPECT_EQ(offered, (std::vector<std::string>{"failing", "next"}));
    // The line names the handler by its position, counted from 0, and gives the error as
    // unexpected; the exception's own text does not appear.
    EXPECT_EQ(sink->lines(),
              std::vector<std::string>{"W router router.handler_failed handler=0 error=unexpected"});

    cancelling = true;
    offered.clear();
    auto cancelled = h.start([&]() { return router.dispatch(VLEnvelope{}, nullptr); });
    h.run();
    EXPECT_TRUE(cancelled->wasCancelled());
    // The second handler is not offered the envelope this time, because cancellation ends the
    // dispatch and reaches the caller.
    EXPECT_EQ(offered, std::vector<std::string>{"failing"});
    // Still the one line from the first dispatch: a cancellation is not logged as a handler
    // failure.
    EXPECT_EQ(sink->lines().size(), 1u);
}
