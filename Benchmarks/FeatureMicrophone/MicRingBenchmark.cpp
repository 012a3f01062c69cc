// The shared microphone ring: frames per second through write and read of 480-frame blocks on one
// thread, and between a producer and a consumer thread (the consumer spins on what is queued).

#include "VelmoraMicRing/vl_mic_ring.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
};

struct Ring {
    explicit Ring(std::uint32_t channels) {
        const auto size = vl_mic_ring_size(8192, channels);
        // aligned_alloc wants a multiple of the alignment, so the size is rounded up: 1,000 bytes
        // would give 1,127 / 128 = 8 units, or 1,024 bytes.
        block.reset(std::aligned_alloc(128, (size + 127) / 128 * 128));
        vl_mic_ring_format(block.get(), size, 8192, channels, 48'000);
        // Both handles share the one block, which has to be formatted before either attaches.
        vl_mic_ring_attach(&producer, block.get(), size);
        vl_mic_ring_attach(&consumer, block.get(), size);
    }
    std::unique_ptr<void, FreeBlock> block;
    vl_mic_ring producer{}, consumer{};
};

void writeThenRead(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    Ring ring(channels);
    std::vector<float> in(480 * channels, 0.25f), out(480 * channels);
    for (auto _ : state) {
        vl_mic_ring_write(&ring.producer, in.data(), 480);
        // Draining the 480 frames just written keeps the fill level from climbing across
        // iterations.
        vl_mic_ring_read(&ring.consumer, out.data(), 480);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 480, benchmark::Counter::kIsRate);
}

void betweenTwoThreads(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    Ring ring(channels);
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        std::vector<float> out(480 * channels);
        while (!stop.load(std::memory_order_relaxed))
            if (vl_mic_ring_fill(&ring.consumer) >= 480) vl_mic_ring_read(&ring.consumer, out.data(), 480);
    });
    std::vector<float> in(480 * channels, 0.25f);
    std::uint64_t written = 0;
    for (auto _ : state) {
        std::uint32_t n = 0;
        // A write may accept fewer frames than offered, so the rest is retried. In stereo, after
        // 300 frames the next write starts 600 floats in and offers 180.
        while (n < 480)
            n += vl_mic_ring_write(&ring.producer, in.data() + n * channels, 480 - n);
        written += n;
    }
    // Must come before the join, or the consumer would spin forever; the join must come before
    // returning, as the thread uses this function's locals.
    stop = true;
    consumer.join();
    state.counters["frames"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(writeThenRead)->ArgName("channels")->Arg(1)->Arg(2);
// Wall time makes the rate cover both threads' progress, not the producer's processor time alone.
BENCHMARK(betweenTwoThreads)->ArgName("channels")->Arg(1)->Arg(2)->UseRealTime();
