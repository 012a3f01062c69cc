// Request/reply round trips between two RPC sessions joined by the in-memory stream: the computer's
// session asks, the other session's consumer answers from its inbound requests. Everything runs on
// one io_context on the benchmark's thread, so the figure is the cost of the code, not of a network.
// Each figure comes with the allocations and the exceptions per round trip.

#include "Support/AllocationCounter.h"
#include "Support/MemoryStream.h"
#include "Support/ThrowCounter.h"
#include "VelmoraCore/ManualClock.h"
#include "VelmoraTransport/RPCSession.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <optional>

using namespace velmora;
using namespace velmora::test;

namespace {

// Allocations and exceptions per round trip, as counters of the benchmark.
class PerRoundTrip {
public:
    PerRoundTrip() : allocations_(allocationCount.load()), exceptions_(exceptionsRaised()) {}
    void report(benchmark::State& state, std::int64_t roundTrips) const {
        const auto n = static_cast<double>(std::max<std::int64_t>(roundTrips, 1));
        state.counters["allocs/rt"] = static_cast<double>(allocationCount.load() - allocations_) / n;
        state.counters["throws/rt"] = static_cast<double>(exceptionsRaised() - exceptions_) / n;
    }

private:
    std::uint64_t allocations_;
    std::uint64_t exceptions_;
};

struct SessionPair {
    asio::io_context context;
    ManualClock clock;
    MemoryStreamPair pair = MemoryStreamPair::make();
    std::shared_ptr<RPCSession> computer;
    std::shared_ptr<RPCSession> phone;
    Task responder;

    SessionPair() {
        auto ex = context.get_executor();
        computer =
            RPCSession::create(ex, std::make_shared<EnvelopeConnection>(ex, pair.local), clock, std::nullopt);
        phone = RPCSession::create(ex, std::make_shared<EnvelopeConnection>(ex, pair.remote), clock,
                                   std::nullopt);
        responder = Task::spawn(ex, [this]() -> Awaitable<void> {
            while (auto request = co_await phone->requests().next()) {
                VLEnvelope reply;
                reply.mutable_clock_sync_reply()->set_t0_us(request->clock_sync_request().t0_us());
                co_await phone->reply(*request, std::move(reply));
            }
        });
    }

    ~SessionPair() {
        responder.cancel();
        auto closer = Task::spawn(context.get_executor(), [this]() -> Awaitable<void> {
            co_await computer->close(CloseReason::local);
            co_await phone->close(CloseReason::local);
        });
        ManualClock::drain(context);
    }

    void runUntil(const Task& task) {
        while (!task.done())
            context.run_one();
    }
};

VLEnvelope clockSyncRequest(std::uint64_t t0) {
    VLEnvelope envelope;
    envelope.mutable_clock_sync_request()->set_t0_us(t0);
    return envelope;
}

// One request at a time: the latency of a round trip.
void sequentialRoundTrips(benchmark::State& state) {
    SessionPair sessions;
    std::uint64_t t0 = 0;
    std::optional<PerRoundTrip> counted;
    auto caller = Task::spawn(sessions.context.get_executor(), [&]() -> Awaitable<void> {
        // One round trip first, so that the counts leave out what the first one sets up.
        co_await sessions.computer->request(clockSyncRequest(++t0), RPCTimeouts::defaultTimeout);
        counted.emplace();
        for (auto _ : state) {
            auto reply =
                co_await sessions.computer->request(clockSyncRequest(++t0), RPCTimeouts::defaultTimeout);
            benchmark::DoNotOptimize(reply);
        }
    });
    sessions.runUntil(caller);
    state.SetItemsProcessed(state.iterations());
    counted->report(state, state.iterations());
}
BENCHMARK(sequentialRoundTrips);

// Several callers with a request each in flight at all times: the throughput of one session.
void concurrentRoundTrips(benchmark::State& state) {
    SessionPair sessions;
    const auto callerCount = state.range(0);
    const auto perCaller = static_cast<int>(state.range(1));
    const PerRoundTrip counted;
    for (auto _ : state) {
        std::vector<Task> callers;
        for (std::int64_t c = 0; c < callerCount; ++c)
            callers.push_back(Task::spawn(sessions.context.get_executor(), [&]() -> Awaitable<void> {
                for (int i = 0; i < perCaller; ++i)
                    benchmark::DoNotOptimize(co_await sessions.computer->request(
                        clockSyncRequest(static_cast<std::uint64_t>(i)), RPCTimeouts::defaultTimeout));
            }));
        for (const auto& caller : callers)
            sessions.runUntil(caller);
    }
    state.SetItemsProcessed(state.iterations() * callerCount * perCaller);
    counted.report(state, state.iterations() * callerCount * perCaller);
}
BENCHMARK(concurrentRoundTrips)->Args({16, 64});

} // namespace
