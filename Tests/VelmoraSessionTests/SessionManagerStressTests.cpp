// The session manager against the simulated phone over real TLS on 127.0.0.1, with the manager's
// executor run by a pool of threads and real time: what the manual-clock tests cannot show (the TLS
// dialer, real streams, several threads at once). Every wait is bounded.

#include "SessionManagerTesting.h"

#include "FeatureMirroring/RealtimeHub.h"
#include "VelmoraSession/TLSTargetDialer.h"
#include "VelmoraTransport/UsbMux.h"

#include "Support/MemoryStream.h"
#include "Support/PoolRig.h"
#include "Support/RealtimeTestPeer.h"
#include "Support/SimulatedPhoneServer.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::manager;
using namespace std::chrono_literals;

namespace {

// Points at the process-wide sleeper without owning it, so dropping the last copy deletes nothing.
std::shared_ptr<Sleeper> systemSleeper() {
    return {std::shared_ptr<void>{}, &SystemSleeper::shared()};
}

// Runs one manager on four threads against a simulated phone.
struct LiveRig : PoolRig {
    // Declared before `identity`, whose initialiser draws from it.
    std::shared_ptr<SystemRandom> random = std::make_shared<SystemRandom>();
    DeviceIdentity identity = DeviceIdentity::generate("Test Desk", SystemClock().wallMillis(), *random);
    SimulatedPhoneServer server;
    std::shared_ptr<InMemorySecureStore> store = std::make_shared<InMemorySecureStore>();
    std::shared_ptr<DeviceRegistry> registry = std::make_shared<DeviceRegistry>(std::nullopt, store);
    std::shared_ptr<SessionManager> manager;

    // Guarded by the rig's mutex, as the watcher appends on a pool thread while the test reads.
    // Entries are never removed, so an index returned by waitFor() stays valid.
    std::vector<ConnectionStatus> statuses;
    Task watcher;
    // Read by make(), like `usb`, so a test has to set both before calling it.
    bool linkResume = false;
    std::shared_ptr<UsbPathSource> usb;

    explicit LiveRig(SimulatedPhoneServer::Options options = {}) : PoolRig(4), server(std::move(options)) {}
    // The order matters: stopping the manager needs the pool's threads, so the pool goes last. It
    // has to be stopped in this body, before the members are destroyed, because the watcher task
    // uses `statuses`.
    ~LiveRig() {
        if (manager) runToEnd([m = manager]() { return m->stop(); });
        watcher.cancel();
        manager.reset();
        server.stop();
        stopPool();
    }

    // Another `pin` gives a record whose key the server does not hold. The device ID is derived
    // from the pin too, so it changes with it.
    PairedPhone paired(std::optional<Fingerprint> pin = std::nullopt) const {
        const auto fp = pin.value_or(server.fingerprint());
        PairedPhone phone(fp.deviceID(), "Simulated Phone", "Simulator",
                          Bytes(fp.bytes().begin(), fp.bytes().end()), std::nullopt, 0);
        // The way to the server: the rig's fake discovery is never given a result, so the manager
        // cannot learn the address from there.
        phone.customAddress = std::string(SimulatedPhoneServer::host) + ":" + std::to_string(server.port());
        return phone;
    }

    void make(PairedPhone phone) {
        // Stored with its pairing key before the manager exists, since the manager looks the phone
        // up in this registry.
        registry->add(phone, pairingKey());
        manager = SessionManager::create(
            context.get_executor(),
            {.phone = phone,
             .registry = std::make_shared<AsyncDeviceRegistry>(registry, std::make_shared<BlockingPool>(1)),
             .identity = std::make_shared<DeviceIdentity>(identity),
             .dialer =
                 std::make_shared<TLSTargetDialer>(identity, TLSDialer::defaultTimeout,
                                                   context.get_executor(), SystemSleeper::shared(), nullptr),
             .discovery = std::make_shared<FakeDiscovery>(),
             .network = std::make_shared<FakeNetworkEvents>(),
             .sleeper = systemSleeper(),
             .deviceClock = std::make_shared<SystemClock>(),
             .random = random,
             .localInfo = {},
             .capabilities = {},
             .attemptWindow = 2s,
             .linkResume = linkResume,
             .usb = usb});
        // Subscribed before start() below, so that the statuses of the first attempt are collected
        // as well.
        auto updates = std::make_shared<AsyncStream<ConnectionStatus>>(manager->statusUpdates());
        watcher = Task::spawn(context.get_executor(), [this, updates]() -> Awaitable<void> {
            while (auto status = co_await updates->next()) {
                // Taken after the await has returned and released before the next one. The task
                // may resume on another pool thread, and a mutex has to be unlocked by the thread
                // that locked it.
                std::lock_guard lock(mutex);
                statuses.push_back(*status);
                changed.notify_all();
            }
        });
        runToEnd([m = manager]() { return m->start(); });
    }

    // Waits until some status published from `from` on satisfies `predicate`; its index.
    std::optional<std::size_t> waitFor(const std::function<bool(const ConnectionStatus&)>& predicate,
                                       std::size_t from = 0, std::chrono::milliseconds limit = 10s) {
        // Searches the whole history from `from`, not just the latest status, so a state that has
        // already been replaced is still found. Gives nullopt when the limit passes.
        std::unique_lock lock(mutex);
        std::optional<std::size_t> found;
        // The predicate runs with the mutex held, so it must not call published() or snapshot(),
        // which lock it too.
        changed.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < statuses.size(); ++i)
                if (predicate(statuses[i])) {
                    found = i;
                    return true;
                }
            return false;
        });
        return found;
    }

    // Also the index that the next status will get.
    std::size_t published() const {
        std::lock_guard lock(mutex);
        return statuses.size();
    }
    // A copy, so the caller can index it without the lock while the watcher goes on appending.
    std::vector<ConnectionStatus> snapshot() const {
        std::lock_guard lock(mutex);
        return statuses;
    }
};

bool connected(const ConnectionStatus& s) {
    return s.state.is<ConnectionState::Connected>();
}
bool waiting(const ConnectionStatus& s) {
    return s.state.is<ConnectionState::WaitingToRetry>();
}
// Compares the whole state, including what it carries: a busy state with another computer's name
// does not match.
auto is(ConnectionState state) {
    return [state](const ConnectionStatus& s) { return s.state == state; };
}

} // namespace

TEST(SessionManagerLive, ConnectsOverTLSPinnedToThePhoneAndAnswersClockSync) {
    LiveRig rig;
    rig.make(rig.paired());
    const auto at = rig.waitFor(connected);
    ASSERT_TRUE(at);
    // std::get throws for any other state; the index came from `connected`, so the state here is
    // Connected.
    const auto info = std::get<ConnectionState::Connected>(rig.snapshot()[*at].state.value).info;
    EXPECT_EQ(info.route, Route::manual);
    EXPECT_EQ(info.name, "Simulated Phone");
    EXPECT_EQ(info.address, "127.0.0.1:" + std::to_string(rig.server.port()));
    // The check in the other direction: the server saw the certificate of this rig's identity.
    EXPECT_EQ(rig.server.clientFingerprint(), rig.identity.fingerprint());
    const auto hello = rig.server.lastHello();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->session_nonce().size(), 32u);
    // The address that worked has been written back to the phone's record.
    EXPECT_EQ(rig.registry->phone(rig.paired().deviceID)->lastAddress,
              (HostPort{"127.0.0.1", rig.server.port()}));

    // 77 is the requester's own time and has to come back unchanged as t0. The other two are taken
    // on the answering side, so t2 may equal t1 but not precede it.
    const auto id = rig.server.sendClockSyncRequest(77);
    ASSERT_TRUE(id);
    const auto reply = rig.server.waitForReply(*id);
    ASSERT_TRUE(reply && reply->has_clock_sync_reply());
    EXPECT_EQ(reply->clock_sync_reply().t0_us(), 77u);
    EXPECT_GE(reply->clock_sync_reply().t2_us(), reply->clock_sync_reply().t1_us());
}

TEST(SessionManagerLive, APhoneWithAnotherKeyNeverReceivesTheHello) {
    LiveRig rig;
    // Pins the key 0x33 0x34 …, while the server presents its own.
    rig.make(rig.paired(phoneFingerprint(0x33)));
    // Reaching the retry wait shows that an attempt has ended, which gives the empty checks below
    // their meaning.
    ASSERT_TRUE(rig.waitFor(waiting));
    EXPECT_TRUE(rig.server.received().empty());
    EXPECT_FALSE(rig.server.lastHello());
}

TEST(SessionManagerLive, BusyIsShownThenTheManagerWaitsToRetry) {
    LiveRig rig;
    rig.server.setBusyName("Other Desk");
    // Set before make(), which already starts the manager and may connect before it returns.
    rig.server.answerHello(HelloAnswer::busy);
    rig.make(rig.paired());
    const auto busy = rig.waitFor(is(ConnectionState::attention(Attention::busy("Other Desk"))));
    ASSERT_TRUE(busy);
    // Accepts any status, so it picks the very next one after busy; a state slipped in between
    // would fail the check below.
    const auto next = rig.waitFor([](const ConnectionStatus&) { return true; }, *busy + 1);
    ASSERT_TRUE(next);
    EXPECT_TRUE(waiting(rig.snapshot()[*next]));
}

TEST(SessionManagerLive, APhoneThatClosesDuringTheHelloOrRefusesTheCertificateRevokes) {
    {
        LiveRig rig;
        rig.server.answerHello(HelloAnswer::close);
        rig.make(rig.paired());
        ASSERT_TRUE(rig.waitFor(is(ConnectionState::attention(Attention::revoked()))));
        // The record stays and is marked as revoked, unlike after an unpair, where record and key
        // are both gone.
        EXPECT_TRUE(rig.registry->phone(rig.paired().deviceID)->revoked);
    }
    {
        SimulatedPhoneServer::Options forgot;
        // Here the refusal comes from the server's check of the client certificate, not from a
        // stream closed after the Hello, and has to lead to the same state.
        forgot.rejectClientCertificate = true;
        LiveRig rig(forgot);
        rig.make(rig.paired());
        ASSERT_TRUE(rig.waitFor(is(ConnectionState::attention(Attention::revoked()))));
    }
}

TEST(SessionManagerLive, ByeSwitchedWaitsForAPokeAndUnpairEndsRevoked) {
    LiveRig rig;
    rig.make(rig.paired());
    ASSERT_TRUE(rig.waitFor(connected));
    ASSERT_TRUE(rig.server.sendBye(VLBye::SWITCHED));
    const auto away = rig.waitFor(is(ConnectionState::attention(Attention::switchedAway())));
    ASSERT_TRUE(away);
    // Real time in which an unwanted retry could show itself. The count below then has to equal
    // the index of the switched-away status plus one.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.published(), *away + 1); // nothing until a poke

    rig.manager->poke();
    // Searching from the next index keeps the first connection from matching again.
    ASSERT_TRUE(rig.waitFor(connected, *away + 1));
    ASSERT_TRUE(rig.server.sendUnpair());
    ASSERT_TRUE(rig.waitFor(is(ConnectionState::attention(Attention::revoked()))));
    EXPECT_FALSE(rig.registry->phone(rig.paired().deviceID));
    EXPECT_FALSE(rig.registry->kPair(rig.paired().deviceID));
}

TEST(SessionManagerLive, ReconnectsAfterThePhoneRestarts) {
    LiveRig rig;
    rig.make(rig.paired());
    const auto first = rig.waitFor(connected);
    ASSERT_TRUE(first);
    // Read before the restart, so that the comparison at the end proves a new handshake and not
    // just a repeated status.
    const auto handshakes = rig.server.handshakesCompleted();
    rig.server.restart();
    const auto dropped = rig.waitFor(waiting, *first + 1);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(rig.waitFor(connected, *dropped + 1));
    EXPECT_GT(rig.server.handshakesCompleted(), handshakes);
}

TEST(SessionManagerLive, PokesFromManyThreadsWhileStartingAndStoppingLeaveItIdle) {
    LiveRig rig;
    rig.make(rig.paired());
    ASSERT_TRUE(rig.waitFor(connected));
    // Atomic because the test thread clears it while three pokers read it.
    std::atomic<bool> poking{true};
    std::vector<std::thread> pokers;
    for (int i = 0; i < 3; ++i)
        pokers.emplace_back([&] {
            while (poking.load()) {
                rig.manager->poke();
                std::this_thread::sleep_for(1ms);
            }
        });
    for (int round = 0; round < 3; ++round) {
        // EXPECT and not ASSERT while the pokers run: an early return would destroy joinable
        // threads, which terminates the program.
        EXPECT_TRUE(rig.runToEnd([m = rig.manager]() { return m->stop(); }));
        EXPECT_TRUE(rig.runToEnd([m = rig.manager]() { return m->start(); }));
        // Breaks whatever connection the fresh start has made by now, so the next stop may meet a
        // manager that is connecting, connected or retrying.
        rig.server.closeConnections();
        std::this_thread::sleep_for(50ms);
    }
    // The pokers are joined before the last stop, so no poke can follow it and the idle check is
    // not a race.
    poking.store(false);
    for (auto& t : pokers)
        t.join();
    EXPECT_TRUE(rig.runToEnd([m = rig.manager]() { return m->stop(); }));
    EXPECT_EQ(rig.manager->currentStatus().state, ConnectionState::idle());
    EXPECT_EQ(rig.manager->currentSession(), nullptr);
}

TEST(SessionManagerLive, WithLinkResumptionASessionOutlivesTheLossOfItsWifiLink) {
    SimulatedPhoneServer::Options options;
    options.linkResumption = true;
    LiveRig rig(options);
    // Resumption is switched on at both ends, on the server through its options and here for the
    // manager.
    rig.linkResume = true;
    rig.make(rig.paired());
    const auto at = rig.waitFor(connected);
    ASSERT_TRUE(at);
    EXPECT_EQ(std::get<ConnectionState::Connected>(rig.snapshot()[*at].state.value).info.link, v1::WIFI);
    const auto hello = rig.server.lastHello();
    ASSERT_TRUE(hello);
    // Announced exactly once, though the rig passes an empty capability list: the linkResume
    // setting brings it in.
    EXPECT_TRUE(std::ranges::count(hello->capabilities(), std::string("link.resume")) == 1);
    // A round trip before the break, so that the one afterwards shows the stream carrying on and
    // not starting late.
    auto first = rig.server.sendClockSyncRequest(1);
    ASSERT_TRUE(first && rig.server.waitForReply(*first));

    // The Wi-Fi link breaks; the computer opens a new one and the stream carries on over it.
    rig.server.dropLinks();
    // The first link counts as one, so two means that a replacement has been accepted.
    ASSERT_TRUE(rig.server.waitUntil([&] { return rig.server.linksAccepted(v1::WIFI) >= 2; }, 10s));
    const auto second = rig.server.sendClockSyncRequest(2);
    ASSERT_TRUE(second);
    const auto reply = rig.server.waitForReply(*second, 10s);
    ASSERT_TRUE(reply && reply->has_clock_sync_reply());
    EXPECT_EQ(reply->clock_sync_reply().t0_us(), 2u);
    // Still 1 with at least two links accepted: the count follows sessions, not links.
    EXPECT_EQ(rig.server.handshakesCompleted(), 1u) << "one session, resumed rather than made anew";
    const auto all = rig.snapshot();
    EXPECT_FALSE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(*at), all.end(), waiting))
        << "the session never ended";
}

namespace {

// A USB path to the simulated phone: its links are TLS connections to the same server (the link
// handshake names them USB), and its realtime multiplexer is given by the test.
class LoopbackUsbPath final : public SettableUsbPath {
public:
    LoopbackUsbPath(std::shared_ptr<Dialer> dialer, HostPort phone)
        : dialer_(std::move(dialer)), phone_(phone) {}

    // Reaches the same server address as the Wi-Fi route and pins the phone in the same way, so
    // the two paths differ in how the link is named, not in where it leads.
    Awaitable<std::shared_ptr<ByteStream>> connect(const Fingerprint& phone) override {
        auto target = DialTarget::hostPort(phone_);
        auto trust = PeerTrust::pinned(phone);
        co_return co_await dialer_->dial(std::move(target), std::move(trust));
    }

private:
    const std::shared_ptr<Dialer> dialer_;
    const HostPort phone_;
};

// Throws for a status that is not Connected, so the predicates below test connected() first.
ConnectionState::Connected connectedOver(const ConnectionStatus& s) {
    return std::get<ConnectionState::Connected>(s.state.value);
}

} // namespace

// The realtime path follows the session onto USB: once the control stream moves onto the USB link,
// the session gives the USB path's multiplexer and the realtime hub's link (a real realtime client)
// greets the phone over its datagram frames; back on Wi-Fi the session gives none.
TEST(SessionManagerLive, WithLinkResumptionRealtimeFollowsTheSessionOntoUsb) {
    // A clock that never moves keeps the multiplexers' pings and silence limit out of the test; it
    // outlives the rig, whose pool runs their tasks to their end.
    ManualClock frozen;
    SimulatedPhoneServer::Options options;
    options.linkResumption = true;
    LiveRig rig(options);
    rig.linkResume = true;
    // Made from the rig's identity, so the server sees the same client certificate on both paths.
    auto usbDialer =
        std::make_shared<TLSTargetDialer>(rig.identity, TLSDialer::defaultTimeout, rig.context.get_executor(),
                                          SystemSleeper::shared(), nullptr);
    auto usb =
        std::make_shared<LoopbackUsbPath>(usbDialer, HostPort{SimulatedPhoneServer::host, rig.server.port()});
    rig.usb = usb;

    // The USB connection's multiplexer, its far end the phone's.
    const MuxConfig config{.helloTimeout = std::nullopt};
    auto cable = MemoryStreamPair::make();
    auto macMux = UsbMux::create(rig.context.get_executor(), cable.local, MuxRole::mac, frozen, frozen,
                                 config, RedactingLogger::none());
    auto phoneMux = UsbMux::create(rig.context.get_executor(), cable.remote, MuxRole::phone, frozen, frozen,
                                   config, RedactingLogger::none());
    // Closes both multiplexers however the test ends, a failed ASSERT included. Declared after the
    // rig, it is destroyed first, while the pool that runs their tasks is still alive.
    struct Unplug {
        std::shared_ptr<UsbMux> mac, phone;
        ~Unplug() {
            mac->close();
            phone->close();
        }
    } unplug{macMux, phoneMux};
    std::atomic<bool> phoneUp = false;
    // The phone's end starts in a task of its own, so that both ends are starting at the same
    // time; the join below makes sure `phoneUp` is written before it is read.
    auto phoneStart = Task::spawn(rig.context.get_executor(),
                                  [&]() -> Awaitable<void> { phoneUp = co_await phoneMux->start(); });
    ASSERT_TRUE(rig.runToEnd([&]() -> Awaitable<void> {
        co_await macMux->start();
        co_await phoneStart.join();
    }));
    ASSERT_TRUE(phoneUp.load());
    // The multiplexer is in place but the path still counts as unusable, so the session has to
    // begin on Wi-Fi and report no USB realtime path.
    usb->setMux(macMux);

    rig.make(rig.paired());
    const auto overWifi = rig.waitFor(connected);
    ASSERT_TRUE(overWifi);
    EXPECT_EQ(connectedOver(rig.snapshot()[*overWifi]).info.link, v1::WIFI);
    ASSERT_TRUE(waitUntil([&] { return rig.manager->currentSession() != nullptr; }));
    // Kept for the rest of the test: both moves have to happen under this one session, whose
    // realtimeUSB() is asked again after each.
    auto session = rig.manager->currentSession();
    EXPECT_EQ(session->realtimeUSB(), nullptr);

    // Also pushed to the streams opened through usableUpdates(), so the change is announced and
    // need not be polled for.
    usb->setUsable(true);
    const auto overUsb = rig.waitFor(
        [](const ConnectionStatus& s) { return connected(s) && connectedOver(s).info.link == v1::USB; },
        *overWifi + 1);
    ASSERT_TRUE(overUsb) << "the control stream moved onto USB";
    EXPECT_TRUE(rig.server.waitUntil([&] { return rig.server.linksAccepted(v1::USB) == 1; }));
    EXPECT_EQ(session->realtimeUSB(), macMux);

    // Given the session's realtime keys, so it can open what the client seals and seal its own
    // answer. It is attached to the phone's end before the hub link exists, ready for the first
    // hello.
    RealtimeTestPeer peer(session->realtimeKeys());
    peer.useMux(phoneMux);
    auto hub =
        RealtimeHub::create(RealtimeClientLink::factory(SystemSleeper::shared(), RedactingLogger::none()));
    auto link = hub->acquire(RealtimeHub::User::mirror, session, [](RtType, ByteView) {});
    ASSERT_TRUE(link) << "USB alone carries realtime: the phone announced no realtime port";
    const auto hello = peer.receive(5s);
    ASSERT_TRUE(hello && hello->status == OpenStatus::ok);
    EXPECT_EQ(hello->type, RtType::rtHello);
    // The hello carries the session token as its content, and the phone's acknowledgement sends
    // the same token back.
    EXPECT_EQ(hello->plaintext, Bytes(session->sessionToken().begin(), session->sessionToken().end()));
    peer.sendSealed(RtType::rtHelloAck, session->sessionToken());
    ASSERT_TRUE(waitUntil([&] { return link->diag().acked; }));
    EXPECT_EQ(link->diag().route, RealtimeRoute::usb);

    usb->setUsable(false);
    // Searches after the USB status, since the Wi-Fi status from the beginning would match as
    // well.
    ASSERT_TRUE(rig.waitFor(
        [](const ConnectionStatus& s) { return connected(s) && connectedOver(s).info.link == v1::WIFI; },
        *overUsb + 1));
    // The path still holds its multiplexer, so this null comes from the move to Wi-Fi and not from
    // a missing one.
    EXPECT_EQ(session->realtimeUSB(), nullptr);

    hub->release(RealtimeHub::User::mirror);
}
