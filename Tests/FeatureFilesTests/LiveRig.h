#pragma once

// The files client against the simulated phone over real TLS on 127.0.0.1: a control session and a
// files bulk channel opened through the phone session, the computer's side run by a small pool of
// threads with real time. Every wait is bounded.

#include "FeatureFiles/FilesClient.h"
#include "Support/AsyncTesting.h"
#include "Support/PhoneFilesLink.h"
#include "Support/SimulatedPhoneFiles.h"
#include "Support/SimulatedPhoneServer.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraSession/PhoneSession.h"
#include "VelmoraSession/TLSTargetDialer.h"
#include "VelmoraTransport/EnvelopeConnection.h"
#include "VelmoraTransportTLS/TLSDialer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace velmora::test {

/// What a coroutine run on the rig ended with.
template <class T>
using LiveOutcome = Outcome<T>;

struct LiveRig {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    SystemRandom random;
    DeviceIdentity identity = DeviceIdentity::generate("Test Desk", SystemClock().wallMillis(), random);
    SimulatedPhoneServer server;
    std::unique_ptr<SimulatedPhoneFiles> files = std::make_unique<SimulatedPhoneFiles>(server);
    std::shared_ptr<RPCSession> rpc;
    std::shared_ptr<PhoneSession> session;
    std::shared_ptr<RPCFilesTransport> transport;
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
    std::shared_ptr<FilesClient> client;
    std::vector<Task> tasks;

    explicit LiveRig(FilesClient::Options options = {.timeout = std::chrono::seconds(5),
                                                     .transferIdle = std::chrono::seconds(5)}) {
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([this] { context.run(); });
        auto ack = server.helloAck();
        ack.set_bulk_port(files->bulkPort());
        ack.add_capabilities("files.lookup");
        server.setHelloAck(ack);
        auto link =
            await([&]() { return PhoneFilesLink::connect(context.get_executor(), identity, server); });
        if (!link.value) throw std::runtime_error("the simulated phone could not be dialled");
        rpc = link.value->rpc;
        session = link.value->session;
        transport = link.value->transport;
        options.pool = pool;
        client = FilesClient::make(transport, options);
    }

    ~LiveRig() {
        for (auto& task : tasks)
            task.cancel();
        if (rpc) await([r = rpc]() { return r->close(CloseReason::local); });
        files.reset();
        server.stop();
        pool->shutDown();
        work.reset();
        // The phone has closed its sockets: the computer's streams see the end and their read loops
        // finish, which frees each channel (a loop holds its channel while it waits). Stopping at
        // once could leave a loop suspended in its connection's inbox for ever; only what still
        // waits once the rest has run out (a time-out's timer) is stopped.
        for (int i = 0; i < 300 && !context.stopped(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        context.stop();
        for (auto& thread : threads)
            thread.join();
        tasks.clear();
    }

    /// Starts the coroutine that `body()` returns on the pool; its outcome comes in the future.
    template <class Body, class T = typename detail::AwaitableValue<std::invoke_result_t<Body>>::type>
    std::future<LiveOutcome<T>> start(Body body) {
        auto done = std::make_shared<std::promise<LiveOutcome<T>>>();
        auto future = done->get_future();
        tasks.push_back(Task::spawn(context.get_executor(), [body, done]() mutable -> Awaitable<void> {
            LiveOutcome<T> outcome;
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await body();
                    outcome.value.emplace();
                } else {
                    outcome.value.emplace(co_await body());
                }
            } catch (...) {
                outcome.error = std::current_exception();
            }
            outcome.done = true;
            done->set_value(std::move(outcome));
        }));
        return future;
    }

    /// Runs the coroutine that `body()` returns on the pool and waits, at most `limit`, for its end.
    template <class Body, class T = typename detail::AwaitableValue<std::invoke_result_t<Body>>::type>
    LiveOutcome<T> await(Body body, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto future = start(std::move(body));
        if (future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "an operation did not end in time";
            tasks.back().cancel();
            return {};
        }
        return future.get();
    }
};

} // namespace velmora::test
