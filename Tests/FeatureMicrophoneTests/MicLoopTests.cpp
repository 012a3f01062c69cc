// The microphone path end to end on the manual clock: the simulated phone's microphone, the seeded
// network model, the pipeline, the shared ring and a consumer reading it at its own period, checked
// against the captured signal by cross-correlation (see MicLoopSimulation.h).

#include "MicLoopSimulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

constexpr double ms = 1e6;
constexpr double second = 1e9;

struct Span {
    double lowest = 1e300, highest = -1e300;
    std::size_t count = 0;
};

// The latencies of the good windows that play between `from` and `to` (seconds after the start).
Span latencies(const SignalTracker& tracker, double from, double to) {
    Span span;
    const double start = static_cast<double>(MicLoopSimulation::startNanos);
    for (const auto& [at, latency] : tracker.latencies)
        if (at >= start + from * second && at < start + to * second) {
            span.lowest = std::min(span.lowest, latency);
            span.highest = std::max(span.highest, latency);
            ++span.count;
        }
    return span;
}

double goodShare(const SignalTracker& tracker) {
    return static_cast<double>(tracker.good) / static_cast<double>(tracker.good + tracker.bad);
}

std::string describe(const MicLoopSimulation& sim) {
    const auto& t = sim.tracker();
    const auto& s = sim.pipeline().stats();
    std::string text = "good " + std::to_string(t.good) + " bad " + std::to_string(t.bad) + " silent " +
                       std::to_string(t.silent) + " doubled " + std::to_string(t.overlaps) + " gaps " +
                       std::to_string(t.gaps) + " pauses " + std::to_string(t.pauses) + " concealed " +
                       std::to_string(s.concealed) + " late " + std::to_string(s.late) + " skipped " +
                       std::to_string(s.skipped) + " recovered " + std::to_string(s.recovered) + " resets " +
                       std::to_string(sim.decoder().resets) + " underruns " +
                       std::to_string(sim.underrunsAfterSettling());
    for (const auto& jump : t.jumps)
        text += "; jump of " + std::to_string(jump.frames) + " frames at " +
                std::to_string(jump.atNanos / second - 1) + " s";
    return text;
}

// Latency a clean network of `delay` gives at least: the frame's own 10 ms, the delay and the
// jitter buffer's one frame; and at most, beyond that, the frame being played, the ring's fill
// (one reader period plus 2 ms), one reader period, and `slack`.
void expectLatencyBetweenBounds(const Span& span, double delay, int quantum, double slack) {
    const double lowest = 10 * ms + delay + 10 * ms;
    const double highest = lowest + 10 * ms + (quantum + 96) * 1e9 / 48'000 + quantum * 1e9 / 48'000 + slack;
    ASSERT_GT(span.count, 0u);
    EXPECT_GE(span.lowest, lowest);
    EXPECT_LE(span.highest, highest);
}

} // namespace

// The judge itself: a played signal with one edit a second in (within a window): silence of any
// length (a ring the reader found dry), or whole frames left out or played again (the jitter
// buffer's cut, a fault). The tracker follows the signal on after it and names the edit; silence is
// never taken for audio played again nor the other way round.
TEST(SignalTracker, NamesAnEditOfAnyLengthAndFollowsTheSignalAfterIt) {
    struct Case {
        const char* name;
        double silence; // frames of silence put in
        double skipped; // frames of the signal left out (negative: played again)
        std::uint64_t pauses, gaps, overlaps;
    };
    const Case cases[] = {
        {"silence of 300 frames", 300, 0, 1, 0, 0},
        {"silence of two whole frames", 960, 0, 1, 0, 0},
        {"two whole frames left out", 0, 960, 0, 1, 0},
        {"two whole frames played again", 0, -960, 0, 0, 1},
    };
    constexpr double rate = MicTestSignal::sampleRate;
    for (const auto& c : cases) {
        SignalTracker tracker(
            1, 1, [](double source) { return source * second / rate; },
            [](double nanos) { return nanos * rate / second; }, {});
        // Three seconds of output read in blocks of 480, each played 50 ms after its capture until
        // the edit at one second.
        std::vector<float> output;
        MicTestSignal::render(0, 48'100, 1, 1, output);
        output.insert(output.end(), static_cast<std::size_t>(c.silence), 0.0f);
        MicTestSignal::render(48'100 + c.skipped, 96'000, 1, 1, output);
        for (std::size_t at = 0; at + 480 <= output.size(); at += 480)
            tracker.add(std::span(output).subspan(at, 480),
                        static_cast<double>(at) * second / rate + 50 * ms);
        EXPECT_EQ(tracker.pauses, c.pauses) << c.name;
        EXPECT_EQ(tracker.gaps, c.gaps) << c.name;
        EXPECT_EQ(tracker.overlaps, c.overlaps) << c.name;
        EXPECT_GT(goodShare(tracker), 0.95) << c.name << ": good " << tracker.good << " bad " << tracker.bad;
    }
}

// Clocks apart by up to 1,000 ppm on a clean network: the drift corrector absorbs the difference,
// the reader never runs dry, nothing is doubled or skipped, and the latency stays put.
TEST(MicLoop, ClockDriftIsAbsorbed) {
    struct Case {
        double ppm;
        int quantum;
    };
    for (const auto& c : {Case{-300, 480}, Case{300, 480}, Case{1000, 480}, Case{-1000, 480},
                          Case{-300, 1024}, Case{300, 1024}, Case{1000, 1024}, Case{-1000, 1024}}) {
        SCOPED_TRACE("drift " + std::to_string(c.ppm) + " ppm, reader period " + std::to_string(c.quantum));
        MicLoopConfig config;
        config.phone.driftPPM = c.ppm;
        config.quantum = c.quantum;
        config.network.delay = 5ms;
        MicLoopSimulation sim(config);
        sim.runFor(16s);
        const auto& tracker = sim.tracker();
        EXPECT_EQ(sim.underrunsAfterSettling(), 0u);
        EXPECT_EQ(tracker.overlaps, 0u) << describe(sim);
        EXPECT_EQ(tracker.gaps, 0u) << describe(sim);
        EXPECT_EQ(tracker.pauses, 0u) << describe(sim);
        if (c.ppm > -1000) {
            EXPECT_EQ(sim.pipeline().stats().concealed, 0u) << describe(sim);
            EXPECT_GT(goodShare(tracker), 0.99) << describe(sim);
        }
        // At -1,000 ppm the corrector's range runs out (it can stretch by 500 ppm per frame of
        // shortfall, and the buffer cannot fall much below its target of one frame): now and then
        // a frame arrives after its slot and is concealed, but the timeline holds.
        const auto steady = latencies(tracker, 12, 16);
        EXPECT_LT(steady.highest - steady.lowest, 5 * ms);
        expectLatencyBetweenBounds(steady, 5 * ms, c.quantum, 20 * ms);
    }
}

// A reader of 1,024 frames on a network that delivers within a few milliseconds: the pump takes two
// or three frames at once just after each read, and whatever the phase between the phone's frames
// and the reader's cycle, the jitter buffer keeps a frame in hand at the low point of it.
TEST(MicLoop, AReaderOf1024FramesOnAFastNetworkConcealsNothing) {
    for (const auto delay : {0us, 500us, 1000us, 2000us, 3000us}) {
        SCOPED_TRACE("delay " + std::to_string(delay.count()) + " us");
        MicLoopConfig config;
        config.phone.driftPPM = 40;
        config.quantum = 1024;
        config.network.delay = delay;
        MicLoopSimulation sim(config);
        sim.runFor(10s);
        EXPECT_EQ(sim.pipeline().stats().concealed, 0u) << describe(sim);
        EXPECT_EQ(sim.pipeline().stats().late, 0u) << describe(sim);
        EXPECT_EQ(sim.underrunsAfterSettling(), 0u);
        EXPECT_GT(goodShare(sim.tracker()), 0.99) << describe(sim);
    }
}

// Jitter, bursty loss, reordering and duplicates, with the stream in stereo Opus and the ring in
// mono as the virtual microphone makes it: losses are recovered from the redundant copies or
// concealed, late frames dropped, the timeline never goes back (no doubled audio), skips only where
// the jitter buffer cut its depth, and the reader never runs dry.
TEST(MicLoop, ImpairedNetworkIntoTheMonoRing) {
    for (const int quantum : {480, 1024}) {
        SCOPED_TRACE("reader period " + std::to_string(quantum));
        MicLoopConfig config;
        config.phone.codec = AudioFrameCodec::opus;
        config.phone.channels = 2;
        config.phone.driftPPM = 300;
        config.phone.clockOffsetUs = -123'456'789;
        config.quantum = quantum;
        config.network = ImpairmentProfile::bursty(0.03, 2);
        config.network.delay = 5ms;
        config.network.jitter = 30ms;
        config.network.reorder = 0.02;
        config.network.duplicate = 0.01;
        config.networkSeed = 7;
        config.tracker.goodCorrelation = 0.85;
        MicLoopSimulation sim(config);
        sim.runFor(20s);
        const auto& tracker = sim.tracker();
        const auto& stats = sim.pipeline().stats();
        EXPECT_GT(sim.network().lost, 20u);
        EXPECT_EQ(sim.underrunsAfterSettling(), 0u);
        EXPECT_EQ(tracker.overlaps, 0u) << describe(sim);
        EXPECT_LE(tracker.gaps, stats.skipped) << describe(sim);
        EXPECT_LE(tracker.pauses, sim.decoder().resets) << describe(sim);
        // The jitter buffer deepens only as fast as the drift corrector stretches (0.1 %): frames
        // that come after their slot until then are concealed.
        EXPECT_GT(goodShare(tracker), 0.7) << describe(sim);
        EXPECT_GT(stats.recovered, 0u);
        EXPECT_GT(stats.duplicates, 0u);
        EXPECT_GT(stats.concealed, 0u);
        EXPECT_EQ(sim.malformed(), 0u);
        // The jitter raises the buffer's depth to its maximum of 6 frames.
        expectLatencyBetweenBounds(latencies(tracker, 5, 20), 5 * ms, quantum, 30 * ms + 50 * ms + 10 * ms);
    }
}

// Heavy jitter (0-60 ms) and reordering, PCM in mono, read from a stereo ring: each sample reaches
// both channels, and the timeline holds.
TEST(MicLoop, HeavyJitterIntoAStereoRing) {
    MicLoopConfig config;
    config.phone.driftPPM = -300;
    config.ringChannels = 2;
    config.quantum = 1024;
    config.network.delay = 5ms;
    config.network.jitter = 60ms;
    config.network.reorder = 0.05;
    config.network.duplicate = 0.02;
    config.networkSeed = 3;
    MicLoopSimulation sim(config);
    sim.runFor(20s);
    const auto& tracker = sim.tracker();
    const auto& stats = sim.pipeline().stats();
    EXPECT_EQ(sim.underrunsAfterSettling(), 0u);
    EXPECT_EQ(tracker.overlaps, 0u) << describe(sim);
    EXPECT_LE(tracker.gaps, stats.skipped) << describe(sim);
    EXPECT_LE(tracker.pauses, sim.decoder().resets) << describe(sim);
    EXPECT_GT(goodShare(tracker), 0.55) << describe(sim);
    EXPECT_GT(stats.late, 0u);
    EXPECT_GT(stats.duplicates, 0u);
}

// A new epoch and a discontinuity restart the jitter buffer (a short silence, then the signal
// again); a mute plays silence and keeps the timeline.
TEST(MicLoop, EpochChangeDiscontinuityAndMute) {
    MicLoopConfig config;
    config.phone.codec = AudioFrameCodec::opus;
    config.tracker.goodCorrelation = 0.9;
    MicLoopSimulation sim(config);
    sim.beforeFrame = [](SimulatedPhoneMicrophone& phone, std::uint64_t frame) {
        if (frame == 500) phone.changeEpoch(4'000'000'000u);
        if (frame == 1000) phone.markDiscontinuity();
        if (frame == 1200) phone.setMuted(true);
        if (frame == 1300) phone.setMuted(false);
    };
    sim.runFor(20s);
    const auto& tracker = sim.tracker();
    EXPECT_EQ(sim.underrunsAfterSettling(), 0u);
    EXPECT_EQ(tracker.overlaps, 0u) << describe(sim);
    EXPECT_EQ(tracker.gaps, 0u) << describe(sim);
    // One fade into silence for each restart and for the mute.
    EXPECT_EQ(sim.decoder().resets, 3u) << describe(sim);
    // The second of muted frames is silence (less the fades at its ends).
    EXPECT_GE(tracker.silent, 95u) << describe(sim);
    EXPECT_EQ(latencies(tracker, 12.2, 13.0).count, 0u);
    // The signal is back after each event, every window of the stretches between them matching.
    for (const auto& [from, to] : {std::pair{1.0, 5.0}, {5.2, 10.0}, {10.2, 12.0}, {13.2, 20.0}}) {
        SCOPED_TRACE(std::to_string(from) + " s to " + std::to_string(to) + " s");
        EXPECT_GE(latencies(tracker, from, to).count, static_cast<std::size_t>((to - from) * 100 - 2));
    }
    // Muting changed nothing in the timing.
    const auto before = latencies(tracker, 11, 12);
    const auto after = latencies(tracker, 14, 15);
    EXPECT_NEAR(before.lowest, after.lowest, 1 * ms);
}

// The reader stalls for two seconds: the ring fills, the pump stops pulling, and the jitter buffer
// holds no more than its cap, dropping the oldest frames. When the reader is back, the stream
// continues without concealment and without the stall's backlog in its latency.
TEST(MicLoop, AStalledReaderCapsTheJitterBuffer) {
    MicLoopConfig config;
    config.quantum = 1024;
    config.network.delay = 5ms;
    MicLoopSimulation sim(config);
    sim.consumerReads = [](std::uint64_t t) { return t < 7'000'000'000 || t >= 9'000'000'000; };
    sim.runFor(20s);
    const auto& tracker = sim.tracker();
    const auto& stats = sim.pipeline().stats();
    EXPECT_LE(sim.mostHeld(), 24);
    EXPECT_GT(stats.skipped, 150u);
    // Only the reader's first cycle back finds the ring empty: it discarded what was queued.
    EXPECT_LE(sim.underrunsAfterSettling(), 1024u);
    EXPECT_EQ(stats.concealed, 0u) << describe(sim);
    EXPECT_EQ(tracker.overlaps, 0u) << describe(sim);
    const auto before = latencies(tracker, 4, 6);
    const auto after = latencies(tracker, 10, 20);
    EXPECT_GE(after.count, 990u) << describe(sim);
    // The stall left no latency behind (the stream before it was still settling from its start).
    EXPECT_LE(after.highest, before.highest + 1 * ms);
    EXPECT_LT(after.highest - after.lowest, 2 * ms);
    expectLatencyBetweenBounds(after, 5 * ms, 1024, 0);
}
