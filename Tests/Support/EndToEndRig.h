#pragma once

// The computer's side of an end-to-end test against a SimulatedPhoneServer: a shared executor run by
// a few threads, this computer's identity, the session's router and realtime hub (over the real
// realtime client), and the phone session itself, dialled over TLS on 127.0.0.1 pinned to the
// phone's key, with Hello and HelloAck, and run until the test ends or the phone goes away. Real
// threads and real time; every wait is bounded.
//
// Header-only: suites that use it link the TLS dialer and the mirroring module (for the hub).
//
//     EndToEndRig rig;
//     rig.connect(server);                       // the session, published to every `onSession`
//     rig.run([&]() -> Awaitable<void> { co_await feature->start(...); });
//     rig.loseSession();                         // the phone drops the connection

#include "Support/PoolRig.h"
#include "Support/SimulatedPhoneServer.h"

#include "FeatureMirroring/RealtimeHub.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/Task.h"
#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraProtocol/SessionMessages.h"
#include "VelmoraSession/MacRouter.h"
#include "VelmoraSession/PhoneSession.h"
#include "VelmoraTransport/EnvelopeConnection.h"
#include "VelmoraTransport/PeerTrust.h"
#include "VelmoraTransportTLS/TLSDialer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test {

class EndToEndRig : public PoolRig {
public:
    /// Told of every session change, on the executor (features' `sessionStarted`).
    using SessionObserver = std::function<Awaitable<void>(std::shared_ptr<PhoneSession>)>;

    SystemRandom random;
    DeviceIdentity identity = DeviceIdentity::generate("Test Desk", SystemClock().wallMillis(), random);
    std::shared_ptr<MacRouter> router = std::make_shared<MacRouter>();
    std::shared_ptr<RealtimeHub> hub =
        RealtimeHub::create(RealtimeClientLink::factory(SystemSleeper::shared(), RedactingLogger::none()));
    std::shared_ptr<PhoneSession> session;

    explicit EndToEndRig(int threadCount = 4) : PoolRig(threadCount) {}

    /// Ends the session (if any) and stops the threads. Features must have been closed first.
    ~EndToEndRig() {
        if (session)
            run([s = session]() -> Awaitable<void> { co_await s->rpc()->close(CloseReason::local); });
        sessionRun_.cancel();
        // A realtime link's queue thread can hold the session's last reference a moment after the
        // features have let go, and the session's destructor still posts to this executor: wait,
        // bounded, for the session to go while the threads run.
        const std::weak_ptr<PhoneSession> ended = session;
        session.reset();
        observers_.clear(); // they may hold the last reference to a feature, which holds the session
        hub.reset();
        sessionRun_ = Task();
        for (int i = 0; i < 500 && !ended.expired(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stopPool();
    }

    Executor executor() { return context.get_executor(); }

    void onSession(SessionObserver observer) { observers_.push_back(std::move(observer)); }

    /// Runs the coroutine `body()` returns on the executor and waits for its end, at most `limit`.
    template <class Body>
    bool run(Body body, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return runToEnd(std::move(body), limit);
    }

    /// Dials the phone over TLS pinned to its key, says Hello, tells every observer and runs the
    /// session.
    bool connect(SimulatedPhoneServer& server) {
        const bool connected = run([this, &server]() -> Awaitable<void> {
            auto executor = context.get_executor();
            TLSDialer dialer(identity, std::chrono::seconds(3), executor);
            auto trust = PeerTrust::pinned(server.fingerprint());
            std::string host = SimulatedPhoneServer::host; // named: no temporary inside the co_await
            auto stream = co_await dialer.dialHostPort(std::move(host), server.port(), std::move(trust));
            auto rpc = RPCSession::create(executor, std::make_shared<EnvelopeConnection>(executor, stream),
                                          SystemSleeper::shared(), std::nullopt);
            auto nonce = random.bytes(32);
            VLEnvelope hello;
            *hello.mutable_hello() = makeHello({.sessionNonce = nonce});
            auto reply = co_await rpc->request(std::move(hello), std::chrono::seconds(5));
            auto target = DialTarget::hostPort({SimulatedPhoneServer::host, server.port()});
            PhoneSession::Parts parts{.executor = executor,
                                      .rpc = rpc,
                                      .ack = reply.hello_ack(),
                                      .macNonce = nonce,
                                      .target = std::move(target),
                                      .route = Route::manual,
                                      .router = router,
                                      .phoneFingerprint = server.fingerprint(),
                                      .phoneHost = stream->remoteHost()};
            session = PhoneSession::make(std::move(parts));
            for (const auto& observer : observers_)
                co_await observer(session);
        });
        if (!connected || !session) return false;
        sessionRun_ =
            Task::spawn(context.get_executor(), [s = session]() -> Awaitable<void> { co_await s->run(); });
        return true;
    }

    /// The phone drops every connection; once the session has ended, every observer is told.
    bool loseSession(SimulatedPhoneServer& server) {
        server.closeConnections();
        return run([this]() -> Awaitable<void> {
            co_await sessionRun_.join();
            for (const auto& observer : observers_)
                co_await observer(nullptr);
        });
    }

private:
    std::vector<SessionObserver> observers_;
    Task sessionRun_;
};

} // namespace velmora::test
