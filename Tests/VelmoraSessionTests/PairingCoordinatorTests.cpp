/*
 * Runs PairingCoordinator through its QR and code flows on a manual clock, with discovery, probe
 * and dialer faked and scripted phones at the far end of in-memory streams. A watcher task copies
 * the coordinator's phase stream into `phases`; the tests read the shown code back from there,
 * derive a matching sid, tag or proof from it, and feed that in through the fakes. What follows is
 * checked in the phases, the recorded dials and datagrams, and the device registry. A started task
 * makes progress when the harness runs, so a start or publish is followed by h.run() or
 * h.advance() before anything is asserted.
 */
#include "VelmoraSession/PairingCoordinator.h"

#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/DiscoveryCrypto.h"
#include "VelmoraCrypto/PairingCrypto.h"
#include "VelmoraProtocol/DiscoveryDatagram.h"
#include "VelmoraSession/InMemorySecureStore.h"
#include "VelmoraTransport/TransportError.h"

#include "PairingFakes.h"
#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"
#include "Support/PairingPhoneScript.h"
#include "Support/SimulatedPhone.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>

using namespace velmora;
using namespace std::chrono_literals;
using Phase = PairingCoordinator::Phase;

namespace {

// Counts up from `first`, so 101 gives the bytes 101, 102, 103 and so on. Different starts give
// different keys that are the same in every run.
Fingerprint fingerprintFrom(std::uint8_t first) {
    std::array<std::uint8_t, Fingerprint::size> bytes{};
    std::iota(bytes.begin(), bytes.end(), first);
    return Fingerprint(bytes);
}

const Fingerprint phoneKey = fingerprintFrom(101);

// The aliasing constructor with an empty owner gives a non-null pointer that owns nothing and
// deletes nothing. The object must therefore outlive every copy; here it is the harness's clock.
template <class T>
std::shared_ptr<T> borrowed(T& object) {
    return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

// The coordinator over fake seams on the harness's manual clock, and a watcher of its phases.
class PairingCoordinatorTest : public ::testing::Test {
protected:
    // Declared first because the identity below reads its clock while the members are initialised.
    // It is also destroyed last, after the coordinator that holds borrowed pointers to that clock.
    test::AsyncHarness h;
    std::shared_ptr<test::pairing::SeededRandom> random = std::make_shared<test::pairing::SeededRandom>();
    // Draws on `random`, so it has to stay below it in the declaration order.
    std::shared_ptr<const DeviceIdentity> identity =
        std::make_shared<DeviceIdentity>(DeviceIdentity::generate("Desk", h.clock.wallMillis(), *random));
    std::shared_ptr<test::pairing::FakeDiscovery> discovery =
        std::make_shared<test::pairing::FakeDiscovery>();
    std::shared_ptr<test::pairing::FakeProbe> probe = std::make_shared<test::pairing::FakeProbe>();
    std::shared_ptr<test::pairing::FakeDialer> dialer = std::make_shared<test::pairing::FakeDialer>();
    // make() replaces this when it is given a store, and a later make() without one keeps the
    // replacement.
    std::shared_ptr<SecureStore> secure = std::make_shared<InMemorySecureStore>();
    std::shared_ptr<DeviceRegistry> registry;
    std::shared_ptr<RecordingLogSink> logs = std::make_shared<RecordingLogSink>();
    std::shared_ptr<PairingCoordinator> coordinator;
    // Every phase published since the last make(), in order; nullopt is the coordinator's "no
    // pairing under way".
    std::vector<std::optional<Phase>> phases;
    // The answerWith helpers add one entry per dial to `links`, `phones` and `plays`, so the same
    // index means the same connection in all three. Tests that set their own answer fill `links`
    // alone.
    std::vector<test::MemoryStreamPair> links;
    std::vector<std::shared_ptr<test::SimulatedPhone>> phones;
    std::vector<std::shared_ptr<test::Outcome<test::PhoneView>>> plays;

    void SetUp() override { make(true); }

    // The coordinator is cancelled first, while its phones and the harness can still run, so its
    // flow ends by itself instead of being cut off by stopAll().
    void TearDown() override {
        if (coordinator) stop();
        for (auto& phone : phones)
            phone->stop();
        h.stopAll();
    }

    // Builds a new registry and coordinator over the same fakes and starts watching. SetUp has
    // already called it once, so a test that wants other settings resets the coordinator and calls
    // it again.
    void make(bool withProbe, std::shared_ptr<SecureStore> store = nullptr,
              std::optional<std::filesystem::path> file = std::nullopt) {
        if (store) secure = std::move(store);
        registry = std::make_shared<DeviceRegistry>(std::move(file), secure);
        // Without a probe the coordinator gets a null pointer, which leaves mDNS as its one way to
        // search.
        coordinator = PairingCoordinator::create(
            h.executor,
            {identity, "Desk", "Computer", std::make_shared<AsyncDeviceRegistry>(registry, h.pool), dialer,
             discovery, random, withProbe ? std::shared_ptr<BroadcastProbe>(probe) : nullptr,
             borrowed<Sleeper>(h.clock), borrowed<DeviceClock>(h.clock), RedactingLogger(logs, "pairing")});
        phases.clear();
        // The watcher starts before any command is given, so phases[0] is the absent phase a new
        // coordinator begins with.
        auto stream = std::make_shared<AsyncStream<std::optional<Phase>>>(coordinator->phases());
        h.start([this, stream]() -> Awaitable<void> {
            for (;;) {
                auto phase = co_await stream->next();
                // Two optionals are nested here: the outer one is empty when the stream has ended,
                // the inner one when the coordinator publishes no phase. Testing `phase` checks
                // the outer one, so an absent phase is recorded and does not end the loop.
                if (!phase) break;
                phases.push_back(*phase);
            }
        });
        h.run();
    }

    // Returns with the first code already shown, since the clock need not move for it.
    void startQR(Nanoseconds every = 120s) {
        h.start([this, every]() { return coordinator->startQR(every); });
        h.run();
    }
    // The clock is not advanced here, so a cancel that had to wait for some timeout would fail the
    // expectation.
    void stop() {
        auto done = h.start([this]() { return coordinator->cancel(); });
        h.run();
        EXPECT_TRUE(done->succeeded()) << "cancel() must end once the flow has ended";
    }

    // Gives one entry for each time a code was published, which lets the tests count rotations by
    // its size.
    std::vector<Phase::ShowingQR> codesShown() const {
        std::vector<Phase::ShowingQR> shown;
        for (const auto& phase : phases)
            if (phase && phase->is<Phase::ShowingQR>()) shown.push_back(*phase->as<Phase::ShowingQR>());
        return shown;
    }
    // Reads the secret and sid out of the newest URI, as a phone's camera would. A code taken
    // before a rotation stays the old one, which the rotation test relies on.
    test::ScannedCode scanLatest() const {
        auto shown = codesShown();
        EXPECT_FALSE(shown.empty());
        auto code = test::scan(shown.back().uri);
        EXPECT_TRUE(code);
        return *code;
    }
    // Joins the two key fingerprints with the secret of the given code, so the phone proves
    // whichever code it was handed.
    test::QRScript qrScript(const test::ScannedCode& code) const {
        return {{phoneKey, identity->fingerprint()}, code.secret};
    }

    // The dialer connects every dial to a new simulated phone playing `script`.
    void answerWithPhone(std::function<test::QRScript()> script) {
        dialer->setAnswer([this, script](const DialTarget&) -> std::shared_ptr<ByteStream> {
            auto link = test::MemoryStreamPair::make();
            // The coordinator learns the phone's key from the stream. A stream without it counts
            // as a failed connection, as FailedDialsAreRetriedAfterAPause shows.
            link.local->setPeerFingerprint(phoneKey);
            auto phone = test::SimulatedPhone::create(h.executor, link.remote, h.clock);
            phone->start();
            // `script()` is evaluated at the dial, not when the answer is set, and the phone plays
            // in a task of its own so that both ends can take turns on the stream.
            plays.push_back(
                h.start([this, phone, s = script()]() { return test::playQR(*phone, s, h.clock); }));
            phones.push_back(phone);
            links.push_back(link);
            return link.local;
        });
    }
    // Same wiring as answerWithPhone, but the phone plays the code flow and every dial gets a copy
    // of one fixed script.
    void answerWithCodePhone(test::CodeScript script) {
        dialer->setAnswer([this, script](const DialTarget&) -> std::shared_ptr<ByteStream> {
            auto link = test::MemoryStreamPair::make();
            link.local->setPeerFingerprint(phoneKey);
            auto phone = test::SimulatedPhone::create(h.executor, link.remote, h.clock);
            phone->start();
            plays.push_back(
                h.start([this, phone, script]() { return test::playCode(*phone, script, h.clock); }));
            phones.push_back(phone);
            links.push_back(link);
            return link.local;
        });
    }

    // The fake treats this as the whole current list: it replaces whatever was published before,
    // and later browses start with it.
    void publishService(const std::string& name, const std::string& ps) {
        discovery->publish({DiscoveredService{name, {{"ps", ps}, {"v", "1"}}}});
        h.run();
    }

    // The proof covers `port`, while the datagram carries `announced` when that is not 0. With
    // port 5555 and announced 6666, the reply names 6666 but proves 5555, so the two disagree.
    ProbeReply qrReply(ByteView secret, ByteView nonce, std::uint16_t port,
                       std::uint16_t announced = 0) const {
        DiscoveryReply reply{DiscoveryKind::qrPairing, announced ? announced : port,
                             DiscoveryCrypto::pairProof(secret, nonce, port)};
        return {*DiscoveryCodec::encode(reply), "127.0.0.1"};
    }
    // A call that gave no value comes back as an empty list, the same as a coordinator that
    // remembers no nonces.
    std::vector<Bytes> nonces() {
        auto got = h.start([this]() { return coordinator->pairNonces(); });
        h.run();
        return got->value.value_or(std::vector<Bytes>{});
    }

    // The pairing time is taken from the clock at the moment of this call, so call it before
    // advancing the clock past the pairing. "Pixel" and "Pixel 8" are the names the simulated
    // phone gives.
    PairedPhone expectedPhone() const {
        const auto fp = phoneKey.bytes();
        return PairedPhone(phoneKey.deviceID(), "Pixel", "Pixel 8", Bytes(fp.begin(), fp.end()), std::nullopt,
                           PairedPhone::pairedAtFromWallMillis(h.clock.wallMillis()));
    }
    // False while nothing was published, so asking for nullopt checks that absence was really
    // published last.
    bool lastPhaseIs(const std::optional<Phase>& phase) const {
        return !phases.empty() && phases.back() == phase;
    }
};

} // namespace

TEST_F(PairingCoordinatorTest, QRFoundOverMDNSIsPairedAndStored) {
    startQR();
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_EQ(phases[0], std::nullopt);
    const auto shown = codesShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].expiresInSeconds, 120);
    const auto code = scanLatest();
    EXPECT_EQ(code.macName, "Desk");
    EXPECT_EQ(code.macFingerprint,
              Bytes(identity->fingerprint().bytes().begin(), identity->fingerprint().bytes().end()));

    // The answer is set before the phone is published, because the fake dialer refuses a dial that
    // has no answer.
    answerWithPhone([&] { return qrScript(code); });
    // The first service has a `ps` of the right shape but another value, so a dial to "Pixel"
    // shows the match was made on the sid and not on position.
    discovery->publish({DiscoveredService{"Other", {{"ps", "0000000000000000"}}},
                        DiscoveredService{"Pixel", {{"ps", code.sid}}}});
    h.run();

    const auto calls = dialer->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].target, DialTarget::service("Pixel"));
    // The phone's key is still unknown when dialling, so the connection accepts any key and
    // records it; the exchange that follows then proves who holds it.
    EXPECT_EQ(calls[0].trust, PeerTrust::Kind::acceptAnyAndRecord);
    const auto expected = expectedPhone();
    // At least absent, code shown, waiting and paired. The last two are checked from the end, so
    // extra phases in between do no harm.
    ASSERT_GE(phases.size(), 4u);
    EXPECT_EQ(phases[phases.size() - 2], Phase::waitingForPhoneConfirmation());
    EXPECT_EQ(phases.back(), Phase::paired(expected));
    EXPECT_EQ(registry->all(), std::vector<PairedPhone>{expected});
    // An ASSERT, because the next line reads the play's value, which exists once the phone has
    // finished.
    ASSERT_TRUE(plays[0]->done);
    // Both sides derive the pairing key on their own, so equality here shows that they agree.
    EXPECT_EQ(registry->kPair(expected.deviceID), plays[0]->value->kPair);
    EXPECT_EQ(registry->phone(expected.deviceID)->features, FeatureToggles{});
    // The pairing connection is closed, never kept for a session.
    EXPECT_TRUE(links[0].local->isClosed());

    // The rotations are over: no new code, no further search.
    const auto count = phases.size();
    // 1000 s covers eight rotations of 120 s, so a timer left running would show itself.
    h.advance(1000s);
    EXPECT_EQ(phases.size(), count);
    EXPECT_EQ(discovery->openStreams(), 0u);
    EXPECT_EQ(probe->openStreams(), 0u);
}

TEST_F(PairingCoordinatorTest, PairingSidMatchesOnlyExactly) {
    startQR();
    const auto code = scanLatest();
    answerWithPhone([&] { return qrScript(code); });
    std::string upper = code.sid;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Guards the test itself: a sid made of digits alone would be unchanged by upper-casing and
    // would rightly match.
    ASSERT_NE(upper, code.sid) << "the seeded sid has letters";
    publishService("Shouting", upper);
    // Loses the end of the sid, so a comparison by prefix would wrongly accept it.
    publishService("Prefix", code.sid.substr(0, 15));
    discovery->publish({DiscoveredService{"No ps", {{"v", "1"}}}});
    h.run();
    EXPECT_TRUE(dialer->calls().empty());
}

TEST_F(PairingCoordinatorTest, QRFoundByBroadcastIsDialledAtTheSenderAndAnnouncedPort) {
    startQR();
    const auto code = scanLatest();
    auto sent = probe->sent();
    // Sent at 0 s, before the clock has moved; the next query follows at 1 s.
    ASSERT_EQ(sent.size(), 1u) << "the first query goes out at once";
    const auto query = DiscoveryCodec::decodeQuery(sent[0]);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->kind, DiscoveryKind::qrPairing);
    ASSERT_EQ(query->tags.size(), 1u);
    // Recomputed from the scanned secret and the query's own nonce, which is how a phone can tell
    // that the query is for the code it scanned.
    EXPECT_EQ(query->tags[0], DiscoveryCrypto::pairTag(code.secret, query->nonce));
    h.advance(1s);
    EXPECT_EQ(probe->sent().size(), 2u);

    answerWithPhone([&] { return qrScript(code); });
    // Answers the first query although a second has gone out since; its nonce is still among those
    // remembered.
    probe->reply(qrReply(code.secret, query->nonce, 5555));
    h.run();
    const auto calls = dialer->calls();
    ASSERT_EQ(calls.size(), 1u);
    // The host comes from the sender of the reply and the port from the datagram.
    EXPECT_EQ(calls[0].target, DialTarget::hostPort(HostPort{"127.0.0.1", 5555}));
    EXPECT_EQ(phases.back(), Phase::paired(expectedPhone()));
}

TEST_F(PairingCoordinatorTest, BroadcastRepliesMustProveTheCodeForARecentQuery) {
    startQR();
    const auto code = scanLatest();
    h.advance(4s); // five queries, at 0 to 4 s
    const auto sent = probe->sent();
    ASSERT_EQ(sent.size(), 5u);
    std::vector<Bytes> sentNonces;
    for (const auto& datagram : sent)
        sentNonces.push_back(DiscoveryCodec::decodeQuery(datagram)->nonce);
    const auto kept = nonces();
    // Four nonces are kept: of those sent at 0, 1, 2, 3 and 4 s, the one from 0 s has been
    // dropped.
    EXPECT_EQ(kept, std::vector<Bytes>(sentNonces.begin() + 1, sentNonces.end()));

    const Bytes otherSecret(16, 0x5A);
    // The middle nonce is still remembered, so the replies built on it below are refused for their
    // own flaw and not for their age.
    const auto& recent = sentNonces[2];
    // The proof is valid for the code, nonce and port, which leaves the kind as the one thing
    // wrong.
    auto withKind = [&](DiscoveryKind kind) {
        return ProbeReply{*DiscoveryCodec::encode(DiscoveryReply{
                              kind, 5555, DiscoveryCrypto::pairProof(code.secret, recent, 5555)}),
                          "127.0.0.1"};
    };
    const ProbeReply ignored[] = {
        qrReply(code.secret, sentNonces[0], 5555), // the first query is forgotten
        qrReply(otherSecret, recent, 5555),        // another code's secret
        qrReply(code.secret, recent, 5555, 6666),  // a proof for another port
        withKind(DiscoveryKind::paired),           withKind(DiscoveryKind::pairingMode),
        {toBytes("not a reply"), "127.0.0.1"},
    };
    for (const auto& reply : ignored)
        probe->reply(reply);
    h.run();
    EXPECT_TRUE(dialer->calls().empty());

    answerWithPhone([&] { return qrScript(code); });
    // The oldest nonce still kept, sent at 1 s. With the refused nonce from 0 s it marks both
    // sides of the limit, and its dial shows that the bad replies did not end the search.
    probe->reply(qrReply(code.secret, sentNonces[1], 5555));
    h.run();
    ASSERT_EQ(dialer->calls().size(), 1u);
}

TEST_F(PairingCoordinatorTest, WithoutAProbeOnlyMDNSIsSearched) {
    // Lets go of the coordinator SetUp made before make() builds the one without a probe.
    coordinator.reset();
    make(false);
    startQR();
    h.advance(5s);
    EXPECT_TRUE(probe->sent().empty());
    // Nonces belong to broadcast queries, so none are remembered when none are sent.
    EXPECT_TRUE(nonces().empty());
    EXPECT_EQ(discovery->openStreams(), 1u);
}

TEST_F(PairingCoordinatorTest, EveryRotationShowsAFreshCodeAndForgetsTheOld) {
    startQR(120s);
    const auto first = scanLatest();
    // One second short of the rotation; the next advance lands exactly on 120 s.
    h.advance(119s);
    EXPECT_EQ(codesShown().size(), 1u);
    h.advance(1s);
    auto shown = codesShown();
    ASSERT_EQ(shown.size(), 2u);
    const auto second = scanLatest();
    EXPECT_NE(first.secret, second.secret);
    EXPECT_NE(first.sid, second.sid);
    EXPECT_NE(shown[0].uri, shown[1].uri);

    // The old code no longer matches anything, by mDNS or by broadcast.
    answerWithPhone([&] { return qrScript(first); });
    publishService("Late", first.sid);
    // Uses the newest remembered nonce with the old secret, so the secret is all that is stale and
    // its age alone must refuse the reply.
    probe->reply(qrReply(first.secret, nonces().back(), 5555));
    h.run();
    EXPECT_TRUE(dialer->calls().empty());

    // Reaches 240 s, when the third code is due. The late answers to the first code have not
    // disturbed the timer.
    h.advance(120s);
    EXPECT_EQ(codesShown().size(), 3u);
}

TEST_F(PairingCoordinatorTest, SearchEndingWithoutATargetPausesAndKeepsTheCode) {
    coordinator.reset();
    make(false);
    // Set before the start so that the first browse ends too. With no probe there is nothing else
    // to search, and the whole search ends with it.
    discovery->setEndAtOnce(true);
    startQR(120s);
    // One browse at 0 s; ten more, one a second, make 11 after the advance below. Without the
    // pause the count would run away while the clock stood still.
    EXPECT_EQ(discovery->browses(), 1u);
    h.advance(10s);
    // One search a second, with the same code on the screen.
    EXPECT_EQ(discovery->browses(), 11u);
    EXPECT_EQ(codesShown().size(), 1u);
    EXPECT_TRUE(dialer->calls().empty());
}

TEST_F(PairingCoordinatorTest, FailedDialsAreRetriedAfterAPause) {
    startQR();
    const auto code = scanLatest();
    // Refused, then local network denied, then a stream without the phone's key, then the phone.
    int dials = 0;
    // Counts dials itself, because each attempt is answered differently. The first two throw
    // before a link is made, so links[0] belongs to the third.
    dialer->setAnswer([&](const DialTarget&) -> std::shared_ptr<ByteStream> {
        ++dials;
        if (dials == 1) throw TransportError::connectFailed("refused");
        if (dials == 2) throw TransportError::localNetworkDenied();
        auto link = test::MemoryStreamPair::make();
        links.push_back(link);
        return link.local; // no peer fingerprint
    });
    publishService("Pixel", code.sid);
    EXPECT_EQ(dials, 1);
    // With the next advance this pins the pause to one second: nothing at 999 ms, the second dial
    // at 1000 ms.
    h.advance(999ms);
    EXPECT_EQ(dials, 1);
    h.advance(1ms);
    EXPECT_EQ(dials, 2);
    // A denied local network is shown to the user, yet the search goes on, as the third dial below
    // proves.
    EXPECT_TRUE(lastPhaseIs(Phase::localNetworkBlocked()));
    h.advance(1s);
    EXPECT_EQ(dials, 3);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_TRUE(links[0].local->isClosed()) << "a stream without the phone's key is dropped";
    EXPECT_EQ(codesShown().size(), 1u);

    // Nothing has to be published again: the fake hands its last list to each new browse, so the
    // next retry finds the same phone.
    answerWithPhone([&] { return qrScript(code); });
    h.advance(1s);
    EXPECT_EQ(phases.back(), Phase::paired(expectedPhone()));
}

TEST_F(PairingCoordinatorTest, FailedExchangeEndsTheRotationsAndStoresNothing) {
    // A peer that answers with a bad proof is never taken as paired, and gets no second attempt.
    startQR();
    const auto code = scanLatest();
    answerWithPhone([&] {
        auto script = qrScript(code);
        script.answer = test::ProofAnswer::badProof;
        return script;
    });
    publishService("Pixel", code.sid);
    // Unlike a failed dial, a failed exchange is final. The 1000 s below would leave room for many
    // retries, and the dial count stays at 1.
    EXPECT_EQ(phases.back(), Phase::failed(MacPairingFailure::badPhoneProof));
    EXPECT_TRUE(registry->all().empty());
    EXPECT_FALSE(registry->kPair(phoneKey.deviceID()));
    EXPECT_TRUE(links[0].local->isClosed());
    const auto count = phases.size();
    h.advance(1000s);
    EXPECT_EQ(phases.size(), count);
    EXPECT_EQ(dialer->calls().size(), 1u);
}

TEST_F(PairingCoordinatorTest, APhoneThatCannotBeStoredIsAStorageFailureLoggedOnce) {
    const auto folder =
        std::filesystem::temp_directory_path() /
        ("velmora-pairing-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file exists before the
    // registry tries to use "blocked" as a folder. That fails with errno 20, "not a directory".
    std::ofstream(folder / "blocked") << "a file where the phones folder should be";
    const struct {
        const char* name;
        std::shared_ptr<SecureStore> store;
        std::optional<std::filesystem::path> file;
        const char* logged;
    } cases[] = {
        {"the keyring refuses the key", std::make_shared<test::pairing::RefusingSecureStore>(), std::nullopt,
         "error=unexpected"},
        {"the phones file cannot be written", std::make_shared<InMemorySecureStore>(),
         folder / "blocked" / "phones.json", "error=notWritten errno=20"},
    };
    // The pairing connection's own close is told on a line of its own, whatever the outcome.
    const auto failures = [&] {
        // Works on the lines with the connection's own close taken out, so the count below covers
        // what the coordinator reports about the failure.
        auto lines = logs->lines();
        std::erase_if(lines,
                      [](const std::string& line) { return line.find(" rpc.closed ") != std::string::npos; });
        return lines;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        coordinator.reset();
        // Each case brings its own store; without one, the second case would still have the
        // refusing store of the first and fail for the wrong reason.
        make(true, c.store, c.file);
        // The log sink is shared by both cases, so lines are counted from here and not from zero.
        const auto before = failures().size();
        startQR();
        const auto code = scanLatest();
        answerWithPhone([&] { return qrScript(code); });
        publishService("Pixel", code.sid);
        EXPECT_EQ(phases.back(), Phase::failed(MacPairingFailure::storageFailed));
        const auto lines = failures();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_NE(lines.back().find("pairing.store_failed"), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find(c.logged), std::string::npos) << lines.back();
        // Ends this flow before the next case replaces the coordinator, and before the folder is
        // removed.
        stop();
    }
    std::filesystem::remove_all(folder);
}

TEST_F(PairingCoordinatorTest, RotationTimerDoesNotCutShortAnExchangeUnderWay) {
    startQR(120s);
    const auto code = scanLatest();
    answerWithPhone([&] {
        auto script = qrScript(code);
        // With no confirmation in the script the phone stops after its proof, and the test sends
        // the answer itself.
        script.confirm.reset(); // the phone's user takes a while
        return script;
    });
    // The exchange starts one second before the rotation would end, so the 11 s below take it to
    // 130 s, well past that end but within the exchange's own time limit.
    h.advance(119s);
    publishService("Pixel", code.sid);
    EXPECT_TRUE(lastPhaseIs(Phase::waitingForPhoneConfirmation()));
    h.advance(11s); // past the rotation's end
    EXPECT_TRUE(lastPhaseIs(Phase::waitingForPhoneConfirmation()));
    EXPECT_EQ(codesShown().size(), 1u);

    // The yes that the script left out, sent by hand on the first phone's connection.
    h.start([this]() {
        return phones[0]->send(test::pairConfirm({phoneKey, identity->fingerprint()}, true));
    });
    h.run();
    EXPECT_EQ(phases.back(), Phase::paired(expectedPhone()));
    h.advance(1000s);
    EXPECT_EQ(codesShown().size(), 1u) << "no code is shown after a pairing";
    EXPECT_EQ(registry->all().size(), 1u);
}

TEST_F(PairingCoordinatorTest, UnansweredExchangeTimesOutAndEndsTheRotations) {
    startQR(120s);
    const auto code = scanLatest();
    answerWithPhone([&] {
        auto script = qrScript(code);
        script.confirm.reset();
        return script;
    });
    publishService("Pixel", code.sid);
    // The exchange began at 0 s, so the rotation's end falls within this advance as well. The
    // result must be the timeout, not a second code.
    h.advance(120s);
    EXPECT_EQ(phases.back(), Phase::failed(MacPairingFailure::timedOut));
    h.advance(1000s);
    EXPECT_EQ(codesShown().size(), 1u);
}

TEST_F(PairingCoordinatorTest, CancelOnAFreshCoordinatorOnlyPublishesAbsent) {
    stop();
    // One absent phase from the start and one from the cancel: it is published again although
    // nothing has changed.
    EXPECT_EQ(phases, (std::vector<std::optional<Phase>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(discovery->browses(), 0u);
    EXPECT_TRUE(probe->sent().empty());
    EXPECT_TRUE(dialer->calls().empty());
}

TEST_F(PairingCoordinatorTest, CancelledExchangeStoresNothingAndPublishesNothingMore) {
    startQR();
    const auto code = scanLatest();
    answerWithPhone([&] {
        auto script = qrScript(code);
        script.confirm.reset();
        return script;
    });
    publishService("Pixel", code.sid);
    ASSERT_TRUE(lastPhaseIs(Phase::waitingForPhoneConfirmation()));
    stop();
    EXPECT_TRUE(lastPhaseIs(std::nullopt));
    EXPECT_TRUE(links[0].local->isClosed());

    // The phone's yes after the cancel changes nothing.
    h.start([this]() {
        // Sent on a connection already closed; the 1000 s after it give any leftover task time to
        // act on it.
        return phones[0]->send(test::pairConfirm({phoneKey, identity->fingerprint()}, true));
    });
    h.advance(1000s);
    EXPECT_TRUE(lastPhaseIs(std::nullopt));
    EXPECT_TRUE(registry->all().empty());
    EXPECT_EQ(discovery->openStreams(), 0u);
    EXPECT_EQ(probe->openStreams(), 0u);
}

TEST_F(PairingCoordinatorTest, StartingAgainReplacesTheRotations) {
    startQR(120s);
    startQR(60s);
    auto shown = codesShown();
    // Each start shows its code at once, so there are two codes before any time has passed.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].expiresInSeconds, 60);
    // The new rotation is due at 60 s and the replaced one at 120 s, so a third code now comes
    // from the new timer.
    h.advance(60s);
    EXPECT_EQ(codesShown().size(), 3u);
    EXPECT_EQ(discovery->openStreams(), 1u) << "the replaced rotations stopped searching";
}

// Code flow.

TEST(PairingCandidate, ShortID) {
    // The last four characters in upper case, or all of them when there are fewer. The last case
    // counts characters and not bytes: é takes two bytes, is kept whole and stays in lower case,
    // so "wxéyz" gives "XéYZ".
    const std::pair<const char*, const char*> cases[] = {
        {"0011223344aabbcc", "BBCC"},    {"ab", "AB"}, {"", ""}, {"abcd", "ABCD"},
        {"wx\xC3\xA9yz", "X\xC3\xA9YZ"},
    };
    for (const auto& [sid, expected] : cases)
        EXPECT_EQ((PairingCandidate{sid, DialTarget::usb()}.shortID()), expected) << sid;
}

TEST_F(PairingCoordinatorTest, CodeSearchListsEachPhoneOnceInTheOrderFound) {
    h.start([this]() { return coordinator->startCodeSearch(); });
    h.run();
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_EQ(phases[1], Phase::choosingPhone({}));

    // The printer has no `ps`, so it is no candidate and stays off the list.
    discovery->publish({DiscoveredService{"Pixel", {{"ps", "aaaa1111bbbb2222"}}},
                        DiscoveredService{"Printer", {{"v", "1"}}}});
    h.run();
    const PairingCandidate pixel{"aaaa1111bbbb2222", DialTarget::service("Pixel")};
    EXPECT_EQ(phases.back(), Phase::choosingPhone({pixel}));

    const auto sent = probe->sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto query = DiscoveryCodec::decodeQuery(sent[0]);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->kind, DiscoveryKind::pairingMode);
    // No code has been scanned in this flow, so there is no secret to make a tag from and the
    // query is open to any phone in pairing mode.
    EXPECT_TRUE(query->tags.empty());

    // The eight value bytes become the candidate's sid in hex: 1 to 8 give "0102030405060708".
    auto offer = [](Bytes value, std::uint16_t port) {
        return ProbeReply{*DiscoveryCodec::encode(DiscoveryReply{DiscoveryKind::pairingMode, port, value}),
                          "127.0.0.1"};
    };
    probe->reply(offer({1, 2, 3, 4, 5, 6, 7, 8}, 7000));
    // Same sid from another source: the entry found first stays, with its mDNS target, and port
    // 7001 is not used.
    probe->reply(offer(*fromHex("aaaa1111bbbb2222"), 7001)); // the Pixel again, by broadcast
    // Well formed but of the QR kind, so the code search passes over it.
    probe->reply(
        {*DiscoveryCodec::encode(DiscoveryReply{DiscoveryKind::qrPairing, 7002, Bytes(8, 9)}), "127.0.0.1"});
    h.run();
    const PairingCandidate tablet{"0102030405060708", DialTarget::hostPort(HostPort{"127.0.0.1", 7000})};
    EXPECT_EQ(phases.back(), Phase::choosingPhone({pixel, tablet}));
    // Queries at 0, 1 and 2 s make three.
    h.advance(2s);
    EXPECT_EQ(probe->sent().size(), 3u);
}

TEST_F(PairingCoordinatorTest, CodeSearchListIsCapped) {
    h.start([this]() { return coordinator->startCodeSearch(); });
    std::vector<DiscoveredService> crowd;
    for (int i = 0; i < 40; ++i)
        crowd.push_back({"Phone " + std::to_string(i), {{"ps", "sid" + std::to_string(i)}}});
    // Published before the harness has run the search; the fake gives the current list to a browse
    // that starts later, so the order does not matter.
    discovery->publish(crowd);
    h.run();
    ASSERT_TRUE(phases.back() && phases.back()->is<Phase::ChoosingPhone>());
    const auto& listed = phases.back()->as<Phase::ChoosingPhone>()->candidates;
    // Of 40 phones the first 16 found are kept, sid0 to sid15, and later ones are dropped instead
    // of pushing out earlier ones.
    ASSERT_EQ(listed.size(), PairingCoordinator::maxCandidates);
    EXPECT_EQ(listed.front().sid, "sid0");
    EXPECT_EQ(listed.back().sid, "sid15");
}

TEST_F(PairingCoordinatorTest, PickedPhoneIsPairedAfterTheUserComparesTheCode) {
    test::CodeScript script{{phoneKey, identity->fingerprint()}, Bytes(32, 0x42)};
    answerWithCodePhone(script);
    const PairingCandidate pixel{"aaaa1111bbbb2222", DialTarget::hostPort(HostPort{"127.0.0.1", 7000})};
    // Picks directly, with no search before it; the candidate carries all that the dial needs.
    h.start([this, pixel]() { return coordinator->pick(pixel); });
    h.run();
    ASSERT_EQ(dialer->calls().size(), 1u);
    EXPECT_EQ(dialer->calls()[0].target, pixel.target);
    EXPECT_EQ(dialer->calls()[0].trust, PeerTrust::Kind::acceptAnyAndRecord);
    ASSERT_TRUE(phases.back() && phases.back()->is<Phase::ComparingCode>());
    // Copied out, because answering appends to `phases` and could move its elements.
    const auto shownCode = phases.back()->as<Phase::ComparingCode>()->code;
    // The phone cannot finish while the user has not yet compared the codes.
    EXPECT_FALSE(plays[0]->done);

    h.start([this]() { return coordinator->answerCode(true); });
    h.run();
    ASSERT_TRUE(plays[0]->done);
    ASSERT_TRUE(plays[0]->value->code);
    // The phone worked out its code on its own, so equal text means the user would see the same
    // code on both screens.
    EXPECT_EQ(shownCode, PairingCrypto::formatSAS(*plays[0]->value->code));
    EXPECT_EQ(phases.back(), Phase::paired(expectedPhone()));
    EXPECT_EQ(registry->kPair(phoneKey.deviceID()), plays[0]->value->kPair);
}

TEST_F(PairingCoordinatorTest, ReplacedComparisonIsAnsweredNoAndStoresNothing) {
    test::CodeScript script{{phoneKey, identity->fingerprint()}, Bytes(32, 0x42)};
    answerWithCodePhone(script);
    const PairingCandidate first{"1111", DialTarget::hostPort(HostPort{"127.0.0.1", 7000})};
    const PairingCandidate second{"2222", DialTarget::hostPort(HostPort{"127.0.0.1", 7001})};
    h.start([this, first]() { return coordinator->pick(first); });
    h.run();
    ASSERT_TRUE(phases.back() && phases.back()->is<Phase::ComparingCode>());

    // Picking again while the first comparison waits must first end that one; the dialer then
    // gives the second pick a connection of its own.
    h.start([this, second]() { return coordinator->pick(second); });
    h.run();
    // The first comparison ended: its exchange is over and its connection closed, unpaired.
    EXPECT_TRUE(links[0].local->isClosed());
    EXPECT_TRUE(registry->all().empty());
    ASSERT_TRUE(phases.back() && phases.back()->is<Phase::ComparingCode>());

    // This yes belongs to the second comparison, the one still open. One stored phone at the end
    // shows that the first did not use it as well.
    h.start([this]() { return coordinator->answerCode(true); });
    h.run();
    EXPECT_EQ(phases.back(), Phase::paired(expectedPhone()));
    EXPECT_EQ(registry->all().size(), 1u);
}

TEST_F(PairingCoordinatorTest, CancelledComparisonIsAnsweredNo) {
    test::CodeScript script{{phoneKey, identity->fingerprint()}, Bytes(32, 0x42)};
    answerWithCodePhone(script);
    h.start([this]() {
        return coordinator->pick(PairingCandidate{"1111", DialTarget::hostPort(HostPort{"127.0.0.1", 7000})});
    });
    h.run();
    ASSERT_TRUE(phases.back() && phases.back()->is<Phase::ComparingCode>());
    stop(); // would not end while the comparison still waited
    EXPECT_TRUE(lastPhaseIs(std::nullopt));
    EXPECT_TRUE(links[0].local->isClosed());
    EXPECT_TRUE(registry->all().empty());
}

TEST_F(PairingCoordinatorTest, CodeFlowThatCannotConnectFails) {
    // startCode takes the comparison as a callback, so this test needs no answerCode().
    auto yes = [](std::string) -> Awaitable<bool> { co_return true; };
    const auto target = DialTarget::hostPort(HostPort{"127.0.0.1", 7000});
    // No answer is set on the dialer yet, so this dial is refused.
    h.start([&]() { return coordinator->startCode(target, yes); });
    h.run();
    EXPECT_EQ(phases.back(), Phase::failed(MacPairingFailure::protocolError));
    // Ten times the pause after which the QR flow would dial again. Here the user chose the phone,
    // and the failure is final.
    h.advance(10s);
    EXPECT_EQ(dialer->calls().size(), 1u) << "not retried";

    dialer->setAnswer([&](const DialTarget&) -> std::shared_ptr<ByteStream> {
        auto link = test::MemoryStreamPair::make();
        links.push_back(link);
        return link.local; // no peer fingerprint
    });
    // Cleared so that the failure checked below has to come from the second attempt.
    phases.clear();
    h.start([&]() { return coordinator->startCode(target, yes); });
    h.run();
    EXPECT_EQ(phases.back(), Phase::failed(MacPairingFailure::protocolError));
    EXPECT_TRUE(links[0].local->isClosed());
}
