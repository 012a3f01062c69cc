// Bulk transfers over the in-memory stream, with SHA-256 on both ends, against bare SHA-256 of the
// same bytes.

#include "../Common/Sha256Baseline.h"
#include "Support/MemoryStream.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/BulkChannel.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;

namespace {

using bench::pattern;

void bareSha256(benchmark::State& state) {
    bench::oneShotSha256(state);
}
BENCHMARK(bareSha256)->Arg(8 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

// Two channels joined by an in-memory stream pair, on an io_context run by `threads` threads; each
// iteration sends one transfer from one channel and receives it whole on the other.
void bulkTransfer(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    const auto data = pattern(size);
    asio::io_context context;
    auto guard = asio::make_work_guard(context);
    std::vector<std::thread> runners;
    for (int i = 0; i < threads; ++i)
        runners.emplace_back([&] { context.run(); });

    auto pair = test::MemoryStreamPair::make();
    auto sender = BulkChannel::make(context.get_executor(), pair.local, size);
    auto receiver = BulkChannel::make(context.get_executor(), pair.remote, size);
    std::uint64_t id = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Bytes copy = data; // the caller hands its buffer over
        ++id;
        std::atomic<int> done{0};
        std::atomic<bool> failed{false};
        std::promise<void> finished; // the waiting thread sleeps instead of taking a core
        const auto complete = [&] {
            if (done.fetch_add(1) == 1) finished.set_value();
        };
        state.ResumeTiming();
        asio::co_spawn(context, receiver->receive(id, size), [&](std::exception_ptr e, Bytes got) {
            if (e || got.size() != size) failed = true;
            complete();
        });
        asio::co_spawn(context, sender->send(id, std::move(copy)), [&](std::exception_ptr e) {
            if (e) failed = true;
            complete();
        });
        finished.get_future().wait();
        if (failed) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));

    sender->close();
    receiver->close();
    guard.reset();
    for (auto& r : runners)
        r.join();
}
BENCHMARK(bulkTransfer)
    ->Args({8 << 20, 1})
    ->Args({8 << 20, 2})
    ->Args({32 << 20, 1})
    ->Args({32 << 20, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
