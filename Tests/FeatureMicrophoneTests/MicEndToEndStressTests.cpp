// The phone's microphone end to end against the simulated phone: a TLS session on 127.0.0.1 with
// Hello and HelloAck, the microphone feature asking the phone over RPC, the realtime client's sealed
// UDP path shared through the realtime hub, the phone's PCM or Opus frames sent through a seeded
// impairment model, the receiver and pipeline on the link's queue, the shared ring, and a consumer
// thread that reads the ring at the virtual microphone's period. What the consumer read is checked
// against the captured signal by cross-correlation (SignalTracker). Real threads and real time;
// every wait is bounded. The checks are of order and of latency bounds with room for a loaded
// machine, so the suite also runs under ThreadSanitizer.

#include "MicLoopSimulation.h"

#include "FeatureMicrophone/MicMacFeature.h"
#include "FeatureMirroring/MirrorMacFeature.h"
#include "VelmoraFFmpeg/FFmpegVideoDecoder.h"

#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraTransport/RealtimeQueue.h"

#include "Support/EndToEndRig.h"
#include "Support/RealtimeTestPeer.h"
#include "Support/Sanitizer.h"
#include "Support/SimulatedPhoneMicService.h"
#include "Support/SimulatedPhoneServer.h"
#include "Support/SimulatedPhoneVideo.h"
#include "Support/StateLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <optional>
#include <ostream>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Kind = MicStopReason::Kind;

namespace {

constexpr double ms = 1e6;

std::uint64_t monotonicNanos() {
    static const SystemClock clock;
    return clock.monotonicNanos();
}

/// The virtual microphone's side of the ring: a thread that reads one period every period of the
/// steady clock and keeps what it read with the time it read it.
class Consumer {
public:
    struct Block {
        std::vector<float> samples;
        std::uint64_t at;
        std::uint64_t scheduled; // when the read was due
    };

    Consumer(const vl_mic_ring& ring, std::uint32_t quantum) : ring_(ring), quantum_(quantum) {}
    ~Consumer() { stop(); }

    void start() {
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    /// The blocks read (call once the consumer stopped).
    const std::vector<Block>& blocks() const { return blocks_; }
    /// How many blocks were read so far (any thread).
    std::uint64_t reads() const { return reads_.load(); }
    /// Reads from `since` (steady nanoseconds) that came more than a period after their time: the
    /// machine held the reader up, which no code under test decides.
    std::uint64_t slipsSince(std::uint64_t since) const {
        const auto period = std::uint64_t{quantum_} * 1'000'000'000 / 48'000;
        std::uint64_t slips = 0;
        for (const auto& b : blocks_)
            if (b.at >= since && b.at > b.scheduled + period) ++slips;
        return slips;
    }
    /// The longest a read from `since` (steady nanoseconds) came after its time.
    std::uint64_t longestSlipSince(std::uint64_t since) const {
        std::uint64_t longest = 0;
        for (const auto& b : blocks_)
            if (b.at >= since && b.at > b.scheduled) longest = std::max(longest, b.at - b.scheduled);
        return longest;
    }
    /// Frames the ring had to make up with silence, counted from `since` (steady nanoseconds).
    std::uint64_t underrunsSince(std::uint64_t since) const {
        std::uint64_t frames = 0;
        for (std::size_t i = 0; i < blocks_.size(); ++i)
            if (blocks_[i].at >= since) frames += underruns_[i];
        return frames;
    }

private:
    void run() {
        // The reader stands for the sound server's thread, which runs at a raised priority: at default
        // priority on a busy machine its reads would come tens of milliseconds late. Where the process
        // may not raise it, the slips it then makes are counted below.
        RealtimeQueue::raiseCallingThread();
        const auto period = std::chrono::nanoseconds(std::uint64_t{quantum_} * 1'000'000'000 / 48'000);
        vl_mic_ring_set_reading(&ring_, true);
        vl_mic_ring_set_io_frames(&ring_, quantum_);
        std::vector<float> samples(quantum_ * ring_.channels);
        auto next = std::chrono::steady_clock::now();
        while (running_) {
            std::this_thread::sleep_until(next);
            const auto scheduled = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count());
            next += period;
            const auto before = vl_mic_ring_underrun_frames(&ring_);
            vl_mic_ring_read(&ring_, samples.data(), quantum_);
            blocks_.push_back({samples, steadyNanos(), scheduled});
            underruns_.push_back(vl_mic_ring_underrun_frames(&ring_) - before);
            ++reads_;
        }
        vl_mic_ring_set_reading(&ring_, false);
    }

    vl_mic_ring ring_;
    std::uint32_t quantum_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> reads_{0};
    std::thread thread_;
    std::vector<Block> blocks_;
    std::vector<std::uint64_t> underruns_;
};

struct Scenario {
    const char* name;
    std::uint8_t codec = AudioFrameCodec::pcmS16LE;
    int channels = 1;
    std::uint32_t quantum = 480;
    ImpairmentProfile impairment;
    double driftPpm = 40;
};

void PrintTo(const Scenario& scenario, std::ostream* os) {
    *os << scenario.name;
}

struct EndToEnd {
    Scenario scenario;
    SimulatedPhoneServer server;
    SimulatedPhoneVideo video;
    SimulatedPhoneMicService mic;

    // The virtual microphone's ring: 8192 mono frames at 48 kHz, as it formats it. Declared before
    // the rig, so that it outlives the threads that write it.
    std::unique_ptr<void, FreeBlock> block;
    std::shared_ptr<SharedMicRing> output;
    vl_mic_ring reader{};
    std::unique_ptr<Consumer> consumer;

    EndToEndRig rig;
    std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
    std::shared_ptr<MicMacFeature> feature;
    StateLog<MicStreamState> states;

    explicit EndToEnd(Scenario s)
        : scenario(s),
          video(
              {.impairment = s.impairment, .seed = 11, .clockOffsetUs = -2'500'000, .driftPpm = s.driftPpm}),
          mic(server, video, {.codec = s.codec, .channels = s.channels}) {
        const auto size = vl_mic_ring_size(8192, 1);
        block.reset(std::aligned_alloc(128, (size + 127) / 128 * 128));
        if (!vl_mic_ring_format(block.get(), size, 8192, 1, 48'000) ||
            !vl_mic_ring_attach(&reader, block.get(), size))
            throw std::logic_error("ring");
        output = std::shared_ptr<SharedMicRing>(SharedMicRing::attach(block.get(), size));
        consumer = std::make_unique<Consumer>(reader, s.quantum);

        feature = MicMacFeature::create(rig.executor(), {.realtime = MicRealtime::overHub(rig.hub),
                                                         .makeDecoder = FFmpegOpusDecoder::decoders(),
                                                         .nowNanos = monotonicNanos,
                                                         .log = RedactingLogger(log, "mic")});
        feature->registerOn(*rig.router);
        rig.onSession(
            [f = feature](std::shared_ptr<PhoneSession> session) { return f->sessionStarted(session); });
        states.follow(rig.executor(), feature->stateUpdates());
    }

    ~EndToEnd() {
        consumer->stop();
        rig.run([this]() -> Awaitable<void> { co_await feature->close(); });
        states.stop();
        server.stop();
    }

    /// Dials the phone over TLS pinned to its key, says Hello and runs the session; `mirror`, when
    /// given, is told of the session too.
    void connect(const std::shared_ptr<MirrorMacFeature>& mirror = nullptr) {
        if (mirror)
            rig.onSession(
                [mirror](std::shared_ptr<PhoneSession> session) { return mirror->sessionStarted(session); });
        ASSERT_TRUE(rig.connect(server));
    }

    /// Starts the microphone into the ring and the consumer reading it.
    void start(MicSettings settings = {}) {
        consumer->start();
        ASSERT_TRUE(rig.run(
            [this, settings]() -> Awaitable<void> { co_await feature->start(settings, output, false); },
            20s));
    }

    std::optional<MicReceiver::Stats> stats() {
        std::optional<MicReceiver::Stats> stats;
        rig.run([&]() -> Awaitable<void> { stats = co_await feature->stats(); });
        return stats;
    }

    /// Audio frames the computer has received in the current stream.
    std::uint64_t received() {
        const auto s = stats();
        return s ? s->received : 0;
    }

    /// Waits until the computer has received `frames` more audio frames. Only a hang guard bounds
    /// the wait: on a loaded machine the frames come late, not fewer.
    bool receiveMore(std::uint64_t frames) {
        const auto target = received() + frames;
        return pollUntil([&] { return received() >= target; });
    }

    /// Waits until the reader has taken `blocks` more blocks, so that what was received has been
    /// played out.
    bool readMore(std::uint64_t blocks) {
        const auto target = consumer->reads() + blocks;
        return pollUntil([&] { return consumer->reads() >= target; });
    }

    /// Waits until the reader has played `duration` of audio, counted in its reads, not by the clock:
    /// on a loaded machine the reads come late, not fewer.
    bool playFor(std::chrono::milliseconds duration) {
        return readMore(static_cast<std::uint64_t>(duration.count()) * 48 / scenario.quantum);
    }

    template <class Condition>
    static bool pollUntil(Condition condition) {
        return waitUntil(condition, 60s);
    }

    /// How long the machine held up the test's own threads, the phone's sender and the reader.
    std::string heldUp(std::uint64_t since) const {
        return "; reader slips " + std::to_string(consumer->slipsSince(since)) + " (longest " +
               std::to_string(consumer->longestSlipSince(since) / 1'000'000) + " ms), phone's late sends " +
               std::to_string(mic.framesSentLate()) + " (longest " +
               std::to_string(mic.longestSendDelay() / 1'000'000) + " ms)";
    }

    /// What the consumer read, followed through the captured signal.
    SignalTracker track() const {
        SignalTracker::Options options;
        options.goodCorrelation = scenario.codec == AudioFrameCodec::opus ? 0.85 : 0.95;
        SignalTracker tracker(
            scenario.channels, 1, [this](double source) { return mic.captureNanos(source); },
            [this](double nanos) { return mic.sourceAt(nanos); }, options);
        for (const auto& b : consumer->blocks())
            tracker.add(b.samples, static_cast<double>(b.at));
        return tracker;
    }
};

double goodShare(const SignalTracker& tracker) {
    return static_cast<double>(tracker.good) /
           static_cast<double>(std::max<std::uint64_t>(tracker.good + tracker.bad, 1));
}

/// The latencies of the good windows played after `from` (steady nanoseconds).
std::vector<double> latenciesAfter(const SignalTracker& tracker, std::uint64_t from) {
    std::vector<double> out;
    for (const auto& [at, latency] : tracker.latencies)
        if (at >= static_cast<double>(from)) out.push_back(latency);
    std::sort(out.begin(), out.end());
    return out;
}

std::string describe(const SignalTracker& t, const MicReceiver::Stats& s, std::uint64_t underruns) {
    std::string jumps;
    for (const auto& jump : t.jumps)
        jumps +=
            "; jump of " + std::to_string(jump.frames) + " frames at " + std::to_string(jump.atNanos / 1e9);
    return "good " + std::to_string(t.good) + " bad " + std::to_string(t.bad) + " silent " +
           std::to_string(t.silent) + " doubled " + std::to_string(t.overlaps) + " gaps " +
           std::to_string(t.gaps) + " pauses " + std::to_string(t.pauses) + " received " +
           std::to_string(s.received) + " concealed " + std::to_string(s.jitter.concealed) + " late " +
           std::to_string(s.jitter.late) + " skipped " + std::to_string(s.jitter.skipped) + " recovered " +
           std::to_string(s.jitter.recovered) + " underruns " + std::to_string(underruns) + jumps;
}

/// Whether the stream kept up with real time, by the jitter buffer's own counts rather than a clock.
/// A machine that starves the realtime queue or the reader (the whole suite in parallel on a loaded
/// machine) has the pipeline fill the emptied ring with silence while frames pile up; the jitter
/// buffer then cuts its depth (skipped), and frames come after their slot or are lost, their slots
/// concealed (a packet after its slot is also counted late: its slot is among the concealed ones).
/// Each of these breaks a window of the signal, so how much of the signal played measures the
/// machine, not the code. `allowed` is what the run itself may cost (a restart's drop), and
/// `concealable` the slots it may conceal when that differs. The reader's own schedule counts too: a
/// read held up by more than a period (`slips`) plays what it finds late, which breaks windows just
/// the same; a few are allowed.
bool keptUp(const MicReceiver::Stats& stats, std::uint64_t allowed, std::uint64_t slips = 0,
            std::optional<std::uint64_t> concealable = std::nullopt) {
    return stats.jitter.skipped <= allowed && stats.jitter.concealed <= concealable.value_or(allowed) &&
           slips <= 2;
}

/// Runs `attempt`, a whole run of its own from connection to checks, until one kept up with real
/// time: at most three runs. An attempt that cannot judge what played (its stream did not keep up)
/// says why in `notJudged` and is run again; three such runs fail the test, so a case is never
/// passed without being judged. Each run's other checks count in every run.
template <class Attempt>
void untilJudged(Attempt attempt) {
    constexpr int runs = 3;
    std::string notJudged;
    for (int run = 1; run <= runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        notJudged.clear();
        attempt(notJudged);
        if (::testing::Test::HasFatalFailure() || notJudged.empty()) return;
        std::cerr << "run " << run << ": the stream did not keep up in real time, run again: " << notJudged
                  << "\n";
    }
    FAIL() << "the stream did not keep up in real time in " << runs
           << " runs, so what played was never judged; the last: " << notJudged;
}

/// Under a sanitizer, real time is the sanitizer's: the checks of latency and of how much played
/// cannot judge the code there, and the test says so as a skip.
#define SKIP_REAL_TIME_CHECKS_UNDER_SANITIZER()                                                              \
    if (underSanitizer)                                                                                      \
    GTEST_SKIP() << "under a sanitizer real time measures the sanitizer: the latency and completeness "      \
                    "checks run in the plain build"

class MicEndToEnd : public ::testing::TestWithParam<Scenario> {};

} // namespace

// The signal arrives whole and in order: nothing doubled, nothing skipped beyond what the jitter
// buffer cut, the reader fed throughout, and the latency where the buffers put it.
TEST_P(MicEndToEnd, TheSignalArrivesInOrderWithTheExpectedLatency) {
    const auto& scenario = GetParam();
    untilJudged([&](std::string& notJudged) {
        EndToEnd e(scenario);
        e.connect();
        e.start();
        ASSERT_TRUE(std::holds_alternative<MicStreamState::Live>(e.feature->currentState().value()));
        const auto live = steadyNanos();
        ASSERT_TRUE(e.playFor(4s));
        e.consumer->stop();
        const auto stats = *e.stats();
        const auto tracker = e.track();
        // Settled: the jitter buffer has found its depth and the drift corrector its ratio.
        const auto settled = live + static_cast<std::uint64_t>(1'500 * ms);
        const auto underruns = e.consumer->underrunsSince(settled);
        const auto text = describe(tracker, stats, underruns) + e.heldUp(settled);

        EXPECT_EQ(stats.malformed, 0u);
        EXPECT_GT(stats.received, 300u) << text;
        EXPECT_EQ(tracker.overlaps, 0u) << text;
        EXPECT_LE(tracker.gaps, stats.jitter.skipped) << text;
        const bool impaired = scenario.impairment.jitter > 0ns || scenario.impairment.burstEnter > 0;
        if (impaired) {
            EXPECT_GT(e.video.impairment().lost, 0u);
            EXPECT_GT(stats.jitter.recovered + stats.jitter.concealed, 0u) << text;
        }
        const auto latencies = latenciesAfter(tracker, settled);
        ASSERT_FALSE(latencies.empty()) << text;
        const double delay = static_cast<double>(scenario.impairment.delay.count());
        EXPECT_GE(latencies.front(), 10 * ms + delay + 10 * ms) << text;
        // What follows holds the stream to real time. On a clean network only a frame held up by the
        // machine comes after its slot or is concealed: a run with more, or whose reader was held up,
        // measures the machine and is run again. On an impaired one the jitter buffer deepens only at
        // the drift corrector's pace (0.1 %), so through the whole run the frames the model delays
        // beyond its depth are concealed besides those it loses: how many is the network's doing and
        // is judged by how much of the signal played; the machine's marks there are the skips (the
        // depth cut after a stall) and the reader's slips.
        SKIP_REAL_TIME_CHECKS_UNDER_SANITIZER();
        if (!keptUp(stats, impaired ? stats.received / 20 : stats.received / 100,
                    e.consumer->slipsSince(settled),
                    impaired ? std::optional(stats.received) : std::nullopt)) {
            notJudged = text;
            return;
        }
        EXPECT_GT(latencies.size(), 100u) << text;
        EXPECT_GT(goodShare(tracker), impaired ? 0.6 : 0.75) << text;
        // The reader is fed throughout: a few periods of silence are all a loaded machine (the whole
        // suite in parallel) may cost.
        EXPECT_LE(underruns, 4 * scenario.quantum) << text;

        // Capture to the reader: the frame's own 10 ms, the network's delay, the jitter buffer (one
        // frame at least, at most its largest depth of six), the frame being played, the ring's fill
        // (one reader period plus 2 ms) and one reader period, with room for a loaded machine.
        const double period = scenario.quantum * 1e9 / 48'000;
        const double jitterBuffer =
            impaired ? 60 * ms + static_cast<double>(scenario.impairment.jitter.count()) : 20 * ms;
        const double highest =
            10 * ms + delay + jitterBuffer + 10 * ms + (period + 2 * ms) + period + 40 * ms;
        EXPECT_LE(latencies[latencies.size() / 2], highest) << text;
    });
}

INSTANTIATE_TEST_SUITE_P(Streams, MicEndToEnd,
                         ::testing::Values(Scenario{.name = "PcmMonoCleanRead480"},
                                           Scenario{.name = "OpusMonoCleanRead1024",
                                                    .codec = AudioFrameCodec::opus,
                                                    .quantum = 1024},
                                           Scenario{.name = "OpusStereoImpairedRead480",
                                                    .codec = AudioFrameCodec::opus,
                                                    .channels = 2,
                                                    .impairment =
                                                        [] {
                                                            auto p = ImpairmentProfile::bursty(0.03, 2);
                                                            p.delay = 5ms;
                                                            p.jitter = 30ms;
                                                            p.reorder = 0.02;
                                                            p.duplicate = 0.01;
                                                            return p;
                                                        }(),
                                                    .driftPpm = 1'000},
                                           Scenario{.name = "PcmMonoJitterRead1024",
                                                    .quantum = 1024,
                                                    .impairment =
                                                        [] {
                                                            ImpairmentProfile p;
                                                            p.delay = 5ms;
                                                            p.jitter = 20ms;
                                                            p.reorder = 0.05;
                                                            p.randomLoss = 0.01;
                                                            return p;
                                                        }(),
                                                    .driftPpm = -300}),
                         [](const auto& entry) { return std::string(entry.param.name); });

// The phone changes its epoch, then mutes for a while: the signal comes back after each, nothing is
// doubled, nothing skipped but the old epoch's last frames, and the muted stretch is silence. Each
// stretch lasts a number of frames the computer received, not a time, and what was played is placed
// by its position in the phone's signal, not by when it played: a loaded machine delays the stream
// but changes neither.
TEST(MicEndToEndControl, EpochChangeAndMute) {
    untilJudged([](std::string& notJudged) {
        EndToEnd e(Scenario{.name = "", .codec = AudioFrameCodec::opus});
        e.connect();
        e.start();
        ASSERT_TRUE(e.receiveMore(150));
        const auto epochChanged = static_cast<double>(e.mic.changeEpoch(4'000'000'000u));
        ASSERT_TRUE(e.receiveMore(100));
        const auto muted = static_cast<double>(e.mic.setMuted(true));
        ASSERT_TRUE(e.receiveMore(60));
        const auto unmuted = static_cast<double>(e.mic.setMuted(false));
        ASSERT_TRUE(e.receiveMore(150));
        ASSERT_TRUE(e.readMore(100));
        e.consumer->stop();
        const auto stats = *e.stats();
        const auto tracker = e.track();
        const auto text = describe(tracker, stats, 0) + e.heldUp(0);

        // Where in the signal each good window played from (samples).
        const auto sourceOf = [&](const std::pair<double, double>& window) {
            return e.mic.sourceAt(window.first - window.second);
        };
        const auto windowsBetween = [&](double from, double to) {
            return std::count_if(tracker.latencies.begin(), tracker.latencies.end(), [&](const auto& l) {
                const auto source = sourceOf(l);
                return source >= from && source < to;
            });
        };
        constexpr double frame = 480;
        constexpr double settle = 30 * frame; // 300 ms of signal

        EXPECT_EQ(tracker.overlaps, 0u) << text;
        // The restart drops what the jitter buffer held of the old epoch: a frame or two, as many as its
        // largest depth of six where a loaded machine's jitter deepened it. Elsewhere the signal jumps
        // ahead only where the jitter buffer cut its depth (after a stall of a loaded machine).
        constexpr double largestDepth = 6;
        std::uint64_t elsewhere = 0;
        for (const auto& jump : tracker.jumps) {
            const auto window = std::ranges::find_if(tracker.latencies,
                                                     [&](const auto& l) { return l.first == jump.atNanos; });
            const auto source = window != tracker.latencies.end() ? sourceOf(*window) : -1.0;
            const bool atRestart = source >= epochChanged - frame && source <= epochChanged + settle;
            if (atRestart)
                EXPECT_LE(jump.frames, largestDepth) << text;
            else if (jump.frames > 0)
                ++elsewhere;
        }
        EXPECT_LE(elsewhere, stats.jitter.skipped) << text;
        // Nothing of the muted stretch plays as signal (two frames of room at each end: the codec's delay
        // and the fades).
        EXPECT_EQ(windowsBetween(muted + 2 * frame, unmuted - 2 * frame), 0) << text;
        EXPECT_TRUE(std::holds_alternative<MicStreamState::Live>(e.feature->currentState().value()));
        // How much of each stretch played holds the stream to real time; where the stream did not keep
        // up, it measures the machine.
        SKIP_REAL_TIME_CHECKS_UNDER_SANITIZER();
        if (!keptUp(stats, static_cast<std::uint64_t>(largestDepth), e.consumer->slipsSince(0))) {
            notJudged = text;
            return;
        }
        // About 60 windows of silence while muted (less the fades at the ends).
        EXPECT_GE(tracker.silent, 40u) << text;
        // The signal plays before the epoch change, between it and the mute, and after the mute.
        // (Of about 120, 70 and 120 windows: room for the few frames a loaded machine may cost.)
        EXPECT_GT(windowsBetween(epochChanged - 120 * frame, epochChanged), 60) << text;
        EXPECT_GT(windowsBetween(epochChanged + settle, muted), 35) << text;
        EXPECT_GT(windowsBetween(unmuted + settle, unmuted + 150 * frame), 60) << text;
    });
}

// A stop on demand tells the phone, which stops sending; the link is let go and the ring gets
// nothing more.
TEST(MicEndToEndControl, StopOnDemand) {
    EndToEnd e(Scenario{.name = ""});
    e.connect();
    e.start();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(e.stats());
    EXPECT_NE(e.rig.hub->currentLink(), nullptr);
    ASSERT_TRUE(e.rig.run([&]() -> Awaitable<void> { co_await e.feature->stop(); }));
    EXPECT_EQ(e.feature->currentState(), MicStreamState::idle());
    EXPECT_TRUE(waitUntil([&] { return e.mic.stopsReceived() == 1 && !e.mic.streaming(); }));
    EXPECT_EQ(e.rig.hub->currentLink(), nullptr);
    EXPECT_FALSE(e.stats());
    e.consumer->stop();
    const auto queued = e.output->queuedFrames();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(e.output->queuedFrames(), queued);
}

// The session ends: the desktop client tells the feature, which ends the stream and lets the link go.
TEST(MicEndToEndControl, StopOnSessionLoss) {
    EndToEnd e(Scenario{.name = ""});
    e.connect();
    e.start();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(e.rig.loseSession(e.server));
    EXPECT_EQ(e.feature->currentState(), MicStreamState::stopped(MicStopReason::of(Kind::sessionLost)));
    EXPECT_EQ(e.rig.hub->currentLink(), nullptr);
    EXPECT_FALSE(e.stats());
}

// The phone pauses for a call and resumes; later it hands the microphone to another computer.
TEST(MicEndToEndControl, ThePhonePausesResumesAndStops) {
    EndToEnd e(Scenario{.name = ""});
    e.connect();
    e.start();
    const auto info = *e.feature->currentState().info();
    EXPECT_EQ(info.inputs.size(), 2u);
    e.mic.pause(VLMicPaused::CALL);
    ASSERT_TRUE(e.states.waitFor(
        [&](const MicStreamState& s) { return s == MicStreamState::paused(info, MicPauseReason::call); }));
    e.mic.resume();
    ASSERT_TRUE(e.states.waitFor([&](const MicStreamState& s) { return s == MicStreamState::live(info); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(e.stats()->received, 0u);
    e.mic.stopFromPhone(VLMicStopped::TAKEN_OVER, "Other Desk");
    ASSERT_TRUE(e.states.waitFor([](const MicStreamState& s) {
        return s == MicStreamState::stopped(MicStopReason::takenOver("Other Desk"));
    }));
    EXPECT_EQ(e.rig.hub->currentLink(), nullptr);
    EXPECT_EQ(e.mic.stopsReceived(), 0u);
}

TEST(MicEndToEndControl, ARefusingPhoneIsReportedAsHeld) {
    EndToEnd e(Scenario{.name = ""});
    e.mic.refuseWith(v1::BUSY, "Other Desk");
    e.connect();
    e.start();
    EXPECT_EQ(e.feature->currentState(), MicStreamState::stopped(MicStopReason::held("Other Desk")));
    EXPECT_EQ(e.rig.hub->currentLink(), nullptr);
}

// With mirroring running on the same link, its clock-sync pings give the microphone the phone's
// clock: it reports its latency, close to what the consumer measures, and takes the camera's video
// latency into its lip-sync delay (which the drift corrector then builds up slowly, without a gap).
TEST(MicEndToEndControl, BesideMirroringTheLatencyIsKnownAndLipSyncFollowsTheVideo) {
    untilJudged([](std::string& notJudged) {
        EndToEnd e(Scenario{.name = ""});
        SimulatedPhoneMirroring mirroring(e.server, e.video);
        auto mirror = MirrorMacFeature::create(
            e.rig.executor(), {.hub = e.rig.hub, .nowUs = [] { return monotonicNanos() / 1'000; }});
        e.connect(mirror);
        class NullPresenter final : public FramePresenting {
        public:
            void submit(DecodedFrame) override {}
        };
        ASSERT_TRUE(e.rig.run([&]() -> Awaitable<void> {
            MirrorRequest request;
            co_await mirror->start(request, std::make_shared<NullPresenter>());
        }));
        ASSERT_EQ(mirror->currentState().kind, MirrorState::Kind::live);
        const auto link = e.rig.hub->currentLink();
        e.start();
        ASSERT_TRUE(std::holds_alternative<MicStreamState::Live>(e.feature->currentState().value()));
        EXPECT_EQ(e.rig.hub->currentLink(), link); // one link for both
        // The first clock-sync answer gives the latency; on a loaded machine it comes late, so only the
        // hang guard bounds the wait.
        ASSERT_TRUE(EndToEnd::pollUntil([&] {
            const auto now = e.stats();
            return now && now->latencyMs.has_value();
        }));
        ASSERT_TRUE(e.playFor(2s));
        const auto measuredAt = steadyNanos();
        const auto reported = *e.stats()->latencyMs;

        // Video 80 ms behind the audio.
        const auto audioUs = static_cast<std::uint64_t>(reported * 1'000);
        ASSERT_TRUE(e.rig.run(
            [&]() -> Awaitable<void> { co_await e.feature->setVideoLatency(audioUs + 80'000, true); }));
        ASSERT_TRUE(e.playFor(1s));
        e.consumer->stop();
        const auto stats = *e.stats();
        const auto tracker = e.track();
        const auto text = describe(tracker, stats, 0) + e.heldUp(0);
        EXPECT_EQ(tracker.overlaps, 0u) << text;
        EXPECT_LE(tracker.gaps, stats.jitter.skipped) << text;
        // What the consumer measured around the moment the latency was reported. The reported figure
        // ends where the reader takes the audio; the consumer's adds up to a period the samples wait
        // within it.
        // (A comparison of times, left to the plain build: under a sanitizer it measures the sanitizer.)
        std::vector<double> around;
        for (const auto& [at, latency] : tracker.latencies)
            if (std::fabs(at - static_cast<double>(measuredAt)) < 500 * ms) around.push_back(latency);
        ASSERT_TRUE(e.rig.run([&]() -> Awaitable<void> { co_await mirror->close(); }));
        SKIP_REAL_TIME_CHECKS_UNDER_SANITIZER();
        // One frame in twenty lost leaves the figures below; where more was, they measure the machine.
        if (!keptUp(stats, stats.received / 20, e.consumer->slipsSince(0))) {
            notJudged = text;
            return;
        }
        // Eight frames of 10 ms, give or take one for the hysteresis and one for the jitter buffer's
        // depth, which a loaded machine moves by a frame between the reading above and the setting.
        EXPECT_NEAR(stats.extraDelayFrames, 8, 2) << text;
        ASSERT_GT(around.size(), 50u) << text;
        std::sort(around.begin(), around.end());
        EXPECT_NEAR(reported * ms, around[around.size() / 2], 25 * ms) << text;
    });
}

// The phone drops the connection and the computer connects again. The new session has realtime keys
// of its own, and mirroring and the microphone run on its link as they did on the first: decoded
// frames reach the presenter, and the reader plays the phone's signal.
TEST(MicEndToEndControl, MirroringAndTheMicrophoneRunAgainAfterAReconnection) {
    untilJudged([](std::string& notJudged) {
        EndToEnd e(Scenario{.name = ""});
        SimulatedPhoneMirroring mirroring(e.server, e.video);
        class CountingPresenter final : public FramePresenting {
        public:
            void submit(DecodedFrame) override { ++frames; }
            std::atomic<std::uint64_t> frames{0};
        };
        auto presenter = std::make_shared<CountingPresenter>();
        auto mirror = MirrorMacFeature::create(
            e.rig.executor(), {.hub = e.rig.hub, .makeDecoder = FFmpegVideoDecoder::make(), .nowUs = [] {
                                   return monotonicNanos() / 1'000;
                               }});
        e.connect(mirror);
        e.consumer->start();
        std::uint64_t reconnectedAt = 0;
        for (int connection = 1; connection <= 2; ++connection) {
            SCOPED_TRACE(connection);
            if (connection == 2) {
                ASSERT_TRUE(e.rig.loseSession(e.server));
                EXPECT_EQ(mirror->currentState().kind, MirrorState::Kind::stopped);
                reconnectedAt = steadyNanos();
                ASSERT_TRUE(e.rig.connect(e.server));
            }
            ASSERT_TRUE(e.rig.run([&]() -> Awaitable<void> {
                MirrorRequest request;
                co_await mirror->start(request, presenter);
            }));
            ASSERT_EQ(mirror->currentState().kind, MirrorState::Kind::live);
            ASSERT_TRUE(e.rig.run(
                [&]() -> Awaitable<void> {
                    MicSettings settings; // named: no braced temporary inside the co_await
                    co_await e.feature->start(settings, e.output, false);
                },
                20s));
            ASSERT_TRUE(std::holds_alternative<MicStreamState::Live>(e.feature->currentState().value()));
            const auto presented = presenter->frames.load();
            EXPECT_TRUE(EndToEnd::pollUntil([&] { return presenter->frames.load() >= presented + 10; }));
            EXPECT_TRUE(e.receiveMore(100));
        }
        ASSERT_TRUE(e.readMore(50));
        e.consumer->stop();
        ASSERT_TRUE(e.rig.run([&]() -> Awaitable<void> { co_await mirror->close(); }));
        EXPECT_EQ(e.video.sessionsServed(), 2u);

        // The tracker follows the current stream, the second one: its signal plays after the reconnection.
        const auto tracker = e.track();
        const auto stats = *e.stats();
        const auto text = describe(tracker, stats, 0) + e.heldUp(0);
        const auto after =
            std::count_if(tracker.latencies.begin(), tracker.latencies.end(),
                          [&](const auto& l) { return l.first >= static_cast<double>(reconnectedAt); });
        EXPECT_EQ(tracker.overlaps, 0u) << text;
        // The frames received above show the path works again; that they play as the phone's signal
        // needs a stream that kept up (see keptUp): one frame in twenty lost leaves far more than that.
        if (!keptUp(stats, stats.received / 20, e.consumer->slipsSince(0))) {
            notJudged = text;
            return;
        }
        EXPECT_GT(after, 20) << text;
    });
}
