// A phone floods the roads that end at a front end: the desktop client connected to the simulated
// phone over TLS on 127.0.0.1, the command-line client's shell and standard output on top (a pipe a
// thread reads, or one nobody reads). Each run reports what the phone sent, how far the process's
// peak resident size rose above where it stood before (VmHWM after "5" was written to
// /proc/self/clear_refs), that growth per byte sent, where the resident size settled once the flood
// was over (endGrowthMB), and the longest a `status` command took during the flood. The simulated
// phone lives in the same process: its copies of what it sends are counted too, so these are upper
// bounds for the client. The process places large buffers as the program does.
//
// Floods, sizes as arguments (defaults in brackets keep a run to seconds):
// - phoneTexts/reading, phoneTexts/notReading: --texts [300] clipboard texts of --textBytes
//   [1000000] bytes, each the phone's newest clip, printed by the shell as "event clip" lines;
// - bigClips: --clips [7] phone clips of --reps [10] PNG representations of --repBytes [5000000]
//   bytes each (a clip past its bytes is not applied; the phone's blobs still travel). The phone
//   makes each frame of them as it sends it, so they are not counted; the end is read half a second
//   after the last answer.
//
//   FrontEndFloodBenchmark --texts=3000 [--benchmark_filter=phoneTexts]

#include "../Common/FloodMeasure.h"
#include "VelmoraCLI/DesktopShellClient.h"
#include "VelmoraCLI/ShellOutput.h"
#include "VelmoraCore/LargeBuffers.h"
#include "VelmoraDesktop/DesktopShell.h"
#include "VelmoraDesktopTests/DesktopScenarioRig.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using velmora::bench::peakBytes;
using velmora::bench::resetPeak;
using velmora::bench::statusKB;
using namespace std::chrono_literals;

namespace {

std::map<std::string, long> sizes = {
    {"texts", 300}, {"textBytes", 1'000'000}, {"clips", 7}, {"reps", 10}, {"repBytes", 5'000'000},
};

std::size_t size(const std::string& name) {
    return static_cast<std::size_t>(sizes.at(name));
}

// The shell of the program over the rig's client, its output on a pipe.
struct FrontEnd {
    DesktopScenario& rig;
    int fds[2] = {-1, -1};
    std::optional<ShellOutput> out;
    std::optional<DesktopShell> shell;
    std::thread reader;
    double slowestStatusMs = 0;

    FrontEnd(DesktopScenario& scenario, bool reading) : rig(scenario) {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        out.emplace(fds[1], RedactingLogger(rig.log, "cli"));
        shell.emplace(
            rig.context.get_executor(), std::make_shared<DesktopShellClient>(rig.client),
            [this](std::string_view line) { out->line(std::string(line)); },
            [this](std::string prefix, std::string text) { out->text(std::move(prefix), std::move(text)); });
        if (reading) startReading();
    }
    void startReading() {
        reader = std::thread([fd = fds[0]] {
            char buffer[1 << 16];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
        });
    }
    bool handle(const std::string& line) {
        const auto start = std::chrono::steady_clock::now();
        const bool done = rig.run([this, line]() -> Awaitable<void> { co_await shell->handle(line); }, 30s);
        slowestStatusMs = std::max(
            slowestStatusMs,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        return done;
    }
    // Quits, lets the output drain (reading it now if nobody did) and closes the pipe.
    void end() {
        rig.run([this]() -> Awaitable<void> { co_await shell->handle("quit"); }, 30s);
        if (!reader.joinable()) startReading();
        shell.reset();
        out.reset();
        ::close(fds[1]);
        reader.join();
        ::close(fds[0]);
    }
};

void report(benchmark::State& state, double sent, double baseline) {
    const double growth = statusKB("VmHWM:") * 1024 - baseline;
    state.counters["sentMB"] = sent / 1e6;
    state.counters["peakGrowthMB"] = growth / 1e6;
    state.counters["rssPerByteSent"] = sent > 0 ? growth / sent : 0;
    state.counters["endGrowthMB"] = (statusKB("VmRSS:") * 1024 - baseline) / 1e6;
}

void phoneTexts(benchmark::State& state, bool reading) {
    for (auto _ : state) {
        DesktopScenario rig;
        const auto phone = rig.pairByCode();
        if (!phone) {
            state.SkipWithError("no pairing");
            return;
        }
        FrontEnd front(rig, reading);
        auto ready = rig.watch(rig.client->sessionReadyUpdates());
        if (!front.handle("connect " + phone->deviceID) || !ready->waitForAny([](bool up) { return up; })) {
            state.SkipWithError("the client did not connect");
            return;
        }
        const double baseline = resetPeak();
        front.slowestStatusMs = 0;
        double sent = 0;
        const auto texts = size("texts");
        for (std::size_t i = 0; i < texts; ++i) {
            std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
            reps.emplace_back(VLClipRepresentation::PLAIN_TEXT,
                              Bytes(size("textBytes"), static_cast<std::uint8_t>('a' + i % 26)));
            sent += static_cast<double>(size("textBytes"));
            rig.phone(
                [&]() -> Awaitable<void> {
                    co_await rig.phoneClipboard->copy(std::move(reps), static_cast<std::int64_t>(i + 1));
                },
                60s);
            if (i % 50 == 0 && !front.handle("status")) {
                state.SkipWithError("status was not answered");
                return;
            }
            rig.log->clear(); // the rig's own record of the log lines
        }
        const double slowest = front.slowestStatusMs;
        front.end();
        rig.log->clear();
        report(state, sent, baseline);
        state.counters["slowestStatusMs"] = slowest;
    }
}

void bigClips(benchmark::State& state) {
    for (auto _ : state) {
        DesktopScenario rig;
        const auto phone = rig.pairByCode();
        if (!phone || !rig.connect(phone->deviceID) ||
            !rig.bulk.endpoints().waitFor(VLBulkAttach::CLIPBOARD)) {
            state.SkipWithError("the client did not connect");
            return;
        }
        const double baseline = resetPeak();
        double sent = 0;
        std::size_t applied = 0;
        std::size_t answered = 0;
        for (std::size_t c = 0; c < size("clips"); ++c) {
            std::vector<SimulatedPhoneClipboard::FilledRep> reps;
            for (std::size_t r = 0; r < size("reps"); ++r) {
                reps.push_back(
                    {VLClipRepresentation::PNG, size("repBytes"), static_cast<std::uint8_t>(c + r)});
                sent += static_cast<double>(size("repBytes"));
            }
            rig.phone(
                [&]() -> Awaitable<void> {
                    auto ack = co_await rig.phoneClipboard->copyFilled(std::move(reps),
                                                                       static_cast<std::int64_t>(c + 1));
                    if (ack) ++answered;
                    if (ack && ack->applied()) ++applied;
                },
                120s);
            rig.log->clear();
        }
        // The last clip's bytes are let go of after its answer, and the free pages after that.
        std::this_thread::sleep_for(500ms);
        report(state, sent, baseline);
        state.counters["applied"] = static_cast<double>(applied);
        state.counters["answered"] = static_cast<double>(answered);
    }
}

} // namespace

BENCHMARK_CAPTURE(phoneTexts, reading, true)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(phoneTexts, notReading, false)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(bigClips)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
    mapLargeBuffersApart();
    // --name=value sets a flood's size; everything else goes to the benchmark library.
    return bench::runWithSizes(argc, argv, sizes);
}
