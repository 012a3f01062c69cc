// Screen mirroring end to end against the simulated phone: a TLS session on 127.0.0.1 with Hello and
// HelloAck, the mirroring feature asking the phone over RPC, the realtime client's sealed UDP path,
// real H.264 and HEVC from libx264 and libx265 cut with parity and sent through a seeded impairment
// model, the FFmpeg decoder, and a presenter that reads the frame number drawn into every decoded
// picture. Real threads and real time; every wait is bounded.

#include "FeatureMirroring/MirrorMacFeature.h"
#include "VelmoraFFmpeg/FFmpegPicture.h"
#include "VelmoraFFmpeg/FFmpegVideoDecoder.h"

#include "VelmoraCore/ManualClock.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraProtocol/SessionMessages.h"
#include "VelmoraTransport/EnvelopeConnection.h"
#include "VelmoraTransport/PeerTrust.h"
#include "VelmoraTransportTLS/TLSDialer.h"

#include "Support/RealtimeTestPeer.h"
#include "Support/SimulatedPhoneServer.h"
#include "Support/SimulatedPhoneVideo.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Reason = MirrorStopReason::Kind;

namespace {

std::uint64_t monotonicMicros() {
    static const SystemClock clock;
    return clock.monotonicMicros();
}

/// Reads the drawn number of every presented picture and reports the presentation back.
class NumberReader final : public FramePresenting {
public:
    struct Shown {
        std::uint32_t frameID;
        std::optional<std::uint32_t> number;
    };

    void submit(DecodedFrame frame) override {
        std::optional<std::uint32_t> number;
        if (const auto* picture = dynamic_cast<const FFmpegPicture*>(frame.pixelBuffer.get())) {
            const auto planes = picture->planes();
            number = TestVideoEncoder::readNumber(planes[0].base, planes[0].stride, picture->width(),
                                                  picture->height());
        }
        {
            std::lock_guard lock(mutex_);
            shown_.push_back({frame.frameID, number});
        }
        changed_.notify_all();
        if (auto feature = feature_.lock())
            feature->presented(frame.frameID, frame.captureUs, monotonicMicros());
    }

    void reportTo(std::weak_ptr<MirrorMacFeature> feature) { feature_ = std::move(feature); }

    std::vector<Shown> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return shown_.size();
    }
    bool waitFor(std::size_t frames, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return shown_.size() >= frames; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Shown> shown_;
    std::weak_ptr<MirrorMacFeature> feature_;
};

struct EndToEnd {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Task> operations;

    SystemRandom random;
    DeviceIdentity identity = DeviceIdentity::generate("Test Desk", SystemClock().wallMillis(), random);
    SimulatedPhoneServer server;
    SimulatedPhoneVideo video;
    SimulatedPhoneMirroring mirroring{server, video};
    std::shared_ptr<MacRouter> router = std::make_shared<MacRouter>();
    std::shared_ptr<RealtimeHub> hub = RealtimeHub::create(RealtimeClientLink::factory());
    std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
    std::shared_ptr<MirrorMacFeature> feature;
    std::shared_ptr<NumberReader> reader = std::make_shared<NumberReader>();
    std::shared_ptr<PhoneSession> session;
    Task sessionRun;
    std::vector<MirrorState> states;
    Task watcher;

    explicit EndToEnd(SimulatedPhoneVideo::Options options) : video(options) {
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([this] { context.run(); });
        feature = MirrorMacFeature::create(context.get_executor(), {.hub = hub,
                                                                    .makeDecoder = FFmpegVideoDecoder::make(),
                                                                    .nowUs = monotonicMicros,
                                                                    .log = RedactingLogger(log, "mirror")});
        feature->registerOn(*router);
        reader->reportTo(feature);
        auto stream = std::make_shared<AsyncStream<MirrorState>>(feature->stateUpdates());
        watcher = Task::spawn(context.get_executor(), [this, stream]() -> Awaitable<void> {
            while (auto state = co_await stream->next()) {
                std::lock_guard lock(mutex);
                states.push_back(*state);
                changed.notify_all();
            }
        });
    }

    ~EndToEnd() {
        run([this]() -> Awaitable<void> { co_await feature->close(); });
        if (session)
            run([s = session]() -> Awaitable<void> { co_await s->rpc()->close(CloseReason::local); });
        watcher.cancel();
        sessionRun.cancel();
        server.stop();
        work.reset();
        context.stop();
        for (auto& t : threads)
            t.join();
        operations.clear();
        ManualClock::drain(context);
    }

    template <class Body>
    bool run(Body body, std::chrono::milliseconds limit = 10s) {
        auto done = std::make_shared<bool>(false);
        auto task = Task::spawn(context.get_executor(), [this, body, done]() -> Awaitable<void> {
            co_await body();
            std::lock_guard lock(mutex);
            *done = true;
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        operations.push_back(std::move(task));
        return changed.wait_for(lock, limit, [&] { return *done; });
    }

    /// Dials the phone over TLS pinned to its key, says Hello and runs the session.
    void connect() {
        const bool connected = run([this]() -> Awaitable<void> {
            auto executor = context.get_executor();
            TLSDialer dialer(identity, 3s, executor);
            auto trust = PeerTrust::pinned(server.fingerprint());
            std::string host = SimulatedPhoneServer::host; // named: no temporary inside the co_await
            auto stream = co_await dialer.dialHostPort(std::move(host), server.port(), std::move(trust));
            auto rpc = RPCSession::create(executor, std::make_shared<EnvelopeConnection>(executor, stream),
                                          SystemSleeper::shared(), std::nullopt);
            auto nonce = random.bytes(32);
            VLEnvelope hello;
            *hello.mutable_hello() = makeHello({.sessionNonce = nonce});
            auto reply = co_await rpc->request(std::move(hello), 5s);
            PhoneSession::Parts parts{.executor = executor,
                                      .rpc = rpc,
                                      .ack = reply.hello_ack(),
                                      .macNonce = nonce,
                                      .target =
                                          DialTarget::hostPort({SimulatedPhoneServer::host, server.port()}),
                                      .route = Route::manual,
                                      .router = router,
                                      .phoneFingerprint = server.fingerprint(),
                                      .phoneHost = stream->remoteHost()};
            session = PhoneSession::make(std::move(parts));
            co_await feature->sessionStarted(session);
        });
        ASSERT_TRUE(connected);
        ASSERT_TRUE(session);
        sessionRun =
            Task::spawn(context.get_executor(), [s = session]() -> Awaitable<void> { co_await s->run(); });
    }

    void start(MirrorRequest request = {}) {
        ASSERT_TRUE(
            run([this, request]() -> Awaitable<void> { co_await feature->start(request, reader); }, 20s));
    }

    bool waitForState(const std::function<bool(const MirrorState&)>& predicate,
                      std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return !states.empty() && predicate(states.back()); });
    }
};

SimulatedPhoneVideo::Options stream(CodecKind codec, std::uint8_t fecK, ImpairmentProfile impairment = {}) {
    return {.codec = codec,
            .width = 320,
            .height = 640,
            .fps = 30,
            .fecK = fecK,
            .impairment = impairment,
            .seed = 5,
            // Identifiers that wrap around 2^32 a few frames in.
            .firstFrameID = 0xFFFF'FFF0};
}

// Checks what was shown: every picture carries the number of its own frame, numbers only grow, and
// at least `share` of the frames between the first and the last shown were shown.
void expectInOrderAndComplete(const EndToEnd& e, const std::vector<NumberReader::Shown>& shown,
                              double share) {
    ASSERT_FALSE(shown.empty());
    std::optional<std::uint32_t> last;
    for (const auto& s : shown) {
        ASSERT_TRUE(s.number) << "unreadable picture of frame " << s.frameID;
        EXPECT_EQ(*s.number, e.video.numberOf(s.frameID));
        if (last) {
            EXPECT_GT(*s.number, *last);
        }
        last = s.number;
    }
    const auto span = *shown.back().number - *shown.front().number + 1;
    EXPECT_GE(static_cast<double>(shown.size()), share * span)
        << shown.size() << " of " << span << " frames shown";
}

struct Scenario {
    const char* name;
    CodecKind codec;
    std::uint8_t fecK;
    ImpairmentProfile impairment;
    double share;
};

class MirroringEndToEnd : public ::testing::TestWithParam<Scenario> {};

} // namespace

TEST_P(MirroringEndToEnd, FramesArriveDecodedInOrderAndComplete) {
    const auto& scenario = GetParam();
    EndToEnd e(stream(scenario.codec, scenario.fecK, scenario.impairment));
    e.connect();
    e.start();
    ASSERT_EQ(e.feature->currentState().kind, MirrorState::Kind::live);
    EXPECT_EQ(e.feature->currentState().info.codec, scenario.codec);
    ASSERT_TRUE(e.reader->waitFor(90)) << e.reader->count() << " frames shown";
    expectInOrderAndComplete(e, e.reader->shown(), scenario.share);

    // The clock offset was learnt from the pongs; latencies of shown frames are plausible.
    ASSERT_TRUE(waitUntil([&] {
        const auto s = e.feature->stats();
        return s && s->clockSynced && s->latencyP50Ms && s->videoChannelConnected;
    }));
    const auto stats = *e.feature->stats();
    EXPECT_LT(*stats.latencyP50Ms, 1'000.0);
    const auto counts = e.video.counts();
    EXPECT_GT(counts.feedback, 0u);
    if (scenario.impairment.randomLoss > 0 || scenario.impairment.burstEnter > 0) {
        EXPECT_GT(e.video.impairment().lost, 0u);
        EXPECT_GT(stats.fecRecovered + stats.nacksSent, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, MirroringEndToEnd,
                         ::testing::Values(Scenario{"H264Clean", CodecKind::h264, 4, {}, 0.99},
                                           Scenario{"HEVCClean", CodecKind::hevc, 0, {}, 0.99},
                                           Scenario{"H264RandomLoss2Percent", CodecKind::h264, 4,
                                                    ImpairmentProfile::lossy(0.02), 0.9},
                                           Scenario{"HEVCRandomLoss2PercentNoParity", CodecKind::hevc, 0,
                                                    ImpairmentProfile::lossy(0.02), 0.9},
                                           Scenario{"H264BurstyLoss", CodecKind::h264, 8,
                                                    ImpairmentProfile::bursty(0.03, 3), 0.85}),
                         [](const auto& entry) { return std::string(entry.param.name); });

TEST(MirroringEndToEndControl, PauseAndResumeStopAndRestartTheStream) {
    EndToEnd e(stream(CodecKind::h264, 4));
    e.connect();
    e.start();
    ASSERT_TRUE(e.reader->waitFor(10));
    ASSERT_TRUE(e.run([&]() -> Awaitable<void> { co_await e.feature->pause(); }));
    ASSERT_TRUE(waitUntil([&] { return !e.video.streaming(); }));
    std::this_thread::sleep_for(300ms);
    const auto whilePaused = e.reader->count();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(e.reader->count(), whilePaused + 1);
    ASSERT_TRUE(e.run([&]() -> Awaitable<void> { co_await e.feature->resume(); }));
    ASSERT_TRUE(e.reader->waitFor(whilePaused + 10));
    EXPECT_EQ(e.feature->currentState().kind, MirrorState::Kind::live);
    // Every picture shown carries its own frame's number, before and after the pause.
    for (const auto& s : e.reader->shown())
        EXPECT_EQ(s.number, e.video.numberOf(s.frameID));
}

TEST(MirroringEndToEndControl, ThePhoneStopsMirroring) {
    EndToEnd e(stream(CodecKind::h264, 4));
    e.connect();
    e.start();
    ASSERT_TRUE(e.reader->waitFor(5));
    e.mirroring.stopFromPhone(VLMirrorStopped::USER_STOPPED_ON_PHONE);
    ASSERT_TRUE(
        e.waitForState([](const MirrorState& s) { return s == MirrorState::stopped(Reason::userOnPhone); }));
    EXPECT_EQ(e.hub->currentLink(), nullptr);
    EXPECT_FALSE(e.feature->stats());
}

TEST(MirroringEndToEndControl, AConfigurationChangeSwitchesTheCodecMidStream) {
    EndToEnd e(stream(CodecKind::h264, 4));
    e.connect();
    e.start();
    ASSERT_TRUE(e.reader->waitFor(10));
    const auto before = e.reader->count();
    e.mirroring.changeStream(CodecKind::hevc, 480, 640, 2);
    ASSERT_TRUE(e.waitForState([](const MirrorState& s) {
        return s.kind == MirrorState::Kind::live && s.info.codec == CodecKind::hevc;
    }));
    EXPECT_EQ(e.feature->currentState().info, (StreamInfo{CodecKind::hevc, 480, 640, 30, 0, 2}));
    ASSERT_TRUE(e.reader->waitFor(before + 30));
    const auto shown = e.reader->shown();
    for (const auto& s : shown)
        EXPECT_EQ(s.number, e.video.numberOf(s.frameID));
    for (std::size_t i = 1; i < shown.size(); ++i)
        EXPECT_GT(*shown[i].number, *shown[i - 1].number);
}

TEST(MirroringEndToEndControl, ARefusingPhoneIsReportedAsHeld) {
    EndToEnd e(stream(CodecKind::h264, 4));
    e.mirroring.refuseWith(v1::BUSY, "Other Desk");
    e.connect();
    e.start();
    EXPECT_EQ(e.feature->currentState(), MirrorState::stopped(MirrorStopReason::held("Other Desk")));
    EXPECT_EQ(e.hub->currentLink(), nullptr);
}

TEST(MirroringEndToEndControl, LosingTheSessionStopsMirroring) {
    EndToEnd e(stream(CodecKind::h264, 4));
    e.connect();
    e.start();
    ASSERT_TRUE(e.reader->waitFor(5));
    e.server.closeConnections();
    // The desktop client follows the session's end and tells the feature.
    ASSERT_TRUE(e.run([&]() -> Awaitable<void> {
        co_await e.sessionRun.join();
        co_await e.feature->sessionStarted(nullptr);
    }));
    EXPECT_EQ(e.feature->currentState(), MirrorState::stopped(Reason::sessionLost));
    EXPECT_EQ(e.hub->currentLink(), nullptr);
}
