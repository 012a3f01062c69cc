// The phone's camera end to end against the simulated phone: a TLS session on 127.0.0.1 with Hello
// and HelloAck, the camera feature asking the phone over RPC, the realtime client's sealed UDP path
// shared through the hub, real H.264 from libx264 cut with parity and marked as the camera stream,
// the FFmpeg decoder, and a sink that reads the frame number drawn into every decoded picture. Real
// threads and real time; every wait is bounded.

#include "FeatureCamera/CameraMacFeature.h"
#include "FeatureCamera/CameraOrientation.h"
#include "FeatureMirroring/MirrorMacFeature.h"
#include "VelmoraFFmpeg/FFmpegPicture.h"
#include "VelmoraFFmpeg/FFmpegVideoDecoder.h"

#include "VelmoraCore/RecordingLogSink.h"

#include "Support/EndToEndRig.h"
#include "Support/NumberedFrameReader.h"
#include "Support/RealtimeTestPeer.h"
#include "Support/SimulatedPhoneCamera.h"
#include "Support/SimulatedPhoneVideo.h"
#include "Support/StateLog.h"

#include <gtest/gtest.h>

#include <condition_variable>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using State = CameraStreamState;
using Stop = CameraStopReason::Kind;

namespace {

// Runs the camera feature against a simulated phone and checks state, decoded pictures, statistics
// and cleanup. The fixture wires feature, router and session handler before a test connects, so
// the feature learns of the session as it starts. A test then connects, starts the camera and
// waits for pictures; the reader serves as sink, wraps the decoder factory and reports
// presentations back to the feature. Frame ids begin 16 below the 32-bit limit, so longer runs
// cross the wrap to 0. Teardown closes the feature first, while executor and server still work,
// then stops the state log and the server.
struct CameraEndToEnd {
    SimulatedPhoneServer server;
    SimulatedPhoneVideo video{
        {.width = 160, .height = 320, .fps = 30, .fecK = 4, .seed = 9, .firstFrameID = 0xFFFF'FFF0}};
    // Built from the server and the video, so it must stay declared after both: members are
    // constructed in this order and destroyed in reverse.
    SimulatedPhoneCamera camera{server, video};
    EndToEndRig rig;
    std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
    std::shared_ptr<CameraMacFeature> feature;
    std::shared_ptr<NumberedFrameReader> reader = std::make_shared<NumberedFrameReader>();
    StateLog<State> states;

    CameraEndToEnd() {
        feature = CameraMacFeature::create(rig.executor(),
                                           {.hub = rig.hub,
                                            .makeDecoder = reader->watching(FFmpegVideoDecoder::make()),
                                            .nowUs = monotonicMicros,
                                            .log = RedactingLogger(log, "camera")});
        feature->registerOn(*rig.router);
        // The feature is given this reader as its sink, so a strong pointer here could make the
        // two keep each other alive.
        reader->reportTo([weak = std::weak_ptr<CameraMacFeature>(feature)](
                             std::uint32_t id, std::uint64_t capture, std::uint64_t at) {
            if (auto f = weak.lock()) f->presented(id, capture, at);
        });
        rig.onSession(
            [f = feature](std::shared_ptr<PhoneSession> session) { return f->sessionStarted(session); });
        states.follow(rig.executor(), feature->stateUpdates());
    }

    ~CameraEndToEnd() {
        rig.run([this]() -> Awaitable<void> { co_await feature->close(); });
        states.stop();
        server.stop();
    }

    // Returns once the feature's start coroutine has finished, which does not mean the camera is
    // live: a refusal by the phone also finishes normally and shows only in the state. Tests
    // therefore look at live() or currentState() afterwards.
    void start(CameraControls controls = {}, bool takeOver = false) {
        ASSERT_TRUE(rig.run([this, controls, takeOver]() -> Awaitable<void> {
            co_await feature->start(controls, reader, takeOver);
        }));
    }
    void control(CameraControls controls) {
        ASSERT_TRUE(rig.run([this, controls]() -> Awaitable<void> { co_await feature->control(controls); }));
    }
    // Returns null unless the camera is live. The pointer leads into the fixture's own copy of the
    // state, so it stays valid while the feature moves on, but the next call overwrites that copy.
    const State::Live* live() {
        state_ = feature->currentState();
        return std::get_if<State::Live>(&state_.value);
    }

private:
    State state_;
};

CameraControls lens(std::string id) {
    CameraControls controls;
    controls.lensID = std::move(id);
    return controls;
}

} // namespace

TEST(CameraEndToEnd, StartsWithTheChosenLensAndDeliversDecodedFramesWithTheirOrientation) {
    struct Case {
        const char* lens;
        CameraLensInfo::Facing facing;
        std::uint32_t rotation;
    };
    // Each lens gets a fresh fixture, so starts().at(0) is this case's own request and the epoch
    // is 1 both times.
    for (const auto& c :
         {Case{"1", CameraLensInfo::Facing::front, 270}, Case{"0", CameraLensInfo::Facing::back, 90}}) {
        SCOPED_TRACE(c.lens);
        CameraEndToEnd e;
        ASSERT_TRUE(e.rig.connect(e.server));
        e.start(lens(c.lens), true);
        const auto* live = e.live();
        ASSERT_TRUE(live);
        // What the desktop asked for, and what the phone streams.
        const auto asked = e.camera.starts().at(0);
        EXPECT_EQ(asked.width(), 1920u);
        EXPECT_EQ(asked.height(), 1080u);
        EXPECT_EQ(asked.max_fps(), 30u);
        EXPECT_EQ(asked.settings().lens_id(), c.lens);
        EXPECT_TRUE(asked.take_over());
        // The phone streams 320x180 although 1920x1080 was asked for; the feature has to report
        // what is streamed, not what was requested.
        EXPECT_EQ(live->info.stream, (StreamInfo{CodecKind::h264, 320, 180, 30, c.rotation, 1}));
        ASSERT_EQ(live->info.lenses.size(), 2u);
        ASSERT_TRUE(live->info.lens());
        EXPECT_EQ(live->info.lens()->facing, c.facing);
        EXPECT_EQ(live->info.lens()->sensorOrientation, c.rotation);

        ASSERT_TRUE(e.reader->waitFor(45)) << e.reader->count() << " frames shown";
        const auto shown = e.reader->shown();
        expectInOrderAndComplete(e.video, *e.reader, 0.95);
        // Pictures arrive as the sensor delivers them; turned by the stream's rotation they stand
        // upright, portrait.
        const CameraOrientation upright(live->info.stream.rotation, false);
        // Both rotations, 90 and 270, are quarter turns, so width and height swap: 320x180 becomes
        // 180x320.
        for (const auto& s : shown) {
            EXPECT_EQ(s.width, 320);
            EXPECT_EQ(s.height, 180);
            EXPECT_EQ(upright.rotatedSize(s.width, s.height), (std::pair<int, int>{180, 320}));
        }
        // Presentations come back as latency figures.
        ASSERT_TRUE(waitUntil([&] {
            const auto stats = e.feature->stats();
            return stats && stats->clockSynced && stats->latencyP50Ms;
        }));
        // Dereferencing is fine here because the wait above ended with stats and a median latency
        // present.
        EXPECT_LT(*e.feature->stats()->latencyP50Ms, 1'000.0);
        EXPECT_GT(e.video.counts(RtStream::camera).feedback, 0u);
        EXPECT_EQ(e.video.counts(RtStream::mirror).framesSent, 0u) << "the screen was never asked for";
        // Both searches must agree: a line with "2 lenses" finds both at the same place and a line
        // with neither finds none, but "lens 1" finds only the first and fails.
        for (const auto& line : e.log->lines())
            EXPECT_EQ(line.find("lens"), line.find("lenses")) << line; // no lens ids, only their count
    }
}

TEST(CameraEndToEnd, ControlsChangeZoomAndFocusAsThePhoneConfirmsThem) {
    CameraEndToEnd e;
    ASSERT_TRUE(e.rig.connect(e.server));
    e.start(lens("0"));
    ASSERT_TRUE(e.live());
    ASSERT_TRUE(e.reader->waitFor(5));

    struct Case {
        const char* name;
        CameraControls asked;
        CameraControls shown;
    };
    auto controls = [](std::string id, double zoom, bool torch, std::optional<CameraFocusPoint> focus) {
        CameraControls c;
        c.lensID = std::move(id);
        c.zoom = zoom;
        c.torch = torch;
        c.focus = focus;
        return c;
    };
    // Focus coordinates come back as 16-bit fractions: 0.25 * 65535 = 16383.75 rounds to 16384,
    // and 0.75 * 65535 = 49151.25 rounds to 49151. Zoom 40 is limited to 10, and the torch request
    // is dropped for lens "1".
    const std::vector<Case> cases{
        {"zoom and a focus point", controls("0", 2.0, true, CameraFocusPoint{0.25, 0.75}),
         controls("0", 2.0, true, CameraFocusPoint{16'384 / 65'535.0, 49'151 / 65'535.0})},
        {"back to automatic focus", controls("0", 2.0, false, std::nullopt),
         controls("0", 2.0, false, std::nullopt)},
        {"beyond the lens's range", controls("0", 40.0, false, std::nullopt),
         controls("0", 10.0, false, std::nullopt)},
        {"the front lens has no torch", controls("1", 1.5, true, std::nullopt),
         controls("1", 1.5, false, std::nullopt)},
    };
    // The cases run in order on one stream, so the second also proves that the first one's torch
    // and focus are cleared. Even the switch to lens "1" leaves the reported rotation at 90.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e.control(c.asked);
        const auto* live = e.live();
        ASSERT_TRUE(live);
        EXPECT_EQ(live->info.controls, c.shown);
        EXPECT_EQ(cameraControls(e.camera.settings()), c.shown);
        // The stream learnt at the start stays.
        EXPECT_EQ(live->info.stream, (StreamInfo{CodecKind::h264, 320, 180, 30, 90, 1}));
    }
    // One control message per case reached the phone, none merged or repeated.
    EXPECT_EQ(e.camera.controls().size(), cases.size());
    // Frames kept coming throughout.
    const auto before = e.reader->count();
    ASSERT_TRUE(e.reader->waitFor(before + 10));
}

TEST(CameraEndToEnd, StopsOnDemand) {
    CameraEndToEnd e;
    ASSERT_TRUE(e.rig.connect(e.server));
    e.start();
    ASSERT_TRUE(e.reader->waitFor(5));
    ASSERT_TRUE(e.rig.run([&]() -> Awaitable<void> { co_await e.feature->stop(); }));
    EXPECT_EQ(e.feature->currentState(), State::idle());
    // The camera was the link's sole user, so stopping it must release the link.
    EXPECT_EQ(e.rig.hub->currentLink(), nullptr);
    const auto after = e.reader->count();
    // Waits until the phone has really stopped, since the frame count read next serves as the
    // border between the two runs.
    ASSERT_TRUE(waitUntil([&] { return e.camera.stopsReceived() == 1 && !e.camera.streaming(); }));
    // Frames numbered below this one were sent before the phone stopped (give or take the one it
    // was sending).
    const auto sentBeforeStop = static_cast<std::uint32_t>(e.video.counts(RtStream::camera).framesSent);
    // And it starts again.
    e.start();
    ASSERT_TRUE(e.live());
    ASSERT_TRUE(e.reader->waitFor(after + 5));
    // The new run's pictures came after anything of the old one still on its way, and no picture of
    // the old one was delivered after the stop.
    const auto shown = e.reader->shown();
    // Starts at the first picture delivered after the stop. One whose number could not be read
    // counts as 0 and fails too.
    for (std::size_t i = after; i < shown.size(); ++i)
        EXPECT_GE(shown[i].number.value_or(0), sentBeforeStop) << "frame delivered after the stop";
}

TEST(CameraEndToEnd, StopsWhenTheSessionIsLost) {
    CameraEndToEnd e;
    ASSERT_TRUE(e.rig.connect(e.server));
    e.start();
    ASSERT_TRUE(e.reader->waitFor(5));
    // The session goes away without a stop request, so the feature itself must end the stream,
    // release the link and drop its statistics.
    ASSERT_TRUE(e.rig.loseSession(e.server));
    EXPECT_EQ(e.feature->currentState(), State::stopped(CameraStopReason::of(Stop::sessionLost)));
    EXPECT_EQ(e.rig.hub->currentLink(), nullptr);
    EXPECT_FALSE(e.feature->stats());
}

TEST(CameraEndToEnd, ThePhoneStopsOrRefusesTheCamera) {
    {
        CameraEndToEnd e;
        ASSERT_TRUE(e.rig.connect(e.server));
        e.start();
        ASSERT_TRUE(e.reader->waitFor(5));
        // The phone's notice arrives on its own time, hence the wait below. In the refusal case
        // the answer belongs to start itself, so the state can be checked at once.
        e.camera.stopFromPhone(VLCameraStopped::TAKEN_OVER, "Other Desk");
        ASSERT_TRUE(waitUntil([&] { return !e.feature->currentState().isActive(); }));
        EXPECT_EQ(e.feature->currentState(), State::stopped(CameraStopReason::takenOver("Other Desk")));
        EXPECT_EQ(e.rig.hub->currentLink(), nullptr);
    }
    {
        CameraEndToEnd e;
        e.camera.refuseWith(v1::BUSY, "Other Desk");
        ASSERT_TRUE(e.rig.connect(e.server));
        e.start();
        EXPECT_EQ(e.feature->currentState(), State::stopped(CameraStopReason::held("Other Desk")));
        EXPECT_EQ(e.rig.hub->currentLink(), nullptr);
        // The other device's name belongs in the state but must not reach the log.
        for (const auto& line : e.log->lines())
            EXPECT_EQ(line.find("Other"), std::string::npos) << line;
    }
}

TEST(CameraEndToEnd, CameraAndScreenShareOneRealtimeLink) {
    CameraEndToEnd e;
    // The screen gets its own sink, so a picture routed to the wrong stream shows up by its width:
    // 160 for the screen, 320 for the camera.
    auto screen = std::make_shared<NumberedFrameReader>();
    auto mirror = MirrorMacFeature::create(
        e.rig.executor(),
        {.hub = e.rig.hub, .makeDecoder = FFmpegVideoDecoder::make(), .nowUs = monotonicMicros});
    mirror->registerOn(*e.rig.router);
    SimulatedPhoneMirroring mirroring(e.server, e.video);
    e.rig.onSession(
        [mirror](std::shared_ptr<PhoneSession> session) { return mirror->sessionStarted(session); });
    ASSERT_TRUE(e.rig.connect(e.server));
    ASSERT_TRUE(e.rig.run([&]() -> Awaitable<void> { co_await mirror->start(MirrorRequest{}, screen); }));
    e.start();
    ASSERT_TRUE(e.live());
    ASSERT_TRUE(screen->waitFor(30));
    ASSERT_TRUE(e.reader->waitFor(30));
    // Each stream's pictures reached its own sink, complete and in order.
    expectInOrderAndComplete(e.video, *e.reader, 0.95);
    for (const auto& s : e.reader->shown())
        EXPECT_EQ(s.width, 320);
    for (const auto& s : screen->shown())
        EXPECT_EQ(s.width, 160);
    // Stopping the camera leaves the screen running on the link.
    ASSERT_TRUE(e.rig.run([&]() -> Awaitable<void> { co_await e.feature->stop(); }));
    // The link must outlive the camera as long as mirroring still uses it.
    EXPECT_NE(e.rig.hub->currentLink(), nullptr);
    const auto shown = screen->count();
    ASSERT_TRUE(screen->waitFor(shown + 10));
    // The fixture closes only the camera feature, so the mirror has to be closed here while the
    // rig still runs.
    ASSERT_TRUE(e.rig.run([&]() -> Awaitable<void> { co_await mirror->close(); }));
}

// Three threads keep calling stats, currentState and presented while the camera starts and stops
// eight times, so these calls must tolerate use from outside the feature's executor.
TEST(CameraEndToEnd, StartsAndStopsWhileObservedFromOtherThreads) {
    CameraEndToEnd e;
    ASSERT_TRUE(e.rig.connect(e.server));
    std::atomic<bool> done{false};
    std::vector<std::thread> observers;
    for (int i = 0; i < 3; ++i) {
        observers.emplace_back([&] {
            while (!done) {
                (void)e.feature->stats();
                (void)e.feature->currentState();
                e.feature->presented(1, 1, monotonicMicros());
                std::this_thread::sleep_for(100us);
            }
        });
    }
    for (int cycle = 0; cycle < 8; ++cycle) {
        // Frames are counted from here, so the wait below needs three new pictures from this cycle
        // and cannot be met by earlier ones.
        const auto before = e.reader->count();
        e.start(lens(cycle % 2 == 0 ? "0" : "1"));
        ASSERT_TRUE(e.live()) << "cycle " << cycle;
        ASSERT_TRUE(e.reader->waitFor(before + 3)) << "cycle " << cycle;
        // Every other cycle, the phone ends it instead of the computer.
        if (cycle % 2 == 0) {
            ASSERT_TRUE(e.rig.run([&]() -> Awaitable<void> { co_await e.feature->stop(); }));
        } else {
            e.camera.stopFromPhone(VLCameraStopped::STOPPED_ON_PHONE);
            ASSERT_TRUE(waitUntil([&] { return !e.feature->currentState().isActive(); }));
        }
        // Whichever side ended the stream, the link must be gone before the next cycle starts.
        EXPECT_EQ(e.rig.hub->currentLink(), nullptr);
    }
    done = true;
    for (auto& t : observers)
        t.join();
    // Every picture delivered carried its own frame's number.
    for (const auto& s : e.reader->shown())
        EXPECT_EQ(s.number, e.video.numberOf(s.frameID));
}
