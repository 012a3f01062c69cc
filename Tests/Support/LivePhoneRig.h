#pragma once

// The computer's side of one phone session over real TLS on 127.0.0.1, run by a pool of threads in
// real time, against the simulated phone: its control server (SimulatedPhoneServer) and its bulk
// listener (SimulatedPhoneBulkServer, with the same identity, announced in the hello ack). Feature
// peers installed on the server answer the features' envelopes. For end-to-end tests; every wait is
// bounded. Header-only: suites that use it link VelmoraSession.

#include "Support/SimulatedPhoneBulk.h"
#include "Support/SimulatedPhoneServer.h"

#include "VelmoraCore/ManualClock.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/Task.h"
#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraSession/PhoneSession.h"
#include "VelmoraSession/TLSTargetDialer.h"
#include "VelmoraTransport/EnvelopeConnection.h"
#include "VelmoraTransport/RPCSession.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::test {

struct LivePhoneRig {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Task> operations;

    SystemRandom random;
    DeviceIdentity identity = DeviceIdentity::generate("Test Desk", SystemClock().wallMillis(), random);
    SimulatedPhoneServer server;
    SimulatedPhoneBulkServer bulk{server.identity()};
    std::shared_ptr<MacRouter> router = std::make_shared<MacRouter>();
    std::shared_ptr<TLSTargetDialer> dialer = std::make_shared<TLSTargetDialer>(
        identity, TLSDialer::defaultTimeout, context.get_executor(), SystemSleeper::shared(), nullptr);
    std::vector<std::shared_ptr<PhoneSession>> sessions;

    explicit LivePhoneRig(int threadCount = 4) {
        auto ack = server.helloAck();
        ack.set_bulk_port(bulk.port());
        ack.add_capabilities("notif.listener");
        ack.add_capabilities("status.v1");
        server.setHelloAck(ack);
        for (int i = 0; i < threadCount; ++i)
            threads.emplace_back([this] { context.run(); });
    }
    ~LivePhoneRig() { stopPool(); }

    /// Closes the sessions, stops the pool and joins its threads. Call once the features have stopped.
    void stopPool() {
        if (threads.empty()) return;
        for (const auto& session : sessions)
            runToEnd([session]() -> Awaitable<void> { co_await session->rpc()->close(CloseReason::local); });
        work.reset();
        context.stop();
        for (auto& t : threads)
            t.join();
        threads.clear();
        operations.clear();
        ManualClock::drain(context);
    }

    /// Runs an operation on the pool and waits (bounded) until it has ended.
    template <class Body>
    bool runToEnd(Body body, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto done = std::make_shared<bool>(false);
        auto task = Task::spawn(context.get_executor(), [this, body, done]() -> Awaitable<void> {
            co_await body();
            std::lock_guard lock(mutex);
            *done = true;
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        operations.push_back(std::move(task));
        return changed.wait_for(lock, limit, [&] { return *done; });
    }

    /// Dials the phone, and serves its inbound envelopes through `router` from then on. Null when the
    /// connection could not be made in time.
    std::shared_ptr<PhoneSession> connect() {
        const auto phones = server.handshakesCompleted();
        std::shared_ptr<PhoneSession> session;
        const bool made = runToEnd([&]() -> Awaitable<void> {
            auto target = DialTarget::hostPort({SimulatedPhoneServer::host, server.port()});
            auto stream = co_await dialer->dial(std::move(target), PeerTrust::pinned(server.fingerprint()));
            auto rpc = RPCSession::create(
                context.get_executor(), std::make_shared<EnvelopeConnection>(context.get_executor(), stream),
                SystemSleeper::shared(), std::nullopt);
            session = PhoneSession::make(
                {.executor = context.get_executor(),
                 .rpc = rpc,
                 .ack = server.helloAck(),
                 .macNonce = Bytes(32, 0x0c),
                 .target = DialTarget::hostPort({SimulatedPhoneServer::host, server.port()}),
                 .route = Route::manual,
                 .router = router,
                 .dialer = dialer,
                 .phoneFingerprint = server.fingerprint(),
                 .phoneHost = std::string(SimulatedPhoneServer::host),
                 .clock = std::make_shared<SystemClock>()});
        });
        if (!made || !session || !server.waitForPhone(phones)) return nullptr;
        std::lock_guard lock(mutex);
        sessions.push_back(session);
        operations.push_back(
            Task::spawn(context.get_executor(), [session]() -> Awaitable<void> { co_await session->run(); }));
        return session;
    }

    /// Ends a session as a dropped connection does.
    void drop(const std::shared_ptr<PhoneSession>& session) {
        runToEnd([session]() -> Awaitable<void> { co_await session->rpc()->close(CloseReason::local); });
    }
};

} // namespace velmora::test
