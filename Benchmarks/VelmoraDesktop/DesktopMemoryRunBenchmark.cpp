// The desktop client connected to the simulated phone, mirroring at 60 fps with the microphone
// running into the shared ring, for a minute (VELMORA_DESKTOP_RUN_SECONDS shortens it). One
// iteration; reported:
// - peakRssMB: the process's peak resident size (getrusage), the simulated phone and its video
//   encoder included, so an upper bound for the client;
// - settledRssMB, endRssMB, growthMB: the resident size once the first five seconds are over, at the
//   end, and the difference (no growth after the first seconds is the target);
// - framesPerSecond: frames the presenter received, over the measured part;
// - allocationsPerFrame: every operator new of the process over the measured part, per presented
//   frame (the phone's side included, so again an upper bound);
// - micSamplesPerSecond: samples the ring's reader took;
// - micSignalShare: of the reader's periods over the measured part, those that carried the phone's
//   signal rather than silence (the run fails when it is under a half).

#include "Support/AllocationCounter.h"
#include "VelmoraDesktopTests/DesktopScenarioRig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <string>

#include <sys/resource.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

double residentMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double peakMB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

/// A host's presenter that only counts and reports each shown frame back to the client.
class CountingPresenter final : public FramePresenting {
public:
    explicit CountingPresenter(std::shared_ptr<DesktopClient> client) : client_(std::move(client)) {}
    void submit(DecodedFrame frame) override {
        frames.fetch_add(1, std::memory_order_relaxed);
        client_->mirrorPresented(frame.frameID, frame.captureUs);
    }
    std::atomic<std::uint64_t> frames{0};

private:
    const std::shared_ptr<DesktopClient> client_;
};

void mirroringWithTheMicrophone(benchmark::State& state) {
    const char* configured = std::getenv("VELMORA_DESKTOP_RUN_SECONDS");
    const auto seconds = std::chrono::seconds(configured ? std::atoi(configured) : 60);
    constexpr auto settle = 5s;
    for (auto _ : state) {
        DesktopScenario rig({.width = static_cast<int>(state.range(0)),
                             .height = static_cast<int>(state.range(1)),
                             .fps = 60});
        const auto phone = rig.pairByCode();
        if (!phone || !rig.connect(phone->deviceID)) {
            state.SkipWithError("the client did not connect");
            return;
        }
        auto microphone = std::make_shared<RingMicrophone>();
        rig.run([c = rig.client, microphone]() { return c->enableMicrophone(microphone); });
        microphone->setReading(true);
        auto presenter = std::make_shared<CountingPresenter>(rig.client);
        auto started = rig.result<MirrorState>(
            [c = rig.client, presenter]() { return c->startMirror(false, presenter); }, 20s);
        if (!started.first || started.first->kind != MirrorState::Kind::live) {
            state.SkipWithError("mirroring did not start");
            return;
        }

        // The audio server's reader: the 10 ms period it declared.
        std::atomic<bool> reading{true};
        std::atomic<std::uint64_t> samples{0};
        std::atomic<std::uint64_t> periods{0};
        std::atomic<std::uint64_t> loudPeriods{0};
        std::thread reader([&] {
            while (reading) {
                const auto block = microphone->read(RingMicrophone::period);
                samples += block.size();
                double squares = 0;
                for (const float sample : block)
                    squares += static_cast<double>(sample) * sample;
                ++periods;
                // The phone's signal has an RMS level of about 0.35; silence, 0.
                if (std::sqrt(squares / RingMicrophone::period) > 0.2) ++loudPeriods;
                std::this_thread::sleep_for(10ms);
            }
        });

        std::this_thread::sleep_for(settle);
        const double settled = residentMB();
        const auto framesBefore = presenter->frames.load();
        const auto samplesBefore = samples.load();
        const auto periodsBefore = periods.load();
        const auto loudBefore = loudPeriods.load();
        const auto allocationsBefore = allocationCount.load();
        double highest = settled;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < seconds - settle) {
            std::this_thread::sleep_for(1s);
            highest = std::max(highest, residentMB());
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto frames = presenter->frames.load() - framesBefore;
        const auto allocated = allocationCount.load() - allocationsBefore;
        reading = false;
        reader.join();

        state.counters["peakRssMB"] = peakMB();
        state.counters["settledRssMB"] = settled;
        state.counters["highestRssMB"] = highest;
        state.counters["endRssMB"] = residentMB();
        state.counters["growthMB"] = residentMB() - settled;
        state.counters["framesPerSecond"] = static_cast<double>(frames) / elapsed;
        state.counters["allocationsPerFrame"] =
            frames ? static_cast<double>(allocated) / static_cast<double>(frames) : 0;
        state.counters["micSamplesPerSecond"] = static_cast<double>(samples.load() - samplesBefore) / elapsed;
        const auto measuredPeriods = std::max<std::uint64_t>(periods.load() - periodsBefore, 1);
        const double signalShare =
            static_cast<double>(loudPeriods.load() - loudBefore) / static_cast<double>(measuredPeriods);
        state.counters["micSignalShare"] = signalShare;

        rig.run([c = rig.client]() { return c->stopMirror(); });
        rig.run([c = rig.client]() { return c->disableMicrophone(); });
        if (signalShare < 0.5) state.SkipWithError("the microphone played silence");
    }
}

} // namespace

BENCHMARK(mirroringWithTheMicrophone)
    ->Args({720, 1600})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
