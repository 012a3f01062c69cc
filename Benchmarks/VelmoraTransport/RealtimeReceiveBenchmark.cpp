// Realtime datagrams received per second over loopback UDP: the client's socket drain, opening
// behind the replay window and dispatch to the handler, all on the client's queue. Allocations on
// the receive path are counted with a global allocation counter.

#include "Support/AllocationCounter.h"
#include "Support/RealtimeTestPeer.h"
#include "VelmoraTransport/RealtimeClient.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace velmora;

namespace {

using namespace std::chrono_literals;

// One client with a phone peer on 127.0.0.1; each iteration the peer sends a burst of pre-sealed
// video fragments and waits until the handler has seen them (a datagram lost on the way ends the
// wait after a short time and is simply not counted).
void realtimeReceive(benchmark::State& state) {
    const auto payloadSize = static_cast<std::size_t>(state.range(0));
    constexpr int burst = 32;
    constexpr std::size_t iterations = 2'000;
    const auto keys = test::testRealtimeKeys();
    const auto token = test::testSessionToken();
    test::RealtimeTestPeer peer(keys);
    std::atomic<std::int64_t> handled{0};
    auto client = RealtimeClient::make(
        std::string("127.0.0.1"), peer.port(), keys, token, nullptr, std::make_shared<RealtimeCounter>(),
        [] {},
        [&](RtType, ByteView payload, RtStream) {
            benchmark::DoNotOptimize(payload.data());
            handled.fetch_add(1, std::memory_order_release);
        });
    client->start();
    if (!peer.receiveRaw(5s)) {
        state.SkipWithError("no hello");
        return;
    }

    // Enough sealed datagrams for every iteration, sealed before timing starts.
    const Bytes payload(payloadSize, 0x5A);
    std::vector<Bytes> datagrams;
    const std::size_t total = static_cast<std::size_t>(burst) * iterations;
    datagrams.reserve(total);
    for (std::size_t i = 0; i < total; ++i)
        datagrams.push_back(peer.seal(RtType::videoFragment, payload));

    std::size_t next = 0;
    std::int64_t expected = 0;
    std::uint64_t allocationsBefore = test::allocationCount.load();
    for (auto _ : state) {
        if (next + burst > datagrams.size()) {
            state.SkipWithError("out of sealed datagrams");
            break;
        }
        for (int i = 0; i < burst; ++i)
            peer.sendRaw(datagrams[next++]);
        expected += burst;
        const auto deadline = std::chrono::steady_clock::now() + 50ms;
        while (handled.load(std::memory_order_acquire) < expected &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        expected = handled.load(std::memory_order_acquire);
    }
    const auto allocationsDuring = test::allocationCount.load() - allocationsBefore;
    const auto received = handled.load();
    state.SetItemsProcessed(received);
    state.SetBytesProcessed(received * static_cast<std::int64_t>(datagrams.front().size()));
    state.counters["lost"] = static_cast<double>(static_cast<std::int64_t>(next) - received);
    state.counters["allocs/datagram"] =
        received > 0 ? static_cast<double>(allocationsDuring) / static_cast<double>(received) : 0.0;
    client->close();
    client.reset();
}
BENCHMARK(realtimeReceive)
    ->Arg(100)
    ->Arg(1'100)
    ->Iterations(2'000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
