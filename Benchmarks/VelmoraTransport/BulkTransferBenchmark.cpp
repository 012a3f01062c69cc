// Bulk transfers over the in-memory stream, with SHA-256 on both ends, against bare SHA-256 of the
// same bytes.
//
// Run the figures and their baselines interleaved, so that a loaded machine weighs on both alike:
//   BulkTransferBenchmark --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true

#include "../Common/Sha256Baseline.h"
#include "Support/MemoryStream.h"
#include "VelmoraCrypto/VLCrypto.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/BulkChannel.h"
#include "VelmoraTransport/BulkIntegrityError.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;

namespace {

using bench::pattern;

// CPU time of the whole process, every thread's, in milliseconds.
double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The process's CPU time per iteration, beside the wall time: on a machine whose cores are all
// taken, the scheduler gives a process a share of them, and a transfer then goes at that share
// divided by the CPU time it needs.
class ProcessCpu {
public:
    explicit ProcessCpu(benchmark::State& state) : state_(state) {}
    void resume() { start_ = processCpuMs(); }
    void pause() { spent_ += processCpuMs() - start_; }
    ~ProcessCpu() {
        state_.counters["process_cpu_ms"] = benchmark::Counter(spent_, benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    double start_ = 0;
    double spent_ = 0;
};

const Bytes& patternOf(std::size_t size) {
    static std::mutex mutex;
    static std::vector<std::pair<std::size_t, Bytes>> made;
    std::lock_guard lock(mutex);
    for (const auto& [s, bytes] : made)
        if (s == size) return bytes;
    made.emplace_back(size, pattern(size));
    return made.back().second;
}

// The least a receiver does: one SHA-256 pass over the bytes.
void bareSha256(benchmark::State& state) {
    const auto& data = patternOf(static_cast<std::size_t>(state.range(0)));
    ProcessCpu cpu(state);
    cpu.resume();
    for (auto _ : state) {
        auto digest = StreamingSha256::digest(data);
        benchmark::DoNotOptimize(digest);
    }
    cpu.pause();
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(bareSha256)->Arg(8 << 20)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

// The least a receiver that hands out the transfer as one new buffer does: the SHA-256 pass, and the
// bytes copied into a buffer of the transfer's size allocated for it.
void bareSha256IntoNewBuffer(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto& data = patternOf(size);
    for (auto _ : state) {
        StreamingSha256 hasher;
        Bytes out;
        out.reserve(size);
        for (std::size_t at = 0; at < size; at += 64 * 1024) {
            const auto part = ByteView(data).subspan(at, std::min<std::size_t>(64 * 1024, size - at));
            hasher.update(part);
            out.insert(out.end(), part.begin(), part.end());
        }
        auto digest = hasher.finish();
        benchmark::DoNotOptimize(digest);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(bareSha256IntoNewBuffer)->Arg(8 << 20)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

// A receiver that checks the digest as the chunks pass and keeps nothing (as a download into a file
// does, without the file).
class DigestSink final : public TransferSink {
public:
    void write(std::uint64_t offset, Bytes data) override {
        if (offset != received_) throw BulkIntegrityError("out-of-order chunk");
        received_ += data.size();
        hasher_.update(data);
    }
    void finish(ByteView sha256) override { done_.set_value(VLCrypto::equal(hasher_.finish(), sha256)); }
    void fail(std::exception_ptr) noexcept override { done_.set_value(false); }
    std::future<bool> done() { return done_.get_future(); }

private:
    std::uint64_t received_ = 0;
    StreamingSha256 hasher_;
    std::promise<bool> done_;
};

// Two channels joined by an in-memory stream pair; with one thread both run on one io_context, with
// two each runs on an io_context of its own with its own thread (sender and receiver on two
// threads); each channel also has its hashing thread. Each iteration sends one transfer from one
// channel and receives it on the other: whole with `receive` told the size (kind 0), or through a
// digest-checking sink registered with `expect` (kind 1), which hashes on the receiving thread.
void transfer(benchmark::State& state, int kind) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    const auto& data = patternOf(size);
    asio::io_context sending;
    asio::io_context receivingOwn;
    auto& receiving = threads > 1 ? receivingOwn : sending;
    auto sendingGuard = asio::make_work_guard(sending);
    auto receivingGuard = asio::make_work_guard(receivingOwn);
    std::vector<std::thread> runners;
    runners.emplace_back([&] { sending.run(); });
    runners.emplace_back([&] { receivingOwn.run(); });

    // A window like the TLS stream's: the sender waits while 4 MiB are unread, as over a socket.
    auto pair = test::MemoryStreamPair::make();
    pair.local->setCapacity(4 << 20);
    // Each hashes on a thread of its own, as the session's channels do.
    const auto hashing = BulkChannel::Hashing::ownThread;
    auto sender =
        BulkChannel::make(sending.get_executor(), pair.local, size, 0, RedactingLogger::none(), hashing);
    auto receiver =
        BulkChannel::make(receiving.get_executor(), pair.remote, size, 0, RedactingLogger::none(), hashing);
    std::uint64_t id = 0;
    {
        ProcessCpu cpu(state);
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
            auto sink = std::make_shared<DigestSink>();
            auto checked = sink->done();
            if (kind == 1) {
                std::promise<void> registered;
                asio::co_spawn(receiving, receiver->expect(id, sink),
                               [&](std::exception_ptr) { registered.set_value(); });
                registered.get_future().wait();
            }
            state.ResumeTiming();
            cpu.resume();
            if (kind == 0) {
                asio::co_spawn(receiving, receiver->receive(id, size, size),
                               [&](std::exception_ptr e, Bytes got) {
                                   if (e || got.size() != size) failed = true;
                                   complete();
                               });
            }
            asio::co_spawn(sending, sender->send(id, std::move(copy)), [&](std::exception_ptr e) {
                if (e) failed = true;
                complete();
            });
            if (kind == 1) {
                if (!checked.get()) failed = true;
                complete();
            }
            finished.get_future().wait();
            cpu.pause();
            if (failed) {
                state.SkipWithError("transfer failed");
                break;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));

    sender->close();
    receiver->close();
    sendingGuard.reset();
    receivingGuard.reset();
    for (auto& r : runners)
        r.join();
}

void bulkTransfer(benchmark::State& state) {
    transfer(state, 0);
}
BENCHMARK(bulkTransfer)
    ->Args({8 << 20, 1})
    ->Args({8 << 20, 2})
    ->Args({256 << 20, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void bulkTransferToDigestSink(benchmark::State& state) {
    transfer(state, 1);
}
BENCHMARK(bulkTransferToDigestSink)
    ->Args({8 << 20, 2})
    ->Args({256 << 20, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
