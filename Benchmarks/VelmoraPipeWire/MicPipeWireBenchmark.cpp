// The phone's microphone from the computer's receiver to the PipeWire buffer a recorder reads, in
// real time: ten seconds of the simulated phone's PCM mono sweep handed to the microphone's receiver
// when each frame leaves the phone, the pump every 2 ms (decode, render, drift correction, ring
// write), the virtual microphone's node reading the ring on PipeWire's realtime thread, and pw-record
// recording the node, in a private PipeWire session (bus, pipewire, wireplumber).
//
// corePercent: the CPU time of the whole process but the thread that watches the recording (the
// pacing thread with receiver and pipeline, the node's realtime and loop threads, libpipewire's
// own) per second of audio, as a share of one core
// (target: below 0.5 %). pipelinePercent: the pacing thread's share of it; nodePercent: the rest.
// latencyMs (median, low, high): from the phone capturing a sample to pw-record writing it, found by
// cross-correlating the recording with the phone's signal; it holds the frame's own 10 ms, the jitter
// buffer, the ring and one graph period. quantum: the graph period forced for the run (frames); the
// dummy driver of a machine without a sound card keeps real time only with long periods.

#include "FeatureMicrophone/MicReceiver.h"
#include "FeatureMicrophoneTests/MicLoopSimulation.h"
#include "Support/PipeWireRecording.h"
#include "Support/PipeWireSession.h"
#include "Support/WaitUntil.h"
#include "VelmoraPipeWire/PipeWireMicrophone.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

using namespace velmora;
using namespace velmora::test;

namespace {

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void receiveToPipeWire(benchmark::State& state) {
    const auto quantum = state.range(0);
    PipeWireSession session;
    if (!session.unavailable().empty()) {
        state.SkipWithError(("no PipeWire session: " + session.unavailable()).c_str());
        return;
    }
    session.output({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(quantum)});
    auto microphone = PipeWireMicrophone::create("velmora_microphone", "Velmora Microphone");
    if (!microphone) {
        state.SkipWithError("the node could not be made");
        return;
    }

    constexpr int seconds = 10;
    SimulatedPhoneMicrophone phone({.codec = AudioFrameCodec::pcmS16LE, .channels = 1});
    std::vector<SimulatedPhoneMicrophone::Frame> frames;
    for (int i = 0; i < seconds * 100; ++i)
        frames.push_back(phone.next());

    const auto file = session.folder() / "bench.wav";
    const auto runStart = std::chrono::steady_clock::now();
    const auto sinceStart = [runStart] {
        return static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - runStart)
                .count());
    };
    GrowthWatch growth(file, sinceStart);
    const auto recorder = session.start({"pw-record", "--target", "velmora_microphone", "--rate", "48000",
                                         "--channels", "1", "--format", "f32", file.string()});
    if (recorder < 0 || !waitUntil([&] { return microphone->reading(); })) {
        state.SkipWithError("pw-record did not link to the node");
        return;
    }

    MicStreamInfo info;
    info.codec = MicCodec::pcm;
    info.sampleRate = 48'000;
    info.channels = 1;
    info.frameSamples = 480;
    MicReceiver receiver(info, FFmpegOpusDecoder::decoders()(info), microphone->output(),
                         [&] { return static_cast<std::uint64_t>(sinceStart()); });

    double process = 0, thread = 0;
    for (auto _ : state) {
        const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double thread0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (const auto& frame : frames) {
            std::this_thread::sleep_until(runStart + std::chrono::nanoseconds(frame.sentAtNanos));
            Bytes payload = frame.payload;
            receiver.receive(RtType::audioFrame, payload);
            for (int p = 0; p < 5; ++p) {
                std::this_thread::sleep_until(runStart + std::chrono::nanoseconds(frame.sentAtNanos) +
                                              std::chrono::milliseconds(2 * p));
                receiver.pump();
            }
        }
        process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
        thread = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
    }
    session.stop(recorder, SIGINT);
    growth.finish();
    microphone->close();

    // The thread that watches the recording grow is the benchmark's own, not the path's.
    process -= growth.cpuSeconds();
    state.counters["corePercent"] = process / seconds * 100;
    state.counters["pipelinePercent"] = thread / seconds * 100;
    state.counters["nodePercent"] = (process - thread) / seconds * 100;
    state.counters["quantum"] = static_cast<double>(quantum);

    const auto wav = Wav::read(file);
    const auto first = wav ? growth.firstSampleNanos(wav->dataOffset) : std::nullopt;
    if (!first) {
        state.SkipWithError("no recording");
        return;
    }
    SignalTracker::Options options;
    options.goodCorrelation = 0.95;
    SignalTracker tracker(
        1, 1, [&](double source) { return phone.captureNanos(source); },
        [&](double nanos) { return phone.sourceAt(nanos); }, options);
    for (std::size_t at = 0; at + 480 <= wav->samples.size(); at += 480)
        tracker.add(std::span(wav->samples).subspan(at, 480),
                    *first + static_cast<double>(at) * 1e9 / 48'000);
    std::vector<double> latencies;
    for (const auto& [at, latency] : tracker.latencies)
        latencies.push_back(latency / 1e6);
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["latencyMs"] = latencies[latencies.size() / 2];
        state.counters["latencyLowMs"] = latencies.front();
        state.counters["latencyHighMs"] = latencies.back();
    }
    state.counters["goodWindows"] = static_cast<double>(tracker.good);
    state.counters["badWindows"] = static_cast<double>(tracker.bad);
}

} // namespace

BENCHMARK(receiveToPipeWire)->ArgName("quantum")->Arg(2048)->Iterations(1)->Unit(benchmark::kSecond);
