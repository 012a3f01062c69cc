// Ten minutes of the phone's microphone on the manual clock, with the phone's clock drifting by ±300
// or ±1,000 ppm, read at 480- or 1,024-frame periods. Stereo Opus with redundant copies, into the
// mono ring the virtual microphone makes. Three networks: impaired (jitter of 0-60 ms, bursty loss of
// 2 % in bursts of about 3, 2 % reordered), calm (a jitter of 0-2 ms only, which keeps the jitter
// buffer's target at its minimum), where the drift correction shows on its own, and fast (1 ms, no
// jitter: a frame arrives just after its capture, the hardest case for a reader that takes several
// frames at a time).
//
// Reported per run (one iteration each):
// - underrunFramesPerMin: frames the reader had to fill with silence, per minute (after 0.2 s);
// - concealed, skipped, late, recovered: the jitter buffer's counts over the ten minutes;
// - matchedShare: share of the compared output windows that matched the captured signal;
// - latencyMs, latencyP95Ms: capture-to-reader latency over the last five minutes (median, 95th
//   percentile), measured by cross-correlation;
// - targetFrames: the jitter buffer's mean target depth over the last five minutes;
// - offsetMs: how far the buffered audio sits from the jitter buffer's target (the drift
//   corrector's smoothed error) over the last five minutes, in milliseconds;
// - settleS: when the drift corrector's smoothed error first came within ±0.25 frames (2.5 ms, 125
//   ppm of ratio) of its mean over the last five minutes: the time drift correction takes to absorb
//   the drift. (It does not stay there: the buffered depth is measured in whole frames plus the
//   resampler's remainder, so as the phone's frames slip past the pulls, one frame per 1/drift, the
//   error swings by up to a frame around its mean.)
// - ratioPPM: the resampling ratio at the end, parts per million off 1.

#include "FeatureMicrophoneTests/MicLoopSimulation.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

constexpr double second = 1e9;

void impairedRun(benchmark::State& state) {
    const double ppm = static_cast<double>(state.range(0));
    const int quantum = static_cast<int>(state.range(1));
    const auto network = state.range(2); // 0 calm, 1 impaired, 2 fast
    constexpr double minutes = 10;

    for (auto _ : state) {
        MicLoopConfig config;
        config.phone.codec = AudioFrameCodec::opus;
        config.phone.channels = 2;
        config.phone.driftPPM = ppm;
        config.quantum = quantum;
        config.network.delay = 5ms;
        if (network == 1) {
            config.network = ImpairmentProfile::bursty(0.02, 3);
            config.network.delay = 5ms;
            config.network.jitter = 60ms;
            config.network.reorder = 0.02;
        } else if (network == 0) {
            config.network.jitter = 2ms;
        } else {
            config.network.delay = 1ms;
        }
        config.networkSeed = 11;
        config.tracker.goodCorrelation = 0.85;
        config.tracker.everyNth = 10;
        MicLoopSimulation sim(config);

        struct Sample {
            double at, ratio, error, target;
        };
        std::vector<Sample> samples;
        std::uint64_t nextSample = MicLoopSimulation::startNanos;
        sim.afterPump = [&](std::uint64_t now) {
            if (now < nextSample) return;
            nextSample += 100'000'000;
            const auto& pipeline = sim.pipeline();
            samples.push_back({static_cast<double>(now - MicLoopSimulation::startNanos) / second,
                               pipeline.ratio(), pipeline.driftError().value_or(0),
                               static_cast<double>(pipeline.targetFrames())});
        };
        sim.runFor(std::chrono::seconds(static_cast<int>(minutes * 60)));

        const double half = minutes * 60 / 2;
        std::vector<double> latencies;
        for (const auto& [at, latency] : sim.tracker().latencies)
            if ((at - MicLoopSimulation::startNanos) / second >= half) latencies.push_back(latency / 1e6);
        std::sort(latencies.begin(), latencies.end());
        double errorSum = 0, targetSum = 0;
        int count = 0;
        for (const auto& s : samples)
            if (s.at >= half && s.ratio != 1) {
                errorSum += s.error;
                targetSum += s.target;
                ++count;
            }
        const double meanError = count ? errorSum / count : 0;
        double settle = minutes * 60;
        for (const auto& s : samples)
            if (s.ratio != 1 && std::fabs(s.error - meanError) <= 0.25) {
                settle = s.at;
                break;
            }

        const auto& stats = sim.pipeline().stats();
        const auto& tracker = sim.tracker();
        state.counters["ratioPPM"] = samples.empty() ? 0 : (samples.back().ratio - 1) * 1e6;
        state.counters["underrunFramesPerMin"] = static_cast<double>(sim.underrunsAfterSettling()) / minutes;
        state.counters["concealed"] = static_cast<double>(stats.concealed);
        state.counters["skipped"] = static_cast<double>(stats.skipped);
        state.counters["late"] = static_cast<double>(stats.late);
        state.counters["recovered"] = static_cast<double>(stats.recovered);
        state.counters["matchedShare"] =
            static_cast<double>(tracker.good) / static_cast<double>(tracker.good + tracker.bad);
        state.counters["latencyMs"] = latencies.empty() ? 0 : latencies[latencies.size() / 2];
        state.counters["latencyP95Ms"] = latencies.empty() ? 0 : latencies[latencies.size() * 95 / 100];
        state.counters["targetFrames"] = count ? targetSum / count : 0;
        state.counters["offsetMs"] = count ? errorSum / count * 10 : 0;
        state.counters["settleS"] = settle;
        state.counters["doubled"] = static_cast<double>(tracker.overlaps);
    }
}

} // namespace

BENCHMARK(impairedRun)
    ->ArgNames({"ppm", "quantum", "network"})
    ->ArgsProduct({{-1000, -300, 300, 1000}, {480, 1024}, {1}})
    ->ArgsProduct({{-1000, -300, 300, 1000}, {480, 1024}, {0}})
    ->ArgsProduct({{-300, 300}, {480, 1024}, {2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
