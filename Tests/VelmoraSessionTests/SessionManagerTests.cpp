#include "ScriptedSecureStore.h"
#include "SessionManagerTesting.h"

#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/DiscoveryCrypto.h"
#include "VelmoraCrypto/PresenceToken.h"
#include "VelmoraProtocol/DiscoveryDatagram.h"

#include "Support/EnvelopeTesting.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::manager;

namespace {

// The hint defaults to off, so comparing a whole status with statusOf(state) also checks that the
// multicast hint is not set.
ConnectionStatus statusOf(ConnectionState state, bool hint = false) {
    return {std::move(state), hint};
}

bool isConnected(const ConnectionState& s) {
    return s.is<ConnectionState::Connected>();
}

// Needs a connected state: std::get throws std::bad_variant_access for any other. Callers check
// isConnected first. The info is returned by value, so it can be taken from a temporary state.
PhoneInfo infoOf(const ConnectionState& s) {
    return std::get<ConnectionState::Connected>(s.value).info;
}

// GoogleTest builds a new fixture object for each test, so m never carries state from one test to
// another. Tests that loop over cases create their own ManagerHarness per case for the same
// reason.
struct SessionManagerTest : ::testing::Test {
    ManagerHarness m;
};

} // namespace

TEST_F(SessionManagerTest, ANewManagerIsIdleWithoutASessionAndKeepsOneRouter) {
    m.make();
    EXPECT_EQ(m.manager->currentStatus(), statusOf(ConnectionState::idle()));
    EXPECT_EQ(m.manager->currentSession(), nullptr);
    // The idle status is already recorded after make(), before any start(). Later tests count on
    // this entry when they compare the size of the status list.
    ASSERT_EQ(m.statuses.size(), 1u);
    EXPECT_EQ(m.statuses[0], statusOf(ConnectionState::idle()));
    const auto router = m.manager->router();
    EXPECT_NE(router, nullptr);
    // A full start and stop must leave the same router object in place, because whoever took the
    // pointer earlier keeps using it across sessions.
    m.start();
    m.stop();
    EXPECT_EQ(m.manager->router(), router);
}

TEST_F(SessionManagerTest, ConnectsThroughTheCustomAddressAndRecordsWhatThePhoneAnnounced) {
    m.phone.customAddress = "192.168.1.20";
    // The custom address names no port, and the manager dials it at 47390, so the script has to be
    // stored under that port. The phone announces 7000 as its control port, a different number, so
    // the checks below can tell the port that was dialled from the port that was announced.
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}),
                     answers(helloAck("Pixel 8 Pro", {"10.0.0.5", "fe80::1%wlan0"}, 7000)));
    m.make();
    m.start();

    EXPECT_EQ(m.dialer->dialled(), (std::vector<std::string>{"192.168.1.20:47390"}));
    EXPECT_TRUE(m.dialer->dials()[0].pinned);
    ASSERT_TRUE(isConnected(m.state()));
    const auto info = infoOf(m.state());
    EXPECT_EQ(info.name, "Pixel 8 Pro");
    EXPECT_EQ(info.model, "Pixel");
    EXPECT_EQ(info.osVersion, "14");
    EXPECT_EQ(info.route, Route::manual);
    EXPECT_EQ(info.address, "192.168.1.20:47390");
    EXPECT_EQ(info.link, std::nullopt);
    // The three entries are idle from make(), connecting, and connected. A further entry would
    // mean that something was published twice or that a failed attempt came in between.
    ASSERT_EQ(m.statuses.size(), 3u);
    EXPECT_EQ(m.statuses[1], statusOf(ConnectionState::connecting()));

    const auto session = m.manager->currentSession();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->route(), Route::manual);
    EXPECT_EQ(session->phoneHost(), "192.168.1.20");
    EXPECT_EQ(session->router(), m.manager->router());

    // The record mixes two sources: lastAddress is the host and port that were dialled, while
    // addresses and controlPort come from the phone's acknowledgement. The IPv6 address keeps its
    // zone suffix.
    const auto record = m.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->lastAddress, (HostPort{"192.168.1.20", 47390}));
    EXPECT_EQ(record->addresses, (std::vector<std::string>{"10.0.0.5", "fe80::1%wlan0"}));
    EXPECT_EQ(record->controlPort, 7000);
    EXPECT_EQ(m.logLines("session.connected"),
              (std::vector<std::string>{"I session session.connected route=manual tailscale=false"}));

    // What the computer said: exactly one Hello.
    const auto received = m.dialer->lastPhone()->received();
    ASSERT_GE(received.size(), 1u);
    ASSERT_TRUE(received[0].has_hello());
    const auto& hello = received[0].hello();
    EXPECT_EQ(hello.protocol_min(), 1u);
    EXPECT_EQ(hello.protocol_max(), 1u);
    EXPECT_EQ(std::vector<std::string>(hello.capabilities().begin(), hello.capabilities().end()),
              (std::vector<std::string>{"peers.multi", "clip.order"}));
    EXPECT_EQ(hello.session_nonce().size(), 32u);
    // The session keeps the same 32 bytes that went out in the Hello, so both sides hold one value
    // for this nonce.
    EXPECT_EQ(toBytes(hello.session_nonce()), session->macNonce());
    EXPECT_EQ(hello.role(), VLHello::PRIMARY);
    EXPECT_EQ(std::vector<std::string>(hello.serves().begin(), hello.serves().end()),
              (std::vector<std::string>{"clipboard"}));
    EXPECT_EQ(hello.device().kind(), VLDeviceInfo::COMPUTER);
    EXPECT_EQ(hello.device().platform(), VLDeviceInfo::LINUX);
}

TEST_F(SessionManagerTest, WithNoPhoneReachableTheDelaysDoubleToEightSecondsWithinTheirJitter) {
    m.phone.customAddress = "192.168.1.20"; // refused at once
    // The lowest and the highest jitter in turn.
    m.random->setUnits({0.0, 0.9999, 0.0, 0.9999, 0.0, 0.9999, 0.0, 0.9999, 0.0, 0.9999});
    m.make();
    m.start();
    // Even a refused dial leaves the attempt open until its window of 5 s ends. Nine attempts take
    // 45 s, and their waits add up to less than 48 s at the highest jitter, so 120 s leaves room
    // for the nine delays checked here.
    m.advance(120s);
    const auto delays = m.retryDelays();
    ASSERT_GE(delays.size(), 9u);
    const std::int64_t bases[] = {250, 500, 1000, 2000, 4000, 8000, 8000, 8000, 8000};
    // Jitter moves a delay by up to a fifth either way, with the upper end excluded. A base of 250
    // ms gives 200 to 299 ms, and the cap of 8000 ms gives 6400 to 9599 ms. The cap applies to the
    // base, so a single wait can be longer than eight seconds.
    for (std::size_t i = 0; i < std::size(bases); ++i) {
        EXPECT_GE(delays[i], bases[i] * 8 / 10) << i;
        EXPECT_LT(delays[i], bases[i] * 12 / 10) << i;
    }
    // Each wait is preceded by a fresh attempt.
    for (std::size_t i = 1; i + 1 < m.statuses.size(); ++i) {
        if (m.statuses[i].state.is<ConnectionState::WaitingToRetry>()) {
            EXPECT_TRUE(m.statuses[i - 1].state.is<ConnectionState::Connecting>()) << i;
        }
    }
    EXPECT_EQ(m.logLines("session.attempt_failed").front(),
              "I session session.attempt_failed route=manual tailscale=false result=failed");
}

TEST_F(SessionManagerTest, APokeOrANetworkChangeEndsTheWaitAndStartsTheBackOffAgain) {
    m.phone.customAddress = "192.168.1.20";
    m.make();
    m.start();
    m.advance(5s + 250ms + 5s + 500ms + 5s); // three attempts: the third wait is 1 s
    // Without scripted units the harness's jitter is neutral, so the delays are exactly the bases.
    // Other tests rely on this when they expect a wait of 250 ms.
    ASSERT_EQ(m.retryDelays(), (std::vector<std::int64_t>{250, 500, 1000}));
    const auto dials = m.dialer->dials().size();
    m.manager->poke();
    m.h.run();
    EXPECT_EQ(m.dialer->dials().size(), dials + 1); // a new attempt at once
    m.advance(5s);
    // Without a restart the fourth delay would be 2000 ms. The poke sets the back-off to its
    // beginning, so the failed attempt after it waits 250 ms again.
    EXPECT_EQ(m.retryDelays().back(), 250);

    // Moves 100 ms into the wait of 250 ms, so that the network change meets a wait and not an
    // attempt.
    m.advance(100ms);
    m.network->change();
    m.h.run();
    EXPECT_EQ(m.dialer->dials().size(), dials + 2);
    EXPECT_TRUE(m.state().is<ConnectionState::Connecting>());
}

TEST_F(SessionManagerTest, APokeDuringAnAttemptStartsAFreshOneWithoutDelay) {
    m.phone.customAddress = "192.168.1.20";
    // A dial that hangs keeps the attempt open. With a refusal the count of dials would look the
    // same, but no dial would be under way when the poke arrives.
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), hangs());
    m.make();
    m.start();
    m.advance(1s);
    m.manager->poke();
    m.h.run();
    EXPECT_EQ(m.dialer->dials().size(), 2u);
    // No delay may be recorded: the poked attempt is replaced directly, without passing through
    // the waiting state.
    EXPECT_TRUE(m.retryDelays().empty());
    // Several pokes during one attempt count as one.
    m.manager->poke();
    m.manager->poke();
    m.h.run();
    // Three dials and not four: the two pokes arrive before the manager runs again and merge into
    // one request for a fresh attempt.
    EXPECT_EQ(m.dialer->dials().size(), 3u);
}

TEST_F(SessionManagerTest, AnAttemptGivesUpWhenTheWindowEnds) {
    m.phone.customAddress = "192.168.1.20";
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), hangs());
    m.make();
    m.start();
    // The window is 5 s by default. At 4999 ms the hanging dial still counts as connecting, and
    // the next millisecond ends the attempt and publishes the first wait.
    m.advance(4999ms);
    EXPECT_TRUE(m.state().is<ConnectionState::Connecting>());
    m.advance(1ms);
    EXPECT_EQ(m.state(), ConnectionState::waitingToRetry(250));
}

TEST_F(SessionManagerTest, TargetsAreDialledOnceWithTheHeadStartForAnnouncedAndTailscaleAddresses) {
    m.phone.customAddress = "192.168.1.20";
    m.phone.lastAddress = HostPort{"100.64.0.7", 47390}; // Tailscale
    m.phone.addresses = std::vector<std::string>{"10.0.0.5", "192.168.1.20"};
    m.phone.controlPort = 47390; // so the second announced address is the custom one
    // With the probe taken out, no broadcast reply can add targets, and the dials come from the
    // stored addresses alone. Other tests remove it for the same reason.
    m.make([](SessionManager::Dependencies& d) { d.probe = nullptr; });
    m.start();
    EXPECT_EQ(m.dialer->dialled(), (std::vector<std::string>{"192.168.1.20:47390"}));
    m.advance(1499ms);
    EXPECT_EQ(m.dialer->dials().size(), 1u);
    m.advance(1ms);
    EXPECT_EQ(m.dialer->dialled(),
              (std::vector<std::string>{"192.168.1.20:47390", "100.64.0.7:47390", "10.0.0.5:47390"}));
    EXPECT_EQ(m.dialer->dials()[1].atNanos, 1'500'000'000u);
    EXPECT_EQ(m.logLines("session.attempt_failed"),
              (std::vector<std::string>{
                  "I session session.attempt_failed route=manual tailscale=false result=failed",
                  "I session session.attempt_failed route=lastKnownAddress tailscale=true result=failed",
                  "I session session.attempt_failed route=knownAddress tailscale=false result=failed"}));
}

TEST_F(SessionManagerTest, AManualTargetOrLastAddressEqualToTheCustomAddressIsDialledOnceAsManual) {
    m.phone.customAddress = "192.168.1.20";
    m.phone.lastAddress = HostPort{"192.168.1.20", 47390};
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), hangs());
    m.make([](SessionManager::Dependencies& d) { d.probe = nullptr; });
    m.start();
    // The same address is now known from three sources: custom, last and manual. Each attempt must
    // still dial it once, so the two dials expected below are one per attempt.
    m.h.start([&]() { return m.manager->connectManually({"192.168.1.20", 47390}); });
    m.h.run(); // pokes: a fresh attempt
    // Goes well past the head start of 1.5 s, so a duplicate that had only been held back would
    // show up as a third dial.
    m.advance(5s);
    // No head start either: nothing is dialled late.
    EXPECT_EQ(m.dialer->dialled(), (std::vector<std::string>{"192.168.1.20:47390", "192.168.1.20:47390"}));
}

TEST_F(SessionManagerTest, ConnectManuallyAddsItsTargetToEveryLaterAttempt) {
    m.make([](SessionManager::Dependencies& d) { d.probe = nullptr; });
    m.start();
    m.h.start([&]() { return m.manager->connectManually({"10.1.1.1", 5000}); });
    m.h.run();
    // One whole attempt and the first wait. The first dial comes from the attempt that
    // connectManually starts, the second from the ordinary retry, which shows that the manual
    // target is remembered and not used up.
    m.advance(5s + 250ms);
    EXPECT_EQ(m.dialer->dialled(), (std::vector<std::string>{"10.1.1.1:5000", "10.1.1.1:5000"}));
}

namespace {

// Builds an mDNS service as the paired phone would announce it: a version under "v" and, under
// "t", the presence token in hex for the given wall time. Passing another version than "1" gives a
// service whose token is right but which still does not count as the phone.
DiscoveredService presentService(std::string name, std::int64_t wallMillis, std::string version = "1") {
    return {std::move(name),
            {{"v", std::move(version)}, {"t", hex(PresenceToken::compute(pairingKey(), wallMillis))}}};
}

// A verified reply to the query the probe sent last, announcing `port`.
ProbeReply replyTo(const FakeProbe& probe, std::string host, std::uint16_t port) {
    // Can be called only once the probe has sent a query, because it takes the nonce from the last
    // datagram sent. The proof is computed over that nonce and the port, so a reply built now
    // stays tied to this query even when newer ones follow.
    const auto query = DiscoveryCodec::decodeQuery(probe.sent().back().datagram);
    DiscoveryReply reply{DiscoveryKind::paired, port,
                         DiscoveryCrypto::replyProof(pairingKey(), query->nonce, port)};
    return {*DiscoveryCodec::encode(reply), std::move(host)};
}

} // namespace

TEST_F(SessionManagerTest, TheQueryGoesOutThreeTimesWithOneNonceAndOneTag) {
    m.make();
    m.start();
    m.advance(2s);
    const auto sent = m.probe->sent();
    ASSERT_EQ(sent.size(), 3u);
    // The three sends lie at 0, 250 ms and 1 s after the attempt starts. The test looks at 2 s,
    // late enough to notice a fourth one.
    EXPECT_EQ(sent[0].atNanos, 0u);
    EXPECT_EQ(sent[1].atNanos, 250'000'000u);
    EXPECT_EQ(sent[2].atNanos, 1'000'000'000u);
    // Identical datagrams mean one nonce for the whole attempt, so a reply to any of the repeats
    // can be checked against the same query.
    EXPECT_EQ(sent[0].datagram, sent[2].datagram);
    const auto query = DiscoveryCodec::decodeQuery(sent[0].datagram);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->kind, DiscoveryKind::paired);
    ASSERT_EQ(query->tags.size(), 1u);
    // The expected tag takes the hour from the clock as it stands two seconds after the query was
    // built. The test therefore needs both moments to fall within the same hour.
    EXPECT_EQ(query->tags[0], DiscoveryCrypto::queryTag(
                                  pairingKey(), PresenceToken::hour(m.h.clock.wallMillis()), query->nonce));
}

TEST_F(SessionManagerTest, WithoutAPairingKeyNoQueryIsSentAndNoServiceCounts) {
    m.withKey = false;
    m.make();
    m.start();
    // The service carries a token that would match with the key. Without the key nothing can be
    // compared, so the log counts it under withToken but not under matched, and nothing is
    // dialled.
    m.discovery->publish({presentService("Pixel", m.h.clock.wallMillis())});
    m.h.run();
    m.advance(2s);
    EXPECT_TRUE(m.probe->sent().empty());
    EXPECT_TRUE(m.dialer->dials().empty());
    EXPECT_EQ(
        m.logLines("discovery.services"),
        (std::vector<std::string>{"I session discovery.services n=1 withToken=1 matched=0 kPair=false"}));
}

TEST_F(SessionManagerTest, APhoneFoundByMdnsIsDialledByServiceNameOnceAndPreferredToAProbeHit) {
    m.dialer->script(DialTarget::service("Pixel"), hangs());
    m.dialer->script(DialTarget::hostPort({"10.0.0.8", 7000}), hangs());
    m.make();
    m.start();
    m.probe->reply(replyTo(*m.probe, "10.0.0.8", 7000));
    // Three services, each for one count in the log line: "Other" has a token but the wrong
    // version, "Pixel" has both right, and "NoToken" has no token. This gives n=3, withToken=2 and
    // matched=1.
    m.discovery->publish({presentService("Other", m.h.clock.wallMillis(), "2"),
                          presentService("Pixel", m.h.clock.wallMillis()),
                          {"NoToken", {{"v", "1"}}}});
    m.h.run();
    // Both arrived before the candidate branch looked again: the service goes first.
    EXPECT_EQ(m.dialer->dialled(), (std::vector<std::string>{"bonjour:Pixel", "10.0.0.8:7000"}));
    // Repeats the service and the reply within the same attempt. Neither may lead to another dial,
    // and the repeated reply from a sender already known writes no second log line either.
    m.discovery->publish({presentService("Pixel", m.h.clock.wallMillis())});
    m.probe->reply(replyTo(*m.probe, "10.0.0.8", 7000));
    m.h.run();
    EXPECT_EQ(m.dialer->dials().size(), 2u); // neither twice in one attempt
    EXPECT_EQ(m.logLines("discovery.services").front(),
              "I session discovery.services n=3 withToken=2 matched=1 kPair=true");
    EXPECT_EQ(m.logLines("discovery.broadcast_reply"),
              (std::vector<std::string>{"I session discovery.broadcast_reply verified=true"}));

    // The next attempt offers the service first.
    m.advance(5s + 250ms);
    // The second attempt gets no new announcement or reply. It dials from what the manager
    // remembers, and the order, service before probe hit, is the same as in the first.
    EXPECT_EQ(m.dialer->dialled().at(2), "bonjour:Pixel");
    EXPECT_EQ(m.dialer->dialled().at(3), "10.0.0.8:7000");
}

TEST_F(SessionManagerTest, ProbeRepliesAreVerifiedAgainstTheLastFourQueries) {
    m.make();
    m.start();
    // Kept from the first query on purpose: its proof is valid now, and the end of the test sends
    // it again when that query is no longer remembered.
    const auto first = replyTo(*m.probe, "10.0.0.8", 7000);
    m.probe->reply({Bytes{1, 2, 3}, "10.0.0.9"}); // not a reply datagram
    auto forged = first;
    // One flipped bit is enough for the reply to fail verification although it still has the shape
    // of a real one.
    forged.data.back() ^= 1;
    m.probe->reply(forged);
    m.h.run();
    EXPECT_EQ(m.logLines("verified=false"),
              (std::vector<std::string>{"I session discovery.broadcast_reply verified=false"}))
        << "the second is counted, not written";
    // Four more attempts: four newer queries push the first nonce out.
    for (int i = 0; i < 4; ++i) {
        m.manager->poke();
        m.h.run();
    }
    const auto dialsBefore = m.dialer->dials().size();
    m.probe->reply(first);
    m.h.run();
    EXPECT_TRUE(m.logLines("verified=true").empty());
    EXPECT_EQ(m.dialer->dials().size(), dialsBefore) << "a reply to a forgotten query is not a hit";
}

// Anyone on the network can send reply-shaped datagrams: a flood of them writes one line per
// interval, the count of the others with the next.
TEST_F(SessionManagerTest, AFloodOfUnverifiedRepliesWritesOneLinePerInterval) {
    m.make();
    m.start();
    auto junk = replyTo(*m.probe, "10.0.0.9", 7000);
    junk.data.back() ^= 1;
    // Of the 10,000 replies the first writes a line and the other 9,999 are counted. That count
    // appears as suppressed=9999 on the next line written, which takes both a passed interval and
    // one more bad reply.
    for (int i = 0; i < 10'000; ++i)
        m.probe->reply(junk);
    m.h.run();
    EXPECT_EQ(m.logLines("verified=false").size(), 1u);
    // Uses the constant of RateLimitedLog instead of a number, so the test keeps working when the
    // interval changes.
    m.h.clock.advance(RateLimitedLog::defaultInterval);
    m.probe->reply(junk);
    m.h.run();
    EXPECT_EQ(m.logLines("verified=false").back(),
              "I session discovery.broadcast_reply verified=false suppressed=9999");
}

TEST_F(SessionManagerTest, BusyIsShownAndFollowedAtOnceByTheBackOff) {
    m.phone.customAddress = "192.168.1.20";
    m.phone.lastAddress = HostPort{"192.168.1.21", 47390};
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), answersBusy("Office Mac"));
    m.dialer->script(DialTarget::hostPort({"192.168.1.21", 47390}), hangs()); // still dialling
    m.make();
    m.start();
    // Guards the indexing below: with fewer than two entries, size() - 2 would wrap around to a
    // huge unsigned number. The four entries are idle, connecting, busy and waiting.
    ASSERT_GE(m.statuses.size(), 4u);
    EXPECT_EQ(m.statuses[m.statuses.size() - 2].state,
              ConnectionState::attention(Attention::busy("Office Mac")));
    // The test never advances the clock after start(). A Busy answer ends the attempt at once,
    // even though the dial to the last address is still open, and does not wait for the window.
    EXPECT_EQ(m.statuses.back().state, ConnectionState::waitingToRetry(250));
    EXPECT_EQ(m.dialer->connections()[0].phone->streamEnded(), true); // closed after the answer
}

TEST_F(SessionManagerTest, UpdateRequiredWaitsForAPokeBeforeTryingAgain) {
    m.phone.customAddress = "192.168.1.20";
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), answersError(v1::VERSION_UNSUPPORTED));
    m.make();
    m.start();
    EXPECT_EQ(m.state(), ConnectionState::attention(Attention::updateRequired("Pixel")));
    // An outdated protocol does not mend itself by retrying, so a minute passes without a dial.
    // Unlike a revocation the loop is still alive: setting an address wakes it, and the new
    // address is dialled at the default port.
    m.advance(60s);
    EXPECT_EQ(m.dialer->dials().size(), 1u);
    m.h.start([&]() { return m.manager->setAddress("192.168.1.30"); });
    m.h.run();
    EXPECT_EQ(m.dialer->dialled().back(), "192.168.1.30:47390");
}

TEST_F(SessionManagerTest, AnotherErrorReplyToTheHelloIsAPlainFailure) {
    m.phone.customAddress = "192.168.1.20";
    // The phone answered, so this is no revocation, even with this error code. The attempt counts
    // the target as failed, stays open for the rest of its window and then backs off as usual.
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), answersError(v1::UNAUTHORIZED));
    m.make();
    m.start();
    EXPECT_EQ(m.logLines("session.attempt_failed").size(), 1u);
    m.advance(5s); // the rest of the attempt finds nothing either
    EXPECT_EQ(m.state(), ConnectionState::waitingToRetry(250));
}

TEST_F(SessionManagerTest, APhoneThatClosesInsteadOfAnsweringRevokesAndTheLoopEnds) {
    m.phone.customAddress = "192.168.1.20";
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), closesOnHello());
    m.make();
    m.start();
    EXPECT_EQ(m.state(), ConnectionState::attention(Attention::revoked()));
    // The record stays and is marked revoked. After an unpair, by contrast, the record and the key
    // are gone.
    EXPECT_TRUE(m.record()->revoked);
    EXPECT_EQ(m.logLines("result=revoked").size(), 1u);
    // The loop has ended, so neither a poke, a network change nor the passing of time may lead to
    // another dial.
    m.manager->poke();
    m.network->change();
    m.advance(60s);
    EXPECT_EQ(m.dialer->dials().size(), 1u);
}

TEST_F(SessionManagerTest, AHelloAnsweredWithBytesThatBreakTheFormatIsAPlainFailureNotARevocation) {
    // Only the phone's own close of the connection says it no longer knows this computer; a reply
    // that is too large or does not decode ends the session as a protocol error.
    const std::pair<const char*, Bytes> cases[] = {
        {"a reply that does not decode", joined({headerAnnouncing(2), {0xFF, 0xFF}})},
        {"a reply larger than a frame may be", headerAnnouncing(1'048'577)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        ManagerHarness fresh;
        fresh.phone.customAddress = "192.168.1.20";
        // The scripted phone accepts the stream and leaves the Hello unanswered. The test can then
        // write raw bytes itself, which the envelope-based script could not express.
        fresh.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}),
                             {PhoneScript::Reach::connect, 0s, std::nullopt,
                              [](const VLEnvelope&) { return PhoneAction::ignore(); }});
        fresh.make();
        fresh.start();
        auto phone = fresh.dialer->lastPhone();
        ASSERT_NE(phone, nullptr);
        // The lambda keeps its own copies of the phone pointer and the bytes, so both stay valid
        // for as long as the harness holds it.
        fresh.h.start([phone, reply = bytes]() { return phone->sendBytes(reply); });
        fresh.h.run();
        EXPECT_FALSE(fresh.record()->revoked);
        EXPECT_TRUE(fresh.logLines("result=revoked").empty());
        EXPECT_EQ(fresh.logLines("session.hello_failed close=protocolError").size(), 1u);
        fresh.advance(5s); // the rest of the attempt finds nothing else
        EXPECT_EQ(fresh.state(), ConnectionState::waitingToRetry(250));
        const auto dials = fresh.dialer->dials().size();
        // One second covers the wait of 250 ms, so a further dial proves that the loop went on.
        // After a revocation the count would stay the same.
        fresh.advance(1s);
        EXPECT_GT(fresh.dialer->dials().size(), dials);
    }
}

TEST_F(SessionManagerTest, AHelloThatGetsNoAnswerFailsAfterTenSeconds) {
    m.phone.lastAddress = HostPort{"192.168.1.21", 47390};
    m.dialer->script(DialTarget::hostPort({"192.168.1.21", 47390}),
                     {PhoneScript::Reach::connect, 0s, std::nullopt,
                      [](const VLEnvelope&) { return PhoneAction::ignore(); }});
    // The default window of 5 s would end the attempt before the Hello's own limit of ten seconds.
    // With 30 s the Hello runs out inside the attempt, and the 20 s advanced at the end complete
    // the window.
    m.make([](SessionManager::Dependencies& d) { d.attemptWindow = 30s; });
    m.start();
    m.advance(9999ms);
    EXPECT_TRUE(m.logLines("session.attempt_failed").empty());
    m.advance(1ms);
    EXPECT_EQ(m.logLines("session.attempt_failed"),
              (std::vector<std::string>{
                  "I session session.attempt_failed route=lastKnownAddress tailscale=false result=failed"}));
    EXPECT_TRUE(m.dialer->lastPhone()->streamEnded()); // the session was closed
    m.advance(20s);
    EXPECT_EQ(m.state(), ConnectionState::waitingToRetry(250));
}

TEST_F(SessionManagerTest, AWrongKeyNeverReachesTheHello) {
    m.phone.customAddress = "192.168.1.20";
    auto impostor = answers();
    // The phone presents a key other than the pinned one. The dial then fails as a dial: no
    // connection is recorded, so there is no stream on which a Hello could be sent.
    impostor.presents = phoneFingerprint(0x10);
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), impostor);
    m.make();
    m.start();
    EXPECT_TRUE(m.dialer->connections().empty());
    EXPECT_EQ(m.logLines("session.attempt_failed").size(), 1u);
}

TEST_F(SessionManagerTest, OnlyTheFirstOfTwoStreamsThatComeUpRunsTheHello) {
    m.phone.customAddress = "192.168.1.20";
    m.phone.lastAddress = HostPort{"192.168.1.21", 47390};
    // The first answers the Hello a second later; the second comes up meanwhile.
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}),
                     {PhoneScript::Reach::connect, 0s, std::nullopt,
                      [](const VLEnvelope&) { return PhoneAction::reply(helloAck()).after(1s); }});
    // Comes up at 100 ms, while the first stream waits for its answer until 1 s. The first stream
    // to come up keeps the Hello, and the later one is closed without a byte written and logged as
    // failed.
    m.dialer->script(DialTarget::hostPort({"192.168.1.21", 47390}), answers(helloAck(), 100ms));
    m.make();
    m.start();
    m.advance(2s);
    ASSERT_TRUE(isConnected(m.state()));
    EXPECT_EQ(infoOf(m.state()).address, "192.168.1.20:47390");
    const auto connections = m.dialer->connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[1].local->bytesWritten(), 0u); // nothing of the envelope protocol
    EXPECT_TRUE(connections[1].local->isClosed());
    EXPECT_EQ(m.logLines("route=lastKnownAddress tailscale=false result=failed").size(), 1u);
}

namespace {

// A manager connected to the phone at 192.168.1.20, announcing `ack`.
void connect(ManagerHarness& m, VLEnvelope ack = helloAck()) {
    // Sets the custom address and calls make() and start() itself. Anything else a test wants in
    // the phone record or the harness has to be set before, and the target's script can be
    // replaced afterwards.
    m.phone.customAddress = "192.168.1.20";
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), answers(std::move(ack)));
    m.make();
    m.start();
    // A fatal assertion in a helper returns from the helper only. The calling test goes on, so a
    // failure here is usually followed by others that have the same cause.
    ASSERT_TRUE(isConnected(m.state()));
}

VLEnvelope byeFor(VLBye::Reason reason) {
    VLEnvelope envelope;
    envelope.mutable_bye()->set_reason(reason);
    return envelope;
}

void phoneSends(ManagerHarness& m, VLEnvelope envelope) {
    // Sends through the connection made last. The pointer and the envelope are captured by value,
    // and run() lets the manager handle the message before the helper returns.
    auto phone = m.dialer->lastPhone();
    m.h.start([phone, envelope]() { return phone->send(envelope); });
    m.h.run();
}

} // namespace

TEST_F(SessionManagerTest, ADroppedSessionIsWithdrawnAndRetriedAfterAboutAQuarterSecond) {
    connect(m);
    EXPECT_EQ(m.sessions.size(), 2u); // none, then the session
    m.advance(3s);
    m.dialer->lastPhone()->close();
    m.h.run();
    // The session is withdrawn before the wait, so users of the manager do not hold on to one that
    // is closed. The list of published sessions is then none, the session, none.
    EXPECT_EQ(m.sessions.back(), nullptr);
    EXPECT_EQ(m.state(), ConnectionState::waitingToRetry(250));
    EXPECT_EQ(
        m.logLines("session.ended"),
        (std::vector<std::string>{"I session session.ended dropped=true tailscale=false after=3000ms"}));
    // The script stored for an address also answers later dials to it, so the retry connects
    // without any further set-up.
    m.advance(250ms);
    EXPECT_TRUE(isConnected(m.state()));
    EXPECT_EQ(m.dialer->dials().size(), 2u);
}

TEST_F(SessionManagerTest, AByeOtherThanSwitchedIsADroppedSession) {
    connect(m);
    // A shutdown Bye is treated like a lost connection and retried, because the phone may come
    // back by itself. Only the reason SWITCHED, in the next test, makes the manager wait.
    phoneSends(m, byeFor(VLBye::SHUTDOWN));
    EXPECT_EQ(m.state(), ConnectionState::waitingToRetry(250));
}

TEST_F(SessionManagerTest, SwitchedAwayWaitsForAPoke) {
    connect(m);
    phoneSends(m, byeFor(VLBye::SWITCHED));
    EXPECT_EQ(m.state(), ConnectionState::attention(Attention::switchedAway()));
    EXPECT_EQ(m.manager->currentSession(), nullptr);
    // Reconnecting by itself would take the phone back from where it has switched to. Thirty
    // seconds therefore pass without a dial, and the network change then counts as a poke and
    // starts an attempt.
    m.advance(30s);
    EXPECT_EQ(m.dialer->dials().size(), 1u);
    m.network->change();
    m.h.run();
    EXPECT_EQ(m.dialer->dials().size(), 2u);
    EXPECT_TRUE(isConnected(m.state()));
}

TEST_F(SessionManagerTest, AnUnpairByThePhoneForgetsItAndEndsTheLoop) {
    connect(m);
    VLEnvelope unpair;
    unpair.mutable_unpair();
    phoneSends(m, unpair);
    EXPECT_EQ(m.state(), ConnectionState::attention(Attention::revoked()));
    // The phone's unpair removes the record and the pairing key. With both gone there is nothing
    // left to dial, and the poke below has no effect.
    EXPECT_FALSE(m.record());
    EXPECT_FALSE(m.registry->kPair(m.phone.deviceID));
    m.manager->poke();
    m.advance(30s);
    EXPECT_EQ(m.dialer->dials().size(), 1u);
}

// Once the phone is connected nothing on the network needs to reach the probe's sockets: they close,
// and the attempt after the session ends opens them again with its query.
TEST_F(SessionManagerTest, TheProbeSocketsCloseOnceConnectedAndReopenWithTheNextAttempt) {
    connect(m);
    EXPECT_FALSE(m.probe->socketsOpen());
    EXPECT_EQ(m.probe->closes(), 1);
    // Counts the queries before the drop. The sockets are already closed again when the test looks
    // next, so the larger count and the second close are the traces of their having been opened.
    const auto queries = m.probe->sent().size();
    m.dialer->lastPhone()->close();
    m.h.run();
    m.advance(250ms);
    ASSERT_TRUE(isConnected(m.state()));
    EXPECT_GT(m.probe->sent().size(), queries) << "the next attempt probed again";
    EXPECT_FALSE(m.probe->socketsOpen());
    EXPECT_EQ(m.probe->closes(), 2);
}

TEST_F(SessionManagerTest, StopDuringASessionClosesItLocallyAndPublishesIdleWithoutARetry) {
    connect(m);
    // Taken before the stop, because the manager lets go of its session then. The test's own
    // pointer keeps the object alive, so its close reason can still be read.
    const auto session = m.manager->currentSession();
    m.stop();
    EXPECT_EQ(session->rpc()->closeReason(), CloseReason::local);
    EXPECT_EQ(m.manager->currentSession(), nullptr);
    EXPECT_EQ(m.state(), ConnectionState::idle());
    const auto n = m.statuses.size();
    EXPECT_EQ(m.statuses[n - 1].state, ConnectionState::idle());
    // Idle follows connected directly. A waiting status between the two would mean that the loop
    // took the local close for a dropped session.
    EXPECT_TRUE(isConnected(m.statuses[n - 2].state));
    m.advance(30s);
    EXPECT_EQ(m.dialer->dials().size(), 1u);
    EXPECT_EQ(m.statuses.size(), n);
    // Started again, it builds a fresh loop.
    m.start();
    EXPECT_TRUE(isConnected(m.state()));
}

TEST_F(SessionManagerTest, StartTwiceRunsOneLoop) {
    m.phone.customAddress = "192.168.1.20";
    m.make();
    m.start();
    // The second start finds the loop running and changes nothing. Two loops would show up as a
    // second dial and a second query at time zero.
    m.start();
    EXPECT_EQ(m.dialer->dials().size(), 1u);
    EXPECT_EQ(m.probe->sent().size(), 1u);
}

TEST_F(SessionManagerTest, UnpairTellsThePhoneForgetsItAndEndsRevokedWithoutRetrying) {
    connect(m);
    // The phone and the number of statuses are taken before the unpair, so the checks afterwards
    // see the last message sent and exactly the statuses that the unpair added.
    const auto phone = m.dialer->lastPhone();
    const auto before = m.statuses.size();
    m.h.start([&]() { return m.manager->unpair(); });
    m.h.run();
    const auto received = phone->received();
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(received.back().has_unpair());
    EXPECT_FALSE(m.record());
    EXPECT_FALSE(m.registry->kPair(m.phone.deviceID));
    // Nothing between the connected state and the end: no retry, no new attempt.
    const std::vector<ConnectionStatus> tail(m.statuses.begin() + static_cast<std::ptrdiff_t>(before),
                                             m.statuses.end());
    EXPECT_EQ(tail,
              (std::vector<ConnectionStatus>{statusOf(ConnectionState::idle()),
                                             statusOf(ConnectionState::attention(Attention::revoked()))}));
    m.advance(30s);
    EXPECT_EQ(m.dialer->dials().size(), 1u);
}

TEST_F(SessionManagerTest, UnpairWithoutASessionStillForgetsThePhone) {
    m.make();
    m.start();
    // With no session there is no phone to tell. The record must still go, and the state must end
    // as it does after an unpair with a session.
    m.h.start([&]() { return m.manager->unpair(); });
    m.h.run();
    EXPECT_FALSE(m.record());
    EXPECT_EQ(m.state(), ConnectionState::attention(Attention::revoked()));
}

TEST_F(SessionManagerTest, SetAddressTrimsStoresAndClears) {
    m.make();
    // The cases run in order on one record, so the blank string also shows that it clears the
    // "phone.local" stored just before. The bytes C2 A0 are a no-break space, which a trim for
    // ASCII white space would leave in place. The manager is never started: storing an address
    // does not need the loop.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {" \t192.168.1.30 ", "192.168.1.30"},
        {"192.168.1.31\n", "192.168.1.31"}, // a stray line break would make it never dialled
        {"\xC2\xA0[fe80::1]:5000\r\n", "[fe80::1]:5000"},
        {"\xE2\x80\xA8phone.local\xE2\x80\xA9\xE3\x80\x80", "phone.local"}, // U+2028, U+2029, U+3000
        {"  ", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [given, stored] : cases) {
        m.h.start([&]() { return m.manager->setAddress(given); });
        m.h.run();
        EXPECT_EQ(m.record()->customAddress, stored) << given.value_or("(none)");
    }
}

TEST_F(SessionManagerTest, AnAckWithoutAUsableControlPortKeepsTheStoredAddresses) {
    m.phone.addresses = std::vector<std::string>{"10.0.0.1"};
    m.phone.controlPort = 7000;
    connect(m, helloAck("Pixel", {"10.0.0.2"}, 0));
    EXPECT_EQ(m.record()->addresses, (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_EQ(m.record()->controlPort, 7000);

    ManagerHarness other;
    other.phone.addresses = std::vector<std::string>{"10.0.0.1"};
    other.phone.controlPort = 7000;
    // 70,000 is above 65,535, the highest port. Cut down to 16 bits it would become 4,464 and look
    // usable, so the range has to be checked before the conversion.
    connect(other, helloAck("", {"10.0.0.2", "10.0.0.1"}, 70'000));
    EXPECT_EQ(other.record()->addresses, (std::vector<std::string>{"10.0.0.1"})) << "70,000 names no port";
    EXPECT_EQ(other.record()->controlPort, 7000);
    EXPECT_EQ(infoOf(other.state()).name, "Pixel"); // no display name: the paired name
}

TEST_F(SessionManagerTest, ASessionReachedByServiceNameLeavesTheLastAddressAlone) {
    m.phone.lastAddress = HostPort{"10.9.9.9", 47390};
    m.dialer->script(DialTarget::service("Pixel"), answers());
    m.make();
    m.start();
    m.discovery->publish({presentService("Pixel", m.h.clock.wallMillis())});
    m.h.run();
    ASSERT_TRUE(isConnected(m.state()));
    EXPECT_EQ(infoOf(m.state()).route, Route::bonjour);
    EXPECT_EQ(infoOf(m.state()).address, "bonjour:Pixel");
    // A service name gives no host and port to store, so the address from an earlier session
    // stays, even though it was refused in this attempt.
    EXPECT_EQ(m.record()->lastAddress, (HostPort{"10.9.9.9", 47390}));
}

TEST_F(SessionManagerTest, StopWhileAnAttemptIsDecidingClosesTheSessionNobodyWillRun) {
    m.phone.customAddress = "192.168.1.20";
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), answers(helloAck(), 100ms));
    // The first query takes a second to go out, whatever happens: the attempt waits for it after it
    // has decided.
    m.probe->sendTakes = 1s;
    m.make();
    m.start();
    m.advance(100ms); // the Hello is answered; the attempt waits for its broadcast branch
    ASSERT_EQ(m.dialer->connections().size(), 1u);
    // Called after the Hello was answered but before the attempt has handed its session over. The
    // stop has to wait for the slow send, and the session must be closed without ever being
    // published as connected.
    auto stopped = m.h.start([&]() { return m.manager->stop(); });
    m.h.run();
    EXPECT_FALSE(stopped->done); // stop waits for the loop
    m.advance(1s);
    EXPECT_TRUE(stopped->done);
    EXPECT_TRUE(m.dialer->connections()[0].phone->streamEnded());
    for (const auto& s : m.statuses)
        EXPECT_FALSE(isConnected(s.state));
    EXPECT_EQ(m.state(), ConnectionState::idle());
    EXPECT_EQ(m.manager->currentSession(), nullptr);
}

TEST_F(SessionManagerTest, AStartWhileStopOrUnpairWindsDownWaitsForItAndThenRunsOneFreshLoop) {
    // Stopping waits for the loop's clean-up; a start in that time must neither slip a loop and a
    // timer in that the stop then waits for (for ever), nor be lost.
    struct Case {
        const char* name;
        std::function<Awaitable<void>(SessionManager&)> windDown;
    };
    const Case cases[] = {
        {"stop", [](SessionManager& manager) { return manager.stop(); }},
        {"unpair", [](SessionManager& manager) { return manager.unpair(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness fresh;
        // Each kind of winding down gets the same set-up, with a session already decided and a
        // query still going out. This is what keeps stop() and unpair() from finishing at once.
        fresh.phone.customAddress = "192.168.1.20";
        fresh.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), answers(helloAck(), 100ms));
        // The first query takes a second to go out, whatever happens: the attempt waits for it after
        // it has decided, and so does the stop.
        fresh.probe->sendTakes = 1s;
        fresh.make();
        fresh.start();
        fresh.advance(100ms);
        auto manager = fresh.manager;
        // run() after this line brings the winding down to the point where it waits, and only then
        // is the start issued. The other way round, the start would find the old loop still
        // running.
        auto wound = fresh.h.start([&c, manager]() { return c.windDown(*manager); });
        fresh.h.run();
        auto started = fresh.h.start([manager]() { return manager->start(); });
        fresh.h.run();
        EXPECT_FALSE(wound->done);
        EXPECT_FALSE(started->done) << "the start waits for the stop";
        fresh.advance(1s);
        ASSERT_TRUE(wound->done) << "the stop ends";
        EXPECT_TRUE(wound->succeeded());
        EXPECT_TRUE(started->done);
        // Two seconds cover the new loop's dial of 100 ms and its first query, which again takes a
        // second. The two connections are the one that was given up and the fresh one.
        fresh.advance(2s); // the fresh loop connects again
        EXPECT_EQ(fresh.dialer->connections().size(), 2u);
        EXPECT_TRUE(isConnected(fresh.state()));
        auto stoppedAgain = fresh.h.start([manager]() { return manager->stop(); });
        fresh.advance(1s);
        EXPECT_TRUE(stoppedAgain->done);
        EXPECT_EQ(fresh.state(), ConnectionState::idle());
    }
}

TEST_F(SessionManagerTest, ADialTheAttemptGaveUpOnIsClosedWhenItComesUp) {
    m.phone.customAddress = "192.168.1.20";
    // The dial takes 7 s, longer than the window of 5 s. It comes up 1.75 s into the second
    // attempt, which began at 5.25 s, and has to be closed without a byte sent, since the attempt
    // that wanted it is over.
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), answers(helloAck(), 7s));
    m.make([](SessionManager::Dependencies& d) { d.probe = nullptr; });
    m.start();
    m.advance(5s); // the window ends while the dial is still on its way
    EXPECT_EQ(m.state(), ConnectionState::waitingToRetry(250));
    m.advance(2s); // it comes up while the next attempt dials again
    ASSERT_GE(m.dialer->connections().size(), 1u);
    EXPECT_TRUE(m.dialer->connections()[0].local->isClosed());
    EXPECT_EQ(m.dialer->connections()[0].local->bytesWritten(), 0u);
}

TEST_F(SessionManagerTest, StopEndsTheDialsAnAttemptGaveUpOn) {
    m.phone.customAddress = "192.168.1.20";
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), answers(helloAck(), 7s));
    m.make([](SessionManager::Dependencies& d) { d.probe = nullptr; });
    m.start();
    m.advance(5s);
    // At 5 s the dial still has two seconds to go. Stop must end it as well; otherwise a
    // connection would appear at 7 s with no loop left to own it, and the check after ten more
    // seconds would see it.
    m.stop(); // no time passes: the dial left over is cancelled and awaited
    EXPECT_EQ(m.state(), ConnectionState::idle());
    m.advance(10s);
    EXPECT_TRUE(m.dialer->connections().empty()) << "nothing comes up after stop";
}

TEST_F(SessionManagerTest, TheMulticastHintTurnsOnWhenDiscoveryStaysSilent) {
    m.make([](SessionManager::Dependencies& d) { d.probe = nullptr; });
    m.start();
    // The default limit is 10 s, counted across attempts: the window of 5 s has ended by then, and
    // the silence keeps adding up.
    m.advance(9999ms);
    EXPECT_FALSE(m.manager->currentStatus().multicastLikelyBlocked);
    m.advance(1ms);
    EXPECT_TRUE(m.manager->currentStatus().multicastLikelyBlocked);
    // An empty list is no evidence that multicast gets through, so the hint stays. Any service at
    // all is, even one without records that is not the phone.
    m.discovery->publish({});
    m.h.run();
    EXPECT_TRUE(m.manager->currentStatus().multicastLikelyBlocked);
    m.discovery->publish({{"Someone", {}}});
    m.h.run();
    EXPECT_FALSE(m.manager->currentStatus().multicastLikelyBlocked);
    m.advance(10s);
    EXPECT_FALSE(m.manager->currentStatus().multicastLikelyBlocked); // evidence was seen once
}

TEST_F(SessionManagerTest, OnlyALastAddressThatFailsByItselfLetsTheMulticastHintTurnOn) {
    // The hint waits while the last known address is believed good. A dial or Hello there that the
    // attempt stops waiting for (its window ends, a poke starts a fresh one) has not failed.
    struct Case {
        const char* name;
        PhoneScript script;
        std::function<void(ManagerHarness&)> act;
        bool hint;
    };
    // Times count from the start, with the 2500 ms before act included. The refused dial fails at
    // 3 s and the hint is looked at at 7 s. The hanging dial is looked at at 8.5 s, in the second
    // attempt, and at 14.5 s, in the third. The poke comes at 5.5 s, a quarter of a second into
    // the second attempt, long before that Hello's limit of ten seconds.
    const Case cases[] = {
        {"the dial fails by its own time limit", refuses(3s), [](ManagerHarness& h) { h.advance(4500ms); },
         true},
        {"the dial is still under way when the window ends", hangs(),
         [](ManagerHarness& h) {
             h.advance(6s);
             EXPECT_FALSE(h.manager->currentStatus().multicastLikelyBlocked);
             h.advance(6s);
         },
         false},
        {"the Hello is still unanswered when a poke ends the attempt",
         {PhoneScript::Reach::connect, 0s, std::nullopt,
          [](const VLEnvelope&) { return PhoneAction::ignore(); }},
         [](ManagerHarness& h) {
             h.advance(3s);
             h.manager->poke();
             h.advance(2s);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness fresh;
        fresh.phone.lastAddress = HostPort{"192.168.1.21", 47390};
        fresh.dialer->script(DialTarget::hostPort({"192.168.1.21", 47390}), c.script);
        fresh.make([](SessionManager::Dependencies& d) {
            d.probe = nullptr;
            // A limit of 2 s falls inside the first attempt, so the hint would already be due
            // while the last address is still being tried. It is the belief in that address that
            // holds it back.
            d.multicastTimeout = 2s;
            d.attemptWindow = 5s;
        });
        fresh.start();
        fresh.advance(2500ms); // the last address is still being tried: it is believed good
        EXPECT_FALSE(fresh.manager->currentStatus().multicastLikelyBlocked);
        c.act(fresh);
        EXPECT_EQ(fresh.manager->currentStatus().multicastLikelyBlocked, c.hint);
    }
}

TEST_F(SessionManagerTest, TheMulticastHintStaysOffOnceConnected) {
    ManagerHarness other;
    other.phone.customAddress = "192.168.1.20";
    other.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), refuses());
    other.make([](SessionManager::Dependencies& d) { d.probe = nullptr; });
    other.start();
    other.advance(11s);
    EXPECT_TRUE(other.manager->currentStatus().multicastLikelyBlocked);
    EXPECT_EQ(other.manager->currentStatus().diagnostic().find("multicast likely blocked") !=
                  std::string::npos,
              true);
    // A new script for the same address replaces the refusal, so the poke's attempt connects at
    // once.
    other.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), answers());
    other.manager->poke();
    other.h.run();
    ASSERT_TRUE(isConnected(other.state()));
    EXPECT_FALSE(other.manager->currentStatus().multicastLikelyBlocked);
    other.advance(5s);
    // The current status has to equal the last one published. A hint switched on silently during
    // the session would make the two differ.
    EXPECT_EQ(other.manager->currentStatus(), other.statuses.back());
    EXPECT_FALSE(other.manager->currentStatus().multicastLikelyBlocked);
}

TEST_F(SessionManagerTest, ATailscaleSessionIsMarkedInTheLog) {
    m.phone.customAddress = "100.100.1.2";
    m.dialer->script(DialTarget::hostPort({"100.100.1.2", 47390}), answers());
    m.make();
    m.start();
    EXPECT_EQ(m.logLines("session.connected"),
              (std::vector<std::string>{"I session session.connected route=manual tailscale=true"}));
}

TEST_F(SessionManagerTest, TheHelloCarriesTheGivenCapabilitiesRoleAndDeviceAndANewNoncePerAttempt) {
    m.phone.customAddress = "192.168.1.20";
    m.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), answers());
    m.make([](SessionManager::Dependencies& d) {
        d.capabilities = {"clip.order", "x"};
        d.role = VLHello::SECONDARY_FILES;
        d.localInfo.set_display_name("Desk");
        d.localInfo.set_kind(VLDeviceInfo::TABLET);
    });
    m.start();
    // Copied out of the recorded messages, so it can still be compared after the phone has been
    // replaced by the next connection.
    const auto first = m.dialer->lastPhone()->received().at(0).hello();
    // The given capabilities keep their order, and "peers.multi", which the list lacks, is added
    // at its end.
    EXPECT_EQ(std::vector<std::string>(first.capabilities().begin(), first.capabilities().end()),
              (std::vector<std::string>{"clip.order", "x", "peers.multi"}));
    EXPECT_EQ(first.role(), VLHello::SECONDARY_FILES);
    EXPECT_EQ(first.device().display_name(), "Desk");
    EXPECT_EQ(first.device().kind(), VLDeviceInfo::TABLET); // given kinds are sent unchanged
    // The test sets a name and a kind but no platform. The manager fills the platform in and
    // leaves the two given values alone.
    EXPECT_EQ(first.device().platform(), VLDeviceInfo::LINUX);

    m.dialer->lastPhone()->close();
    m.h.run();
    m.advance(250ms);
    ASSERT_EQ(m.dialer->connections().size(), 2u);
    const auto second = m.dialer->lastPhone()->received().at(0).hello();
    EXPECT_NE(second.session_nonce(), first.session_nonce());
}

namespace {

// A phone that takes the Hello and never answers it.
PhoneScript staysSilent() {
    return {PhoneScript::Reach::connect, 0s, std::nullopt,
            [](const VLEnvelope&) { return PhoneAction::ignore(); }};
}

// Turns a point on the harness's clock into the distance still to go, for advance(). The point
// must not lie in the past, or the result would be negative.
Nanoseconds untilTime(const ManagerHarness& m, Nanoseconds at) {
    return at - Nanoseconds(m.now());
}

} // namespace

TEST_F(SessionManagerTest, AClosedHelloIsARevocationOnlyWhileTheAttemptStillWaitsForIt) {
    // A phone that drops the connection instead of answering no longer knows this computer. When the
    // attempt ends for another reason at that very moment, nobody waits for the answer any more: the
    // close is no verdict on the pairing, and taking it for one would end the loop for good.
    enum class Then { revoked, retries, idle };
    struct Case {
        const char* name;
        PhoneScript script;
        std::function<void(ManagerHarness&)> act;
        Then then;
    };
    // The Hello goes out at time zero here, so a delay of 5 s makes the close fall on the very
    // moment the window ends, and one of 1 s falls well inside it.
    const auto closeAfter = [](Nanoseconds delay) {
        return PhoneScript{PhoneScript::Reach::connect, 0s, std::nullopt,
                           [delay](const VLEnvelope&) { return PhoneAction::closeStream().after(delay); }};
    };
    const Case cases[] = {
        {"closed while the attempt waits", closeAfter(1s), [](ManagerHarness& rig) { rig.advance(1s); },
         Then::revoked},
        {"closed as the window ends", closeAfter(5s), [](ManagerHarness& rig) { rig.advance(5s); },
         Then::retries},
        {"closed as a poke arrives", staysSilent(),
         [](ManagerHarness& rig) {
             rig.advance(1s);
             // The poke and the close are both made before run(), so they are pending together
             // when the manager gets to work. Running in between would let the poke end the
             // attempt first, and the overlap would not be tested.
             rig.manager->poke();
             rig.dialer->lastPhone()->close();
             rig.h.run();
         },
         Then::retries},
        {"closed as the manager stops", staysSilent(),
         [](ManagerHarness& rig) {
             rig.advance(1s);
             rig.h.start([&rig]() { return rig.manager->stop(); });
             rig.dialer->lastPhone()->close();
             rig.h.run();
         },
         Then::idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness fresh;
        fresh.phone.customAddress = "192.168.1.20";
        fresh.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), c.script);
        fresh.make();
        fresh.start();
        c.act(fresh);
        EXPECT_EQ(fresh.record()->revoked, c.then == Then::revoked);
        EXPECT_EQ(fresh.logLines("result=revoked").size(), c.then == Then::revoked ? 1u : 0u);
        switch (c.then) {
        case Then::revoked:
            EXPECT_EQ(fresh.state(), ConnectionState::attention(Attention::revoked()));
            break;
        case Then::retries:
            // Depending on the case, the manager is waiting or already in a new attempt. What
            // counts is that it asks for no attention, and that it dials again below.
            EXPECT_FALSE(fresh.state().is<ConnectionState::NeedsAttention>());
            break;
        case Then::idle:
            EXPECT_EQ(fresh.state(), ConnectionState::idle());
            break;
        }
        const auto dials = fresh.dialer->dials().size();
        fresh.advance(30s);
        // Thirty seconds are more than any first wait, so a living loop must have dialled again.
        // After a revocation or a stop the number has to stay the same.
        EXPECT_EQ(fresh.dialer->dials().size() > dials, c.then == Then::retries);
    }
}

TEST_F(SessionManagerTest, ASilentHelloAtTheLastAddressLetsTheMulticastHintTurnOn) {
    // The hint waits while the last known address is believed good. A Hello there that runs out
    // unanswered ends that belief; a silent Hello at another address does not.
    struct Case {
        const char* name;
        std::function<void(ManagerHarness&)> setUp;
        Nanoseconds lookAt;
        bool hint;
    };
    // In the first case the Hello starts at once and runs out at 10 s, so 11 s is just after it.
    // In the second the announced address has a head start of 1.5 s to wait for, so its Hello runs
    // out at 11.5 s, and by 25 s the dial to the last address is still open. Both moments lie
    // inside the window of 30 s.
    const Case cases[] = {
        {"silent at the last address",
         [](ManagerHarness& rig) {
             rig.phone.lastAddress = HostPort{"192.168.1.21", 47390};
             rig.dialer->script(DialTarget::hostPort({"192.168.1.21", 47390}), staysSilent());
         },
         11s, true},
        {"silent at an announced address, the last one still dialling",
         [](ManagerHarness& rig) {
             rig.phone.lastAddress = HostPort{"192.168.1.21", 47390};
             rig.phone.addresses = std::vector<std::string>{"10.0.0.5"};
             rig.phone.controlPort = 7000;
             rig.dialer->script(DialTarget::hostPort({"192.168.1.21", 47390}), hangs());
             rig.dialer->script(DialTarget::hostPort({"10.0.0.5", 7000}), staysSilent());
         },
         25s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness fresh;
        c.setUp(fresh);
        fresh.make([](SessionManager::Dependencies& d) {
            d.probe = nullptr;
            d.attemptWindow = 30s; // the Hello runs out within the attempt
            d.multicastTimeout = 2s;
        });
        fresh.start();
        fresh.advance(9999ms);
        EXPECT_FALSE(fresh.manager->currentStatus().multicastLikelyBlocked);
        fresh.advance(untilTime(fresh, c.lookAt));
        EXPECT_EQ(fresh.logLines("result=failed").size(), 1u); // the Hello has run out
        EXPECT_TRUE(fresh.state().is<ConnectionState::Connecting>());
        // The bytes C2 B7 are the middle dot, U+00B7, in UTF-8. Comparing the whole text checks
        // the state and the hint together.
        EXPECT_EQ(fresh.manager->currentStatus().diagnostic(),
                  c.hint ? "connecting \xC2\xB7 multicast likely blocked" : "connecting");
    }
}

TEST_F(SessionManagerTest, StoredAddressesAreDialledOnlyWithAControlPort) {
    // An absent port and port 0 mean the same here: the addresses cannot be dialled. With a port,
    // each address is dialled with it, in the stored order, and the zone of the link-local address
    // is kept.
    const std::pair<std::optional<std::uint16_t>, std::vector<std::string>> cases[] = {
        {std::nullopt, {}},
        {0, {}},
        {7000, {"10.0.0.5:7000", "fe80::1%wlan0:7000"}},
    };
    for (const auto& [port, dialled] : cases) {
        SCOPED_TRACE(port ? std::to_string(*port) : "none");
        ManagerHarness fresh;
        fresh.phone.addresses = std::vector<std::string>{"10.0.0.5", "fe80::1%wlan0"};
        fresh.phone.controlPort = port;
        fresh.make([](SessionManager::Dependencies& d) { d.probe = nullptr; });
        fresh.start();
        fresh.advance(5s);
        EXPECT_EQ(fresh.dialer->dialled(), dialled);
    }
}

TEST_F(SessionManagerTest, AFifthVerifiedSenderPushesTheOldestProbeHitOut) {
    m.make();
    m.start();
    const std::vector<std::string> senders{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
    // The five replies belong to the same query and differ in their sender. Running after each one
    // gives them a definite order, which decides who is the oldest.
    for (const auto& host : senders) {
        m.probe->reply(replyTo(*m.probe, host, 7000));
        m.h.run();
    }
    EXPECT_EQ(m.logLines("verified=true").size(), 5u);
    EXPECT_EQ(m.dialer->dialled(),
              (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7000", "10.0.0.3:7000", "10.0.0.4:7000",
                                        "10.0.0.5:7000"}));
    // The next attempt offers the four remembered senders, newest first; the first is forgotten.
    m.advance(5s + 250ms);
    const auto dialled = m.dialer->dialled();
    EXPECT_EQ(std::vector<std::string>(dialled.begin() + 5, dialled.end()),
              (std::vector<std::string>{"10.0.0.5:7000", "10.0.0.4:7000", "10.0.0.3:7000", "10.0.0.2:7000"}));
}

TEST_F(SessionManagerTest, APokeOutsideAWaitEndsTheNextWaitAtOnceAndOnlyThatOne) {
    // Nothing answers a poke during a session or while an attempt winds down; the wait that follows
    // does, at once, and the wait after that sleeps its full time again.
    struct Case {
        const char* name;
        std::function<void(ManagerHarness&)> pokeOutsideAWait;
        std::vector<std::uint64_t> dialsAtMs; // up to `until`
        Nanoseconds until;
    };
    // In the first case the session drops at 2 s and the poke from 1 s ends the wait at once, so
    // the dial comes at 2000 instead of 2250. That attempt lasts until 7000, and the full wait
    // leads to 7250. In the second the attempt ends at 6000, when its send is done, the next one
    // at 12000, and the full wait leads to 12250.
    const Case cases[] = {
        {"during a session",
         [](ManagerHarness& rig) {
             connect(rig);
             rig.dialer->script(DialTarget::hostPort({"192.168.1.20", 47390}), refuses());
             rig.advance(1s);
             rig.manager->poke();
             rig.advance(1s);
             rig.dialer->lastPhone()->close(); // the session drops at 2 s
             rig.h.run();
         },
         {0, 2'000, 7'250},
         8s},
        {"while an attempt winds down",
         [](ManagerHarness& rig) {
             rig.phone.customAddress = "192.168.1.20";
             rig.probe->sendTakes = 6s; // each attempt ends a second after its window, at its first send
             rig.make();
             rig.start();
             rig.advance(5500ms);
             rig.manager->poke();
         },
         {0, 6'000, 12'250},
         13s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness fresh;
        c.pokeOutsideAWait(fresh);
        fresh.advance(untilTime(fresh, c.until));
        std::vector<std::uint64_t> at;
        for (const auto& d : fresh.dialer->dials())
            at.push_back(d.atNanos / 1'000'000);
        EXPECT_EQ(at, c.dialsAtMs);
        // A wait that a poke ends at once is still published, so there are two entries. The second
        // is 250 and not 500, because the poke also starts the back-off again.
        EXPECT_EQ(fresh.retryDelays(), (std::vector<std::int64_t>{250, 250}));
    }
}

TEST_F(SessionManagerTest, EveryCloseOfTheSessionIsLoggedOnceWithItsReasonAndNoPhoneText) {
    struct Case {
        const char* name;
        std::function<void(ManagerHarness&, SimulatedPhone&)> end;
        const char* logged;
    };
    // Makes a step that lets the phone send raw bytes. The phone is captured by reference, so the
    // caller has to keep it alive until the step has run, as the loop below does with its own
    // pointer.
    const auto sends = [](Bytes bytes) {
        return [bytes](ManagerHarness& rig, SimulatedPhone& phone) {
            rig.h.start([&phone, bytes]() { return phone.sendBytes(bytes); });
            rig.h.run();
        };
    };
    // Text that the phone sends inside a broken frame. The header announces eight bytes, which are
    // 0xFF and these seven letters, so the frame is complete and reaches the decoder. A log line
    // that quoted the payload would contain the word.
    const Bytes phoneText{'h', 'u', 'n', 't', 'e', 'r', '2'};
    const std::vector<Case> cases{
        {"a frame announcing more than a frame may hold", sends(headerAnnouncing(1'048'577)),
         "W session rpc.closed reason=protocolError"},
        {"a frame whose payload is no envelope", sends(joined({headerAnnouncing(8), {0xFF}, phoneText})),
         "W session rpc.closed reason=protocolError"},
        {"a frame cut short, then silence",
         [](ManagerHarness& rig, SimulatedPhone& phone) {
             // The phone must stop answering pings, because its answers would keep the session
             // alive. The frame announces 200 bytes and delivers two, so the reader is left
             // waiting, and only the liveness limit can end the session within the 80 s.
             phone.answerPings(false);
             rig.h.start([&phone]() {
                 return phone.sendBytes(joined({headerAnnouncing(200), {0x0A, 0x01}}));
             });
             rig.h.run();
             rig.advance(80s);
         },
         "W session rpc.closed reason=livenessTimeout"},
        {"the phone ends the stream", [](ManagerHarness&, SimulatedPhone& phone) { phone.close(); },
         "I session rpc.closed reason=peerClosed"},
        {"this computer stops", [](ManagerHarness& rig, SimulatedPhone&) { rig.stop(); },
         "I session rpc.closed reason=local"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness fresh;
        connect(fresh);
        auto phone = fresh.dialer->lastPhone();
        ASSERT_NE(phone, nullptr);
        c.end(fresh, *phone);
        fresh.h.run();
        // Comparing with a list of one line also catches a close that is logged twice, for example
        // once by each side of the shutdown. Errors and timeouts are warnings, while ordinary ends
        // are written as information.
        EXPECT_EQ(fresh.logLines("rpc.closed"), std::vector<std::string>{c.logged});
        for (const auto& line : fresh.logs->lines())
            EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
}

TEST_F(SessionManagerTest, ThePairingKeyIsReadOncePerStartHoweverOftenThePhoneReconnects) {
    // Each read of the keyring costs a bus round trip and leaves memory behind in the Secret Service
    // client: a phone that keeps dropping its connections must not make the computer read it again.
    auto counting = std::make_shared<ScriptedSecureStore>();
    // Has to be in place before connect(), which builds the manager. From then on, reads of the
    // key go through the counting store.
    m.registry = std::make_shared<DeviceRegistry>(std::nullopt, counting);
    const auto reads = [&] {
        const auto key = DeviceRegistry::kPairKey(m.phone.deviceID);
        // Counts two kinds of call for this phone's key, "data" and "existing", so a second
        // look-up of either kind would raise the number. Other calls to the store do not matter
        // here.
        return std::ranges::count_if(counting->calls(), [&](const std::string& call) {
            return call == "data " + key || call == "existing " + key;
        });
    };
    connect(m);
    for (int drop = 0; drop < 20; ++drop) {
        m.dialer->lastPhone()->close();
        m.h.run();
        m.advance(250ms);
        ASSERT_TRUE(isConnected(m.state())) << drop;
    }
    // One dial for the first connection and one for each of the 20 drops. The single read shows
    // that the key was kept in between.
    EXPECT_EQ(m.dialer->dials().size(), 21u);
    EXPECT_EQ(reads(), 1);
    // The key may have changed while the manager was stopped: the next start reads it again.
    m.stop();
    m.start();
    EXPECT_TRUE(isConnected(m.state()));
    EXPECT_EQ(reads(), 2);
}

TEST_F(SessionManagerTest, WithoutAKeyEveryAttemptLooksAgainUntilOneIsStored) {
    // A keyring still locked at start-up answers nothing: the key is looked up again at the next
    // attempt, and used from then on.
    m.withKey = false;
    m.make();
    m.start();
    // Covers the first attempt, which finds no key and sends no query. The key is stored during
    // the wait of 250 ms, so the second attempt, at 5.25 s, is the first that can use it.
    m.advance(5s);
    EXPECT_TRUE(m.probe->sent().empty());
    m.store->set(pairingKey(), DeviceRegistry::kPairKey(m.phone.deviceID));
    m.advance(1s);
    EXPECT_FALSE(m.probe->sent().empty());
}

namespace velmora {

// Gives the tests a way to the manager's internals, so the list of targets can be checked
// directly, without working it out from the order and timing of dials.
class SessionManagerTestAccess {
public:
    static std::vector<DialTarget> wifiTargets(SessionManager& manager,
                                               const std::optional<DialTarget>& first) {
        return manager.wifiTargets(first);
    }
    // Overwrites the five things that the list of targets is built from besides the stored
    // addresses. It neither publishes nor pokes, so it suits a manager that has not been started.
    // An empty optional means that the thing is not known; the last address, the announced
    // addresses and the control port keep their values.
    static void setWhatIsKnown(SessionManager& manager, std::optional<std::string> custom,
                               std::optional<HostPort> manual, std::vector<DiscoveredService> services,
                               std::vector<HostPort> hits, std::optional<Bytes> kPair) {
        manager.phone_.customAddress = std::move(custom);
        manager.manual_ = std::move(manual);
        manager.services_ = std::move(services);
        manager.probeHits_ = std::move(hits);
        manager.kPair_ = std::move(kPair);
    }
};

} // namespace velmora

TEST_F(SessionManagerTest, WifiTargetsListEveryPlaceThePhoneMayBeOnceMostDirectFirst) {
    m.phone.lastAddress = HostPort{"10.0.0.3", 7000};
    m.phone.addresses = std::vector<std::string>{"10.0.0.3", "10.0.0.4"};
    m.phone.controlPort = 7000;
    m.make();
    const auto now = m.h.clock.wallMillis();
    const std::vector<DiscoveredService> services{presentService("Other", now, "2"),
                                                  presentService("Pixel", now)};
    const std::vector<HostPort> hits{{"10.0.0.8", 7000}, {"10.0.0.4", 7000}};
    const auto pixel = DialTarget::service("Pixel");
    const auto last = DialTarget::hostPort({"10.0.0.3", 7000});
    struct Case {
        const char* what;
        std::optional<std::string> custom;
        std::optional<HostPort> manual;
        bool withKey;
        std::optional<DialTarget> first;
        std::vector<std::string> expected;
    };
    // Without a first target the order is custom, manual, last, service, probe hits and then
    // announced addresses. A first target moves to the front and is not repeated at its usual
    // place. The custom address is trimmed and gets port 47390 if it names none, and 99999 is no
    // valid port, so that address is left out while the others stay.
    const std::vector<Case> cases{
        {"everything, no first",
         " 10.0.0.1 ",
         HostPort{"10.0.0.2", 7000},
         true,
         std::nullopt,
         {"10.0.0.1:47390", "10.0.0.2:7000", "10.0.0.3:7000", "bonjour:Pixel", "10.0.0.8:7000",
          "10.0.0.4:7000"}},
        {"the last address first: once, in first place",
         "10.0.0.1",
         HostPort{"10.0.0.2", 7000},
         true,
         last,
         {"10.0.0.3:7000", "10.0.0.1:47390", "10.0.0.2:7000", "bonjour:Pixel", "10.0.0.8:7000",
          "10.0.0.4:7000"}},
        {"a service first",
         std::nullopt,
         std::nullopt,
         true,
         pixel,
         {"bonjour:Pixel", "10.0.0.3:7000", "10.0.0.8:7000", "10.0.0.4:7000"}},
        {"a manual address equal to the custom one",
         "10.0.0.2:7000",
         HostPort{"10.0.0.2", 7000},
         true,
         std::nullopt,
         {"10.0.0.2:7000", "10.0.0.3:7000", "bonjour:Pixel", "10.0.0.8:7000", "10.0.0.4:7000"}},
        {"an address that does not parse is left out",
         "10.0.0.9:99999",
         std::nullopt,
         true,
         std::nullopt,
         {"10.0.0.3:7000", "bonjour:Pixel", "10.0.0.8:7000", "10.0.0.4:7000"}},
        {"without a pairing key no service answers for the phone",
         std::nullopt,
         std::nullopt,
         false,
         std::nullopt,
         {"10.0.0.3:7000", "10.0.0.8:7000", "10.0.0.4:7000"}},
    };
    for (const auto& c : cases) {
        // One manager serves for all the cases, because each call replaces all five values and
        // nothing is left over from the case before.
        SessionManagerTestAccess::setWhatIsKnown(*m.manager, c.custom, c.manual, services, hits,
                                                 c.withKey ? std::optional<Bytes>(pairingKey())
                                                           : std::nullopt);
        std::vector<std::string> got;
        for (const auto& target : SessionManagerTestAccess::wifiTargets(*m.manager, c.first))
            got.push_back(target.description());
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST_F(SessionManagerTest, WithLinkResumptionAUsbPathThatBecomesUsableDuringAnAttemptIsTriedAtOnce) {
    auto usb = std::make_shared<FakeUsbPath>();
    m.make([&](SessionManager::Dependencies& d) {
        d.linkResume = true;
        d.usb = usb;
    });
    m.start();
    m.advance(1s);
    // The attempt has been running for a second with the path not usable. It must not be marked as
    // tried for this attempt, or the change below would go unnoticed until the next one.
    EXPECT_EQ(usb->connects(), 0) << "not usable: not tried";
    usb->setUsable(true);
    m.h.run();
    EXPECT_EQ(usb->connects(), 1) << "tried within the attempt, not at the next one";
    // Together with the second already passed this makes 5.25 s: the window of 5 s and the first
    // wait of 250 ms, so the second connect belongs to the next attempt.
    m.advance(4s + 250ms);
    EXPECT_EQ(usb->connects(), 2) << "and first, alone, at the next attempt";
}
