// How late the 2 ms realtime ticker fires on this machine: each tick's delay behind its deadline,
// on an otherwise idle realtime queue. The receive pipelines want it within a 500 µs leeway.

#include "FeatureMirroring/RealtimeTicker.h"
#include "VelmoraTransport/RealtimeQueue.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

void tickerLateness(benchmark::State& state) {
    constexpr int ticks = 2'500; // 5 s
    const auto interval = std::chrono::milliseconds(2);
    std::vector<double> lateUs;
    for (auto _ : state) {
        RealtimeQueue queue("bench-ticker");
        std::vector<Clock::time_point> at;
        at.reserve(ticks);
        std::atomic<int> count{0};
        {
            RealtimeTicker ticker(interval, queue.executor(), [&] {
                if (count.load() < ticks) {
                    at.push_back(Clock::now());
                    ++count;
                }
            });
            while (count.load() < ticks)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ticker.cancel();
        }
        queue.sync([] {});
        // Each tick's deadline as the ticker keeps it: one interval after the previous deadline, or
        // the previous tick's own time when that came more than an interval late (the ticker skips
        // rather than bursts). The first tick is the origin.
        auto deadline = at[0];
        for (int n = 1; n < ticks; ++n) {
            auto next = deadline + interval;
            if (next + interval < at[n - 1]) next = at[n - 1];
            lateUs.push_back(std::chrono::duration<double, std::micro>(at[n] - next).count());
            deadline = next;
        }
    }
    std::sort(lateUs.begin(), lateUs.end());
    auto q = [&](double p) {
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
