// The drift-correcting resampler: nanoseconds per output sample (one channel's value of one frame)
// for 10 ms blocks at a ratio off 1 by 500 ppm, mono and stereo.

#include "FeatureMicrophone/Resampler.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace velmora;

namespace {

void resample(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    std::vector<float> block(480 * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01));
    Resampler resampler(channels);
    std::vector<float> out;
    out.reserve(block.size() * 2);
    std::size_t produced = 0;
    for (auto _ : state) {
        out.clear();
        resampler.process(block, 1.0005, out);
        produced += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["nsPerSample"] = benchmark::Counter(
        static_cast<double>(produced), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(resample)->ArgName("channels")->Arg(1)->Arg(2);
