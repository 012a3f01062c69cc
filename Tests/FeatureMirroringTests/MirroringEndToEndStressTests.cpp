// Screen mirroring end to end against the simulated phone: a TLS session on 127.0.0.1 with Hello and
// HelloAck, the mirroring feature asking the phone over RPC, the realtime client's sealed UDP path,
// real H.264 and HEVC from libx264 and libx265 cut with parity and sent through a seeded impairment
// model, the FFmpeg decoder, and a presenter that reads the frame number drawn into every decoded
// picture. Real threads and real time; every wait is bounded.

#include "FeatureMirroring/MirrorMacFeature.h"
#include "VelmoraFFmpeg/FFmpegVideoDecoder.h"

#include "VelmoraCore/RecordingLogSink.h"

#include "Support/EndToEndRig.h"
#include "Support/NumberedFrameReader.h"
#include "Support/RealtimeTestPeer.h"
#include "Support/Sanitizer.h"
#include "Support/SimulatedPhoneServer.h"
#include "Support/SimulatedPhoneVideo.h"
#include "Support/StateLog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Reason = MirrorStopReason::Kind;

namespace {

struct EndToEnd {
    SimulatedPhoneServer server;
    SimulatedPhoneVideo video;
    SimulatedPhoneMirroring mirroring{server, video};
    EndToEndRig rig;
    std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
    std::shared_ptr<MirrorMacFeature> feature;
    std::shared_ptr<NumberedFrameReader> reader = std::make_shared<NumberedFrameReader>();
    StateLog<MirrorState> states;

    explicit EndToEnd(SimulatedPhoneVideo::Options options) : video(options) {
        feature = MirrorMacFeature::create(rig.executor(),
                                           {.hub = rig.hub,
                                            .makeDecoder = reader->watching(FFmpegVideoDecoder::make()),
                                            .nowUs = monotonicMicros,
                                            .log = RedactingLogger(log, "mirror")});
        feature->registerOn(*rig.router);
        reader->reportTo([weak = std::weak_ptr<MirrorMacFeature>(feature)](
                             std::uint32_t id, std::uint64_t capture, std::uint64_t at) {
            if (auto f = weak.lock()) f->presented(id, capture, at);
        });
        rig.onSession(
            [f = feature](std::shared_ptr<PhoneSession> session) { return f->sessionStarted(session); });
        states.follow(rig.executor(), feature->stateUpdates());
    }

    ~EndToEnd() {
        rig.run([this]() -> Awaitable<void> { co_await feature->close(); });
        states.stop();
        server.stop();
    }

    /// Dials the phone over TLS pinned to its key, says Hello and runs the session.
    void connect() { ASSERT_TRUE(rig.connect(server)); }

    void start(MirrorRequest request = {}) {
        ASSERT_TRUE(
            rig.run([this, request]() -> Awaitable<void> { co_await feature->start(request, reader); }, 20s));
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
    // The phone encodes in real time and stale pictures are dropped, so how many are shown in a
    // while is a real-time figure: under a sanitizer a smaller run is asked for, with more time.
    const std::size_t wanted = underSanitizer ? 30 : 90;
    ASSERT_TRUE(e.reader->waitFor(wanted, underSanitizer ? 60s : 20s))
        << e.reader->count() << " frames shown";
    expectInOrderAndComplete(e.video, *e.reader, scenario.share);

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
        // Losses come at random, and a short run may not have met one yet: the stream goes on until
        // the model has dropped a packet and the receiver has repaired or asked for one.
        EXPECT_TRUE(waitUntil([&] {
            const auto s = e.feature->stats();
            return e.video.impairment().lost > 0 && s && s->fecRecovered + s->nacksSent > 0;
        })) << "lost "
            << e.video.impairment().lost;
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
    ASSERT_TRUE(e.rig.run([&]() -> Awaitable<void> { co_await e.feature->pause(); }));
    ASSERT_TRUE(waitUntil([&] { return !e.video.streaming(); }));
    const auto whilePaused = e.reader->count();
    // Frames numbered from here on are sent after the resume (give or take the one being sent when
    // the phone paused).
    const auto sentBeforeResume = static_cast<std::uint32_t>(e.video.counts().framesSent);
    ASSERT_TRUE(e.rig.run([&]() -> Awaitable<void> { co_await e.feature->resume(); }));
    ASSERT_TRUE(e.reader->waitFor(whilePaused + 10));
    EXPECT_EQ(e.feature->currentState().kind, MirrorState::Kind::live);
    // The phone sent nothing while paused: the resumed stream starts with the frame after the last
    // one sent before the pause (a key frame, so it is shown). Nothing was shown twice and nothing
    // old after the new.
    const auto all = e.reader->shown();
    const auto resumed =
        std::ranges::find_if(all, [&](const auto& s) { return s.number.value_or(0) >= sentBeforeResume; });
    ASSERT_NE(resumed, all.end());
    EXPECT_LE(resumed->number.value_or(0), sentBeforeResume + 1);
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_GT(all[i].number.value_or(0), all[i - 1].number.value_or(0)) << i;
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
    ASSERT_TRUE(e.states.waitFor(
        [](const MirrorState& s) { return s == MirrorState::stopped(Reason::userOnPhone); }));
    EXPECT_EQ(e.rig.hub->currentLink(), nullptr);
    EXPECT_FALSE(e.feature->stats());
}

TEST(MirroringEndToEndControl, AConfigurationChangeSwitchesTheCodecMidStream) {
    EndToEnd e(stream(CodecKind::h264, 4));
    e.connect();
    e.start();
    ASSERT_TRUE(e.reader->waitFor(10));
    const auto before = e.reader->count();
    e.mirroring.changeStream(CodecKind::hevc, 480, 640, 2);
    ASSERT_TRUE(e.states.waitFor([](const MirrorState& s) {
        return s.kind == MirrorState::Kind::live && s.info.codec == CodecKind::hevc;
    }));
    EXPECT_EQ(e.feature->currentState().info, (StreamInfo{CodecKind::hevc, 480, 640, 30, 0, 2}));
    ASSERT_TRUE(e.reader->waitFor(before + 30, underSanitizer ? 60s : 20s)) << e.reader->count() - before;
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
    EXPECT_EQ(e.rig.hub->currentLink(), nullptr);
}

TEST(MirroringEndToEndControl, LosingTheSessionStopsMirroring) {
    EndToEnd e(stream(CodecKind::h264, 4));
    e.connect();
    e.start();
    ASSERT_TRUE(e.reader->waitFor(5));
    // The phone drops the connection; the desktop client follows the session's end and tells the
    // feature.
    ASSERT_TRUE(e.rig.loseSession(e.server));
    EXPECT_EQ(e.feature->currentState(), MirrorState::stopped(Reason::sessionLost));
    EXPECT_EQ(e.rig.hub->currentLink(), nullptr);
}
