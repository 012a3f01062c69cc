// How late the 2 ms realtime ticker fires on this machine: each tick's delay behind its deadline,
// on an otherwise idle realtime queue. The receive pipelines want it within a 500 µs leeway.

#include "FeatureMirroring/RealtimeTicker.h"
#include "VelmoraTransport/RealtimeQueue.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// Collects one lateness sample per tick on the realtime queue while the benchmark thread sleeps
// and polls a counter, then sorts the samples and reports percentiles, the maximum and the share
// above 500 µs. The sample vector has no lock: the callback alone appends to it, and it is read
// only after the ticker is gone.
void tickerLateness(benchmark::State& state) {
    constexpr int ticks = 2'500; // 5 s
    const auto interval = std::chrono::milliseconds(2);
    std::vector<double> lateUs;
    for (auto _ : state) {
        RealtimeQueue queue("bench-ticker");
        std::atomic<int> count{0};
        std::unique_ptr<RealtimeTicker> ticker;
        // The callback dereferences `ticker`, which is assigned only once make_unique returns;
        // ticks before that must do nothing.
        std::atomic<bool> armed{false};
        ticker = std::make_unique<RealtimeTicker>(interval, queue.executor(), [&] {
            // Read first, so the callback's own work is not counted as lateness.
            const auto now = Clock::now();
            if (!armed.load() || count.load() >= ticks) return;
            lateUs.push_back(std::chrono::duration<double, std::micro>(now - ticker->scheduledFor()).count());
            // Counted after the append, so reaching `ticks` means the last sample is stored.
            ++count;
        });
        armed = true;
        while (count.load() < ticks)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ticker->cancel();
        queue.sync([] {});
        ticker.reset();
    }
    std::sort(lateUs.begin(), lateUs.end());
    auto q = [&](double p) {
        // With 2,500 samples, p = 0.999 gives 2497.5, cut to index 2497; the min keeps p = 1 in
        // range.
        return lateUs[std::min(lateUs.size() - 1, static_cast<std::size_t>(p * lateUs.size()))];
    };
    state.counters["late_p50_us"] = q(0.5);
    state.counters["late_p99_us"] = q(0.99);
    state.counters["late_p999_us"] = q(0.999);
    state.counters["late_max_us"] = lateUs.back();
    state.counters["over_500us_share"] =
        static_cast<double>(std::count_if(lateUs.begin(), lateUs.end(), [](double v) { return v > 500; })) /
        static_cast<double>(lateUs.size());
}
BENCHMARK(tickerLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
