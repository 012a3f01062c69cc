// Pairing end to end over real TLS on 127.0.0.1: the coordinator with the TLS dialer, on a pool of
// threads and real time, against the simulated phone's TLS server. The phone is found by a broadcast
// reply (QR) or dialled at its address (code); whatever key it presents is recorded in the handshake,
// and that recorded key is what gets stored. Every wait is bounded.

#include "VelmoraSession/PairingCoordinator.h"

#include "VelmoraCrypto/DiscoveryCrypto.h"
#include "VelmoraCrypto/PairingCrypto.h"
#include "VelmoraProtocol/DiscoveryDatagram.h"
#include "VelmoraSession/InMemorySecureStore.h"
#include "VelmoraSession/TLSTargetDialer.h"

#include "PairingFakes.h"
#include "Support/PairingPhoneScript.h"
#include "Support/PoolRig.h"
#include "Support/SimulatedPhoneServer.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::pairing;
using namespace std::chrono_literals;
using Phase = PairingCoordinator::Phase;

namespace {

// One coordinator on two threads with the TLS dialer, and the phone's TLS server.
struct TLSRig : PoolRig {
    // Declared before the identity, because members are initialized in order and generating the
    // identity draws on it. The coordinator receives the same generator.
    std::shared_ptr<SystemRandom> random = std::make_shared<SystemRandom>();
    std::shared_ptr<const DeviceIdentity> identity = std::make_shared<DeviceIdentity>(
        DeviceIdentity::generate("Desk", SystemClock().wallMillis(), *random));
    SimulatedPhoneServer server;
    std::shared_ptr<DeviceRegistry> registry =
        std::make_shared<DeviceRegistry>(std::nullopt, std::make_shared<InMemorySecureStore>());
    // Discovery and the probe are fakes, so the test decides when a broadcast reply arrives. The
    // connection made afterwards still goes through the real dialer to the server above.
    std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>();
    std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
    std::shared_ptr<PairingCoordinator> coordinator;

    // History of the phases in order of arrival, kept whole so that a phase the coordinator has
    // already left can still be found. The watcher appends on a pool thread and waitFor reads on
    // the test's thread, both under the inherited mutex. An entry may be empty.
    std::vector<std::optional<Phase>> phases;
    Task watcher;

    TLSRig() : PoolRig(2) {
        // The dialer and the coordinator get the same identity, so the key presented in the
        // handshake is the one the pairing messages speak of. The sleeper pointer is built on an
        // empty owner: it counts no references and deletes nothing, because the shared sleeper
        // does not belong to the rig.
        coordinator = PairingCoordinator::create(
            context.get_executor(),
            {identity, "Desk", "Computer",
             std::make_shared<AsyncDeviceRegistry>(registry, std::make_shared<BlockingPool>(1)),
             std::make_shared<TLSTargetDialer>(*identity, TLSDialer::defaultTimeout, context.get_executor(),
                                               SystemSleeper::shared(), nullptr),
             discovery, random, probe,
             std::shared_ptr<Sleeper>(std::shared_ptr<void>{}, &SystemSleeper::shared()),
             std::make_shared<SystemClock>()});
        // Subscribed here, before a test can start pairing, and not inside the task, whose first
        // step may run later on a pool thread.
        auto stream = std::make_shared<AsyncStream<std::optional<Phase>>>(coordinator->phases());
        watcher = Task::spawn(context.get_executor(), [this, stream]() -> Awaitable<void> {
            for (;;) {
                auto phase = co_await stream->next();
                // An empty outer optional means the stream has ended. An empty inner one is an
                // ordinary value and is recorded.
                if (!phase) break;
                // Taken after the await and released at the end of the pass, so the lock is not
                // held while the task is suspended.
                std::lock_guard lock(mutex);
                phases.push_back(*phase);
                changed.notify_all();
            }
        });
    }
    // The order matters. Cancelling the coordinator is awaited while the pool threads still run,
    // and the pool stops last. The watcher writes to the phases through this object, so its
    // threads must be finished before the members are destroyed, which happens before the base
    // class destructor would run.
    ~TLSRig() {
        runToEnd([c = coordinator]() { return c->cancel(); });
        watcher.cancel();
        coordinator.reset();
        server.stop();
        stopPool();
    }

    // The first phase satisfying `predicate`.
    std::optional<Phase> waitFor(const std::function<bool(const Phase&)>& predicate,
                                 std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        std::optional<Phase> found;
        // The predicate rescans the history from its start on each wake-up, so a phase recorded
        // before the call counts at once and the oldest match wins. When the limit passes without
        // a match the result stays empty.
        changed.wait_for(lock, limit, [&] {
            for (const auto& phase : phases)
                if (phase && predicate(*phase)) {
                    // Copied while the lock is held, since a later append may reallocate the
                    // vector.
                    found = *phase;
                    return true;
                }
            return false;
        });
        return found;
    }

    // Accepts either outcome, so an unexpected failure is reported straight away and does not use
    // up the time limit.
    std::optional<Phase> waitForEnd() {
        return waitFor([](const Phase& p) { return p.is<Phase::Paired>() || p.is<Phase::Failed>(); });
    }

    // The nonce of the probe's latest query, once one has gone out.
    std::optional<Bytes> latestQueryNonce() {
        // Polls up to 500 times with 10 ms between tries, so it gives up after roughly 5 seconds.
        for (int i = 0; i < 500; ++i) {
            auto sent = probe->sent();
            if (!sent.empty()) return DiscoveryCodec::decodeQuery(sent.back())->nonce;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // Starts QR pairing; the phone scans the code, answers the proof request as `answer` says, and
    // announces itself with a broadcast reply. Gives the scanned code.
    std::optional<ScannedCode> scanAndAnnounce(ProofAnswer answer, const std::shared_ptr<PhoneNotes>& notes) {
        runToEnd([c = coordinator]() { return c->startQR(120s); });
        const auto shown = waitFor([](const Phase& p) { return p.is<Phase::ShowingQR>(); });
        if (!shown) return std::nullopt;
        auto code = scan(shown->as<Phase::ShowingQR>()->uri);
        if (!code) return std::nullopt;
        QRScript script{{server.fingerprint(), identity->fingerprint()}, code->secret};
        script.answer = answer;
        // The handler must be in place before the reply below is delivered, because that reply is
        // what leads the coordinator to dial and send its proof request.
        server.on(VLEnvelope::kPairProof, answerProof(script, notes));
        const auto nonce = latestQueryNonce();
        if (!nonce) return std::nullopt;
        // The proof is computed over the scanned secret, the nonce of the query being answered and
        // the port. The port in the reply and the port in the proof must therefore be the same.
        DiscoveryReply reply{DiscoveryKind::qrPairing, server.port(),
                             DiscoveryCrypto::pairProof(code->secret, *nonce, server.port())};
        // Delivered from the pool, like a real probe's replies.
        ProbeReply heard{*DiscoveryCodec::encode(reply), SimulatedPhoneServer::host};
        runToEnd([p = probe, heard]() -> Awaitable<void> {
            p->reply(heard);
            co_return;
        });
        return code;
    }
};

} // namespace

// Plays the QR flow to its end and then compares both sides' view of it: the keys seen in the
// handshake, the stored phone record and the derived pairing key.
TEST(PairingOverTLS, QRPairingStoresTheKeyRecordedInTheHandshake) {
    TLSRig rig;
    auto notes = std::make_shared<PhoneNotes>();
    const auto code = rig.scanAndAnnounce(ProofAnswer::proof, notes);
    ASSERT_TRUE(code);
    ASSERT_TRUE(rig.server.waitForEnvelope(VLEnvelope::kPairProof));
    ASSERT_TRUE(rig.waitFor([](const Phase& p) { return p.is<Phase::WaitingForPhoneConfirmation>(); }));
    EXPECT_TRUE(notes->waitUntil([](const PhoneView& v) { return v.macProofValid; }, 10s));
    // The server's record of the client's certificate key, so this shows that the computer
    // presented its own identity and not just any certificate.
    EXPECT_EQ(rig.server.clientFingerprint(), rig.identity->fingerprint());

    // The phone confirms only after the coordinator has reached its waiting phase. The returned id
    // is used to pick out the computer's answer to this very envelope.
    const auto id =
        rig.server.send(pairConfirm({rig.server.fingerprint(), rig.identity->fingerprint()}, true));
    ASSERT_TRUE(id);
    const auto answer = rig.server.waitForReply(*id);
    ASSERT_TRUE(answer && answer->has_pair_confirm());
    EXPECT_TRUE(answer->pair_confirm().accepted());
    EXPECT_EQ(answer->pair_confirm().display_name(), "Desk");

    const auto end = rig.waitForEnd();
    ASSERT_TRUE(end && end->is<Phase::Paired>());
    const auto phoneKey = rig.server.fingerprint();
    const auto stored = rig.registry->phone(phoneKey.deviceID());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pinned(), phoneKey);
    EXPECT_EQ(stored->name, "Pixel");
    EXPECT_EQ(end->as<Phase::Paired>()->phone, *stored);
    // The expected key is derived here independently from the scanned secret and both
    // fingerprints, the computer's first and the phone's second.
    EXPECT_EQ(rig.registry->kPair(phoneKey.deviceID()),
              PairingCrypto::kPairFromQRSecret(code->secret, rig.identity->fingerprint().bytes(),
                                               phoneKey.bytes()));
    // The pairing connection is closed afterwards.
    EXPECT_TRUE(
        rig.server.waitUntil([&] { return rig.server.phone() && rig.server.phone()->streamEnded(); }));
}

TEST(PairingOverTLS, PhoneWithoutAValidProofIsNeverStored) {
    TLSRig rig;
    auto notes = std::make_shared<PhoneNotes>();
    // Succeeds even with a bad proof: it reports that the code was scanned and the reply
    // delivered, while the proof is judged later, on the connection.
    ASSERT_TRUE(rig.scanAndAnnounce(ProofAnswer::badProof, notes));
    const auto end = rig.waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, Phase::failed(MacPairingFailure::badPhoneProof));
    EXPECT_TRUE(rig.registry->all().empty());
    EXPECT_TRUE(
        rig.server.waitUntil([&] { return rig.server.phone() && rig.server.phone()->streamEnded(); }));
}

// Here the two sides are compared by a short code instead of a scanned secret, so the stored key
// must follow from both nonces and both fingerprints.
TEST(PairingOverTLS, CodePairingStoresTheKeyRecordedInTheHandshake) {
    TLSRig rig;
    auto shownCode = std::make_shared<std::string>();
    auto mutex = std::make_shared<std::mutex>();
    // Runs on a pool thread, hence the separate mutex, and both captured pointers are shared so
    // the state lives as long as the callback. It accepts at once, so the comparing phase may be
    // over before the test looks; waitFor still finds it in the history.
    PairingCoordinator::ConfirmText confirm = [shownCode, mutex](std::string code) -> Awaitable<bool> {
        std::lock_guard lock(*mutex);
        *shownCode = code;
        co_return true;
    };
    const auto target = DialTarget::hostPort(HostPort{SimulatedPhoneServer::host, rig.server.port()});
    rig.runToEnd([c = rig.coordinator, target, confirm]() { return c->startCode(target, confirm); });

    // The script below needs the computer's fingerprint, which is known only once the connection
    // is up.
    const auto phone = rig.server.waitForPhone();
    ASSERT_TRUE(phone);
    const auto macKey = rig.server.clientFingerprint();
    ASSERT_EQ(macKey, rig.identity->fingerprint());
    CodeScript script{{rig.server.fingerprint(), *macKey}, Bytes(32, 0x42)};
    auto notes = std::make_shared<PhoneNotes>();
    // Registered before the commitment goes out, because the computer's nonce comes in response to
    // it and would otherwise find no handler.
    rig.server.on(VLEnvelope::kPairNonce, answerNonce(script, notes));
    ASSERT_TRUE(rig.server.send(pairCommit(script.nPhone)));

    const auto comparing = rig.waitFor([](const Phase& p) { return p.is<Phase::ComparingCode>(); });
    ASSERT_TRUE(comparing);
    // Read after the comparing phase was seen. By then the script has handled the computer's nonce
    // and worked out its own code, which is compared with the coordinator's.
    const auto view = notes->view();
    ASSERT_TRUE(view.code);
    EXPECT_EQ(comparing->as<Phase::ComparingCode>()->code, PairingCrypto::formatSAS(*view.code));

    const auto id = rig.server.send(pairConfirm(script.identity, true));
    ASSERT_TRUE(id);
    const auto answer = rig.server.waitForReply(*id);
    ASSERT_TRUE(answer && answer->has_pair_confirm());
    EXPECT_TRUE(answer->pair_confirm().accepted());

    const auto end = rig.waitForEnd();
    ASSERT_TRUE(end && end->is<Phase::Paired>());
    const auto phoneKey = rig.server.fingerprint();
    const auto stored = rig.registry->phone(phoneKey.deviceID());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pinned(), phoneKey);
    EXPECT_EQ(rig.registry->kPair(phoneKey.deviceID()),
              PairingCrypto::kPairFromNonces(view.nMac, script.nPhone, macKey->bytes(), phoneKey.bytes()));
    {
        // The callback wrote this string on another thread. It must match the code the phone
        // computed, just as the phase's code does.
        std::lock_guard lock(*mutex);
        EXPECT_EQ(*shownCode, PairingCrypto::formatSAS(*view.code));
    }
}
