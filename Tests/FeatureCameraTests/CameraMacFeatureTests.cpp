// The camera feature against a scripted phone over an in-memory session, with fake links on the
// test's own queue and the manual clock: its states, the messages it sends and when, the generation
// rules that let a stop win over a late answer, early packets, controls, the phone's stop notices,
// session loss and the diagnostics line.

#include "FeatureCamera/CameraMacFeature.h"

#include "FeatureMirroringTests/RealtimeTesting.h"
#include "FeatureMirroringTests/VideoFeatureRig.h"
#include "FeatureMirroringTests/VideoPackets.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Stop = CameraStopReason::Kind;
using State = CameraStreamState;

namespace velmora {
// Readable failure messages: the state's case and its main payload.
void PrintTo(const CameraStreamState& state, std::ostream* out) {
    // GoogleTest finds PrintTo by argument-dependent lookup, so the function has to sit in the
    // namespace of CameraStreamState. Moved to the unnamed namespace below, it would no longer be
    // found and failures would fall back to the default printing.
    std::visit(
        [out](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            // The chain names three alternatives and prints "idle" for whatever is left, so an
            // alternative added to the variant later would also read as idle in failure output
            // until it gets a branch here.
            if constexpr (std::is_same_v<S, CameraStreamState::Starting>) {
                *out << "starting(waitingOnPhone: " << s.waitingOnPhone << ")";
            } else if constexpr (std::is_same_v<S, CameraStreamState::Live>) {
                *out << "live(" << s.info.stream.width << "x" << s.info.stream.height << ", "
                     << s.info.lenses.size() << " lenses, lens " << s.info.controls.lensID << ", zoom "
                     << s.info.controls.zoom << ")";
            } else if constexpr (std::is_same_v<S, CameraStreamState::Stopped>) {
                *out << "stopped(" << static_cast<int>(s.reason.kind) << ", " << s.reason.name << ")";
            } else {
                *out << "idle";
            }
        },
        state.value);
}
} // namespace velmora

namespace {

// Zoom limits are in thousandths, so 1'000 to 8'000 means a factor of 1.0 to 8.0. Only the id,
// facing and sensor angle vary between the test lenses.
VLCameraLens lens(const std::string& id, VLCameraFacing facing, std::uint32_t sensor) {
    VLCameraLens l;
    l.set_id(id);
    l.set_facing(facing);
    l.set_min_zoom_milli(1'000);
    l.set_max_zoom_milli(8'000);
    l.set_sensor_orientation(sensor);
    return l;
}

// Scripted success answer of the phone. The config part is fixed and has to agree with liveStream
// field by field, while lenses, lens id and zoom can be varied per test. Zoom is in thousandths
// here and a plain factor in liveInfo: 2'000 here pairs with 2.0 there.
VLEnvelope cameraStarted(std::vector<VLCameraLens> lenses = {lens("back-0", v1::CAMERA_FACING_BACK, 90)},
                         const std::string& lensID = "back-0", std::uint32_t zoomMilli = 1'000) {
    VLEnvelope envelope;
    auto* started = envelope.mutable_camera_started();
    auto* config = started->mutable_config();
    config->set_codec(v1::VIDEO_CODEC_H264);
    config->set_width(1920);
    config->set_height(1080);
    config->set_fps(30);
    config->set_rotation_degrees(90);
    config->set_stream_epoch(4);
    for (const auto& l : lenses)
        *started->add_lenses() = l;
    started->mutable_settings()->set_lens_id(lensID);
    started->mutable_settings()->set_zoom_milli(zoomMilli);
    return envelope;
}

// Expected counterpart of the config in cameraStarted: codec, width, height, frame rate, rotation,
// epoch. A change to one without the other breaks each comparison with State::live(liveInfo()).
const StreamInfo liveStream{CodecKind::h264, 1920, 1080, 30, 90, 4};

// Builds the expected live payload from the same lens messages the scripted phone sends, so a test
// passes one list to both helpers. The defaults mirror those of cameraStarted, which lets a plain
// liveInfo() match a plain cameraStarted().
CameraStreamInfo liveInfo(std::vector<VLCameraLens> lenses = {lens("back-0", v1::CAMERA_FACING_BACK, 90)},
                          const std::string& lensID = "back-0", double zoom = 1.0) {
    std::vector<CameraLensInfo> infos;
    for (const auto& l : lenses)
        infos.push_back(cameraLensInfo(l));
    CameraControls controls;
    controls.lensID = lensID;
    controls.zoom = zoom;
    return CameraStreamInfo(liveStream, infos, controls);
}

// Builds a session whose ack carries the given capabilities and served features. An empty serves
// list still lets the camera start; a list with entries has to contain "camera". The unavailable
// cases below depend on that difference.
std::shared_ptr<PhoneSession> cameraSession(std::shared_ptr<RPCSession> rpc,
                                            std::shared_ptr<MacRouter> router, Executor executor,
                                            std::vector<std::string> capabilities = {"camera.v1"},
                                            std::vector<std::string> serves = {},
                                            std::uint32_t rtPort = 5'000) {
    // This first session is only a source for a well-formed ack. It receives copies of rpc, router
    // and executor, because the same arguments are moved into the final session further down;
    // moving them here would leave that one with empty pointers.
    auto session = realtimeSession(rtPort, std::string("127.0.0.1"), DialTarget::service("Phone"), rpc,
                                   router, executor);
    // The ack is taken by value, so the entries added below go into a separate copy and the first
    // session keeps its own.
    auto ack = session->ack();
    for (const auto& c : capabilities)
        ack.add_capabilities(c);
    for (const auto& s : serves)
        ack.add_serves(s);
    return PhoneSession::make({.executor = std::move(executor),
                               .rpc = std::move(rpc),
                               .ack = std::move(ack),
                               .macNonce = Bytes(32, 0x0c),
                               .target = DialTarget::service("Phone"),
                               .router = std::move(router),
                               .phoneHost = std::string("127.0.0.1")});
}

// One feature wired to the scripted phone, the manual clock and recording decoders. The base class
// is constructed before the members, which is why the session initializer can already use rpc,
// router and h. The nowUs callback captures this, so a Rig has to stay where it was built and must
// not be copied or moved.
struct Rig : VideoFeatureRig {
    std::shared_ptr<PhoneSession> session = cameraSession(rpc, router, h.executor);
    std::shared_ptr<CameraMacFeature> feature;
    std::vector<State> states;

    // With withSession false the session still runs, but the feature is not told about it, so a
    // test can hand over another one or none.
    explicit Rig(bool withSession = true) {
        feature = CameraMacFeature::create(h.executor, {.hub = hub,
                                                        .makeDecoder = recordingDecoders(),
                                                        .nowUs = [this] { return h.clock.monotonicMicros(); },
                                                        .sleeper = manualSleeper(h),
                                                        .blocking = pool,
                                                        .log = RedactingLogger(logSink, "camera")});
        // The order matters: the feature's handler is on the router before the session starts
        // running, and the recorder is attached before sessionStarted. The recorded list therefore
        // begins with idle, which the tests comparing whole lists of states count on.
        feature->registerOn(*router);
        runSession(session);
        recordStates(h, feature->stateUpdates(), states);
        if (withSession) run([this] { return feature->sessionStarted(session); });
    }
    ~Rig() {
        // Closing happens in the destructor body, while the feature, the states list and the base
        // rig still exist; members are destroyed only after it.
        shutDown([this] { return feature->close(); });
    }

    // Launches the start and runs the work that is ready, without waiting for the phone's answer
    // or moving the clock. A delayed answer therefore leaves the feature in the starting state
    // when this returns. Controls are captured by value because the launched call can outlast this
    // function.
    void start(CameraControls controls = {}, bool takeOver = false) {
        h.start([this, controls, takeOver] { return feature->start(controls, presenter, takeOver); });
        h.run();
    }
    void control(CameraControls controls) {
        h.start([this, controls] { return feature->control(controls); });
        h.run();
    }
    // Scripts the reply to CameraStart, with the delay counted on the manual clock. A rig that
    // never calls this has a silent phone, and the time-out tests use exactly that.
    void phoneAnswersStart(VLEnvelope answer, Nanoseconds after = 0s) {
        phone->on(VLEnvelope::kCameraStart,
                  [answer, after](const VLEnvelope&) { return PhoneAction::reply(answer).after(after); });
    }
    State state() const { return feature->currentState(); }
    // ASSERT_TRUE needs a function returning void and leaves only goLive on failure, so the
    // calling test carries on with its remaining checks.
    void goLive(VLEnvelope answer = cameraStarted()) {
        phoneAnswersStart(answer);
        start();
        ASSERT_TRUE(std::holds_alternative<State::Live>(state().value));
    }
};

// Message body cases as plain ints, the element type of the lists that phoneReceived() is compared
// with.
constexpr int kStart = VLEnvelope::kCameraStart;
constexpr int kControl = VLEnvelope::kCameraControl;
constexpr int kStop = VLEnvelope::kCameraStop;

State stopped(Stop kind) {
    return State::stopped(CameraStopReason::of(kind));
}

} // namespace

// The answer comes after 1.5 s, inside the 2 s slow-start mark, so the state goes from
// starting(false) to live without passing through starting(true).
TEST(CameraMacFeature, StartAsksForFullHDH264AndGoesLiveWithTheAnswer) {
    Rig rig;
    rig.phoneAnswersStart(cameraStarted(), 1'500ms);
    rig.start();
    EXPECT_EQ(rig.state(), State::starting(false));
    ASSERT_EQ(rig.phoneReceived(), std::vector<int>{kStart});
    // Default controls, 1920 x 1080, 30 fps, H.264 only, no take-over.
    EXPECT_EQ(rig.phone->received()[0].camera_start().SerializeAsString(),
              std::string("\x0A\x03\x10\xE8\x07\x10\x80\x0F\x18\xB8\x08\x20\x1E\x2A\x01\x01"));
    rig.h.advance(1'500ms);
    // Answered before the slow-start mark: straight to live.
    EXPECT_EQ(rig.states,
              (std::vector<State>{State::idle(), State::starting(false), State::live(liveInfo())}));
    ASSERT_EQ(rig.decoders.size(), 1u);
    EXPECT_EQ(rig.decoders[0]->codec, CodecKind::h264);
    EXPECT_EQ(rig.link()->startCount(), 1);
    EXPECT_TRUE(rig.feature->stats());
    EXPECT_TRUE(rig.logged("I camera camera_start_requested"));
    EXPECT_TRUE(rig.logged("I camera camera_live w=1920 h=1080 lenses=1"));
    // The clock passes the 2 s mark here with the stream already live; a mark that still fired
    // would publish a fourth state.
    rig.h.advance(5s);
    EXPECT_EQ(rig.states.size(), 3u) << "the slow-start mark of a live stream changes nothing";
}

// Checks how controls are turned into wire units. Zoom is multiplied by 1000, so 2.5 becomes
// 2'500. Focus coordinates become integers: 0.5 gives 32'768 and 0.25 gives 16'384. Both a factor
// of 65'536 and a rounded factor of 65'535 produce these (32'767.5 and 16'383.75 round up), but
// truncating with 65'535 would fail.
TEST(CameraMacFeature, AStartTakesTheControlsAndTheTakeOverFlag) {
    Rig rig;
    CameraControls controls;
    controls.lensID = "front-1";
    controls.zoom = 2.5;
    controls.torch = true;
    controls.focus = CameraFocusPoint{0.5, 0.25};
    rig.start(controls, true);
    // Held as a copy of the message, so the checks below don't depend on how long the result of
    // received() lives.
    const auto sent = rig.phone->received().at(0).camera_start();
    EXPECT_EQ(sent.settings().lens_id(), "front-1");
    EXPECT_EQ(sent.settings().zoom_milli(), 2'500u);
    EXPECT_TRUE(sent.settings().torch());
    EXPECT_TRUE(sent.settings().focus_point_set());
    EXPECT_EQ(sent.settings().focus_x(), 32'768u);
    EXPECT_EQ(sent.settings().focus_y(), 16'384u);
    EXPECT_TRUE(sent.take_over());
    ASSERT_EQ(sent.decodable_codecs_size(), 1);
    EXPECT_EQ(sent.decodable_codecs(0), v1::VIDEO_CODEC_H264);
}

TEST(CameraMacFeature, ASlowPhoneIsShownAsWaitingAfterTwoSeconds) {
    Rig rig;
    rig.phoneAnswersStart(cameraStarted(), 3s);
    rig.start();
    // No answer has arrived at 2 s, so waitingOnPhone turns true. The reply is due at 3 s and
    // still takes the stream live, which shows that the mark only informs and does not end the
    // start.
    rig.h.advance(2s);
    EXPECT_EQ(rig.state(), State::starting(true));
    rig.h.advance(1s);
    EXPECT_EQ(rig.states, (std::vector<State>{State::idle(), State::starting(false), State::starting(true),
                                              State::live(liveInfo())}));
}

// A second start is dropped both while starting and while live: no message, no new state. The
// first two states are idle and starting(false), hence the count of 2.
TEST(CameraMacFeature, StartIsIgnoredWhileAStreamIsActive) {
    Rig rig;
    rig.start();
    rig.start();
    EXPECT_EQ(rig.phoneReceived(), std::vector<int>{kStart});
    EXPECT_EQ(rig.states.size(), 2u) << "no state published for the ignored start";
    // The phone has not answered the first start, so it is ended here to give goLive an idle
    // feature; otherwise its start would be ignored as well. This stop accounts for the kStop in
    // the list below.
    rig.run([&] { return rig.feature->stop(); });
    rig.goLive();
    const auto published = rig.states.size();
    rig.start();
    EXPECT_EQ(rig.phoneReceived(), (std::vector<int>{kStart, kStop, kStart}));
    EXPECT_EQ(rig.states.size(), published);
}

TEST(CameraMacFeature, WithoutACapablePhoneTheStartIsUnavailableAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> capabilities;
        std::vector<std::string> serves;
        std::uint32_t rtPort;
    };
    // Each row breaks one condition and keeps the others valid, so a failure points at a single
    // check. Port 70'000 exceeds 65'535, the largest a 16-bit port can hold, and has to be refused
    // like port 0.
    const std::vector<Case> cases{
        {"no camera.v1", {"mic.v1"}, {}, 5'000},
        {"camera not served", {"camera.v1"}, {"screen", "mic"}, 5'000},
        {"no realtime port", {"camera.v1"}, {}, 0},
        {"no port a port can be", {"camera.v1"}, {}, 70'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rig starts without a session so that the only one the feature learns of is the one
        // built for this case.
        Rig rig(false);
        auto session = cameraSession(rig.rpc, rig.router, rig.h.executor, c.capabilities, c.serves, c.rtPort);
        rig.run([&] { return rig.feature->sessionStarted(session); });
        rig.start();
        EXPECT_EQ(rig.state(), stopped(Stop::unavailable));
        EXPECT_TRUE(rig.phoneReceived().empty());
        // No link was ever made, so the refusal comes before any transport is set up, not as a
        // clean-up afterwards.
        EXPECT_EQ(rig.link(), nullptr);
    }
    // Without a session at all, the same.
    Rig rig(false);
    rig.start();
    EXPECT_EQ(rig.state(), stopped(Stop::unavailable));
    // Served explicitly: it starts.
    auto session = cameraSession(rig.rpc, rig.router, rig.h.executor, {"camera.v1"}, {"camera"});
    // The same rig is used again after ending as unavailable: a session arriving later is enough
    // for the next start to work, with no reset in between.
    rig.run([&] { return rig.feature->sessionStarted(session); });
    rig.start();
    EXPECT_EQ(rig.state(), State::starting(false));
}

// The answer is due at 1 s but the stop comes first. The phone replies all the same, and that
// reply belongs to a start that is already over, so it must neither publish live nor build a
// decoder.
TEST(CameraMacFeature, AStopWhileStartingWinsOverALateAnswer) {
    Rig rig;
    rig.phoneAnswersStart(cameraStarted(), 1s);
    rig.start();
    rig.run([&] { return rig.feature->stop(); });
    EXPECT_EQ(rig.state(), State::idle());
    EXPECT_EQ(rig.link()->closeCount(), 1);
    // Five seconds cover both leftovers of the stopped start: the answer at 1 s and the slow-start
    // mark at 2 s. The final count checks that the mark published nothing either.
    rig.h.advance(5s);
    EXPECT_EQ(rig.state(), State::idle());
    EXPECT_TRUE(rig.decoders.empty()) << "no pipeline is built for the late answer";
    EXPECT_EQ(rig.phoneReceived(), (std::vector<int>{kStart, kStop}));
    EXPECT_EQ(std::count(rig.states.begin(), rig.states.end(), State::starting(true)), 0);
}

TEST(CameraMacFeature, StopEndsALiveStreamAndLeavesAStoppedStateAlone) {
    Rig rig;
    rig.goLive();
    rig.run([&] { return rig.feature->stop(); });
    EXPECT_EQ(rig.state(), State::idle());
    EXPECT_EQ(rig.phoneReceived(), (std::vector<int>{kStart, kStop}));
    EXPECT_EQ(rig.hub->currentLink(), nullptr);
    EXPECT_FALSE(rig.feature->stats());

    VLEnvelope error;
    error.mutable_camera_stopped()->set_reason(VLCameraStopped::CAMERA_ERROR);
    rig.run([&] { return rig.feature->stop(); }); // idle: nothing
    rig.goLive();
    rig.phoneSends(error);
    EXPECT_EQ(rig.state(), stopped(Stop::cameraError));
    // A stop after the phone's error keeps the reason on show instead of replacing it with idle,
    // and sends nothing. The list below proves it: two starts but one kStop, the one that ended
    // the first live stream.
    rig.run([&] { return rig.feature->stop(); });
    EXPECT_EQ(rig.state(), stopped(Stop::cameraError));
    EXPECT_EQ(rig.phoneReceived(), (std::vector<int>{kStart, kStop, kStart}));
}

// An error code, a missing body and a body of another type all end the start with a reason. BUSY
// splits in two: with a holder's name it becomes held with that name, without one it becomes
// cameraInUse.
TEST(CameraMacFeature, RefusalsAndAnswersOfTheWrongShapeMapToStopReasons) {
    struct Case {
        const char* name;
        PhoneAction answer;
        State expected;
    };
    VLEnvelope wrongBody;
    wrongBody.mutable_mirror_started();
    VLEnvelope noBody;
    const std::vector<Case> cases{
        {"busy with a holder", PhoneAction::replyError(v1::BUSY, "held", "Other Desk"),
         State::stopped(CameraStopReason::held("Other Desk"))},
        {"busy without a holder", PhoneAction::replyError(v1::BUSY, "busy"), stopped(Stop::cameraInUse)},
        {"permission required", PhoneAction::replyError(v1::PERMISSION_REQUIRED, "no"),
         stopped(Stop::permissionDenied)},
        {"not found", PhoneAction::replyError(v1::NOT_FOUND, "no"), stopped(Stop::unavailable)},
        {"an unknown code", PhoneAction::replyError(static_cast<VLErrorCode>(99), "no"),
         stopped(Stop::unavailable)},
        {"another body", PhoneAction::reply(wrongBody), stopped(Stop::unavailable)},
        {"no body", PhoneAction::reply(noBody), stopped(Stop::unavailable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.phone->on(VLEnvelope::kCameraStart, [answer = c.answer](const VLEnvelope&) { return answer; });
        rig.start();
        EXPECT_EQ(rig.state(), c.expected);
        // The link is opened with the request, before the answer is known, so a refusal has to
        // close it and clear the hub's current link too.
        EXPECT_EQ(rig.link()->closeCount(), 1);
        EXPECT_EQ(rig.hub->currentLink(), nullptr);
        EXPECT_TRUE(rig.decoders.empty());
        // The holder's name may appear in the state but must not reach the log.
        for (const auto& line : rig.logSink->lines())
            EXPECT_EQ(line.find("Other"), std::string::npos) << line;
        // A new start is a new attempt.
        rig.phoneAnswersStart(cameraStarted());
        // The same rig starts again straight from the stopped state, so a refusal must leave
        // nothing behind that blocks the next attempt.
        rig.start();
        EXPECT_EQ(rig.state(), State::live(liveInfo()));
    }
}

// The limit is 60 s on the manual clock: at 59 s the feature still waits, one second later it
// gives up. CameraStop goes out so that the phone does not go on with a start nobody waits for.
TEST(CameraMacFeature, NoAnswerInTimeSendsStopThenTimesOut) {
    Rig rig;
    rig.start();
    rig.h.advance(59s);
    EXPECT_EQ(rig.state(), State::starting(true));
    rig.h.advance(1s);
    EXPECT_EQ(rig.state(), stopped(Stop::timedOut));
    EXPECT_EQ(rig.phoneReceived(), (std::vector<int>{kStart, kStop}));
    EXPECT_EQ(rig.hub->currentLink(), nullptr);
    // A start from there is a new attempt.
    rig.phoneAnswersStart(cameraStarted());
    rig.start();
    EXPECT_EQ(rig.state(), State::live(liveInfo()));
}

// The time-out has to send CameraStop before it publishes timedOut, and that wait is where a newer
// stream can slip in. When the old time-out resumes, it must notice that its start is over and
// leave the state alone.
TEST(CameraMacFeature, ATimeOutWhoseStopIsSlowDoesNotOverwriteANewerStream) {
    Rig rig;
    int starts = 0;
    // The first start is left unanswered so that it times out; the second is answered, so only the
    // second can go live.
    rig.phone->on(VLEnvelope::kCameraStart, [&starts](const VLEnvelope&) {
        return ++starts == 1 ? PhoneAction::ignore() : PhoneAction::reply(cameraStarted());
    });
    rig.start();
    // The time-out's CameraStop cannot be written for now.
    rig.pair.local->stallWrites();
    // The 60 s are up, yet the state is still starting(true), because the time-out is held at its
    // unwritten CameraStop.
    rig.h.advance(60s);
    EXPECT_EQ(rig.state(), State::starting(true));
    // Meanwhile the phone ends that start and the user starts again.
    VLEnvelope notice;
    notice.mutable_camera_stopped()->set_reason(VLCameraStopped::STOPPED_ON_PHONE);
    rig.phoneSends(notice);
    EXPECT_EQ(rig.state(), State::stopped(CameraStopReason::of(Stop::stoppedOnPhone)));
    // The new request is caught behind the same stalled writes, so the feature stays in
    // starting(false) until they are released.
    rig.start();
    EXPECT_EQ(rig.state(), State::starting(false));
    // Releasing lets the old stop and the new start go out together. The old time-out finishes at
    // this point, while the second stream is on its way to live.
    rig.pair.local->releaseWrites();
    rig.h.run();
    EXPECT_EQ(rig.state(), State::live(liveInfo()));
    EXPECT_EQ(std::count(rig.states.begin(), rig.states.end(), stopped(Stop::timedOut)), 0);
}

// An empty name on TAKEN_OVER still gives takenOver, not another reason. REASON_UNSPECIFIED and
// the bare number 9 end as cameraError, the same result as ENCODER_ERROR.
TEST(CameraMacFeature, PhoneStopsMapToReasonsOnlyWhileActive) {
    struct Case {
        int reason;
        std::string by;
        CameraStopReason expected;
    };
    const std::vector<Case> cases{
        {VLCameraStopped::TAKEN_OVER, "Desk", CameraStopReason::takenOver("Desk")},
        {VLCameraStopped::TAKEN_OVER, "", CameraStopReason::takenOver("")},
        {VLCameraStopped::STOPPED_ON_PHONE, "", CameraStopReason::of(Stop::stoppedOnPhone)},
        {VLCameraStopped::CAMERA_IN_USE, "", CameraStopReason::of(Stop::cameraInUse)},
        {VLCameraStopped::ENCODER_ERROR, "", CameraStopReason::of(Stop::cameraError)},
        {VLCameraStopped::PERMISSION_DENIED, "", CameraStopReason::of(Stop::permissionDenied)},
        {VLCameraStopped::REASON_UNSPECIFIED, "", CameraStopReason::of(Stop::cameraError)},
        {9, "", CameraStopReason::of(Stop::cameraError)},
    };
    for (const auto& c : cases) {
        Rig rig;
        std::vector<int> offeredOn;
        // This handler is registered after the feature's own and records what gets past it. The
        // list staying empty shows that the feature claims the notice both while idle and while
        // live.
        rig.router->registerHandler(
            [&](const VLEnvelope& e, std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
                offeredOn.push_back(e.body_case());
                co_return true;
            });
        VLEnvelope notice;
        notice.mutable_camera_stopped()->set_reason(static_cast<VLCameraStopped::Reason>(c.reason));
        notice.mutable_camera_stopped()->set_taken_over_by(c.by);
        // While idle it is claimed and changes nothing.
        rig.phoneSends(notice);
        EXPECT_EQ(rig.state(), State::idle());
        rig.goLive();
        rig.phoneSends(notice);
        EXPECT_EQ(rig.state(), State::stopped(c.expected)) << c.reason;
        EXPECT_EQ(rig.link()->closeCount(), 1);
        EXPECT_TRUE(offeredOn.empty());
        // The notice was sent twice but is logged once, so the one that arrived while idle left no
        // line.
        EXPECT_EQ(
            std::ranges::count(rig.logSink->lines(), std::string("I camera camera_stopped_by_the_phone")), 1);
        for (const auto& line : rig.logSink->lines())
            EXPECT_EQ(line.find("Desk"), std::string::npos) << line;
        // Nothing is sent back.
        EXPECT_EQ(rig.phoneReceived(), std::vector<int>{kStart});
    }
    // A stop while starting ends the start; its late answer is dropped.
    Rig rig;
    rig.phoneAnswersStart(cameraStarted(), 1s);
    rig.start();
    VLEnvelope notice;
    notice.mutable_camera_stopped()->set_reason(VLCameraStopped::STOPPED_ON_PHONE);
    rig.phoneSends(notice);
    // The notice ended the start at once; moving 2 s ahead then lets the answer due at 1 s arrive,
    // and it must not revive the stream.
    rig.h.advance(2s);
    EXPECT_EQ(rig.state(), stopped(Stop::stoppedOnPhone));
    EXPECT_TRUE(rig.decoders.empty());
}

// The state follows the phone's answer and not the request: a zoom of 3.0 is asked for, the phone
// reports 2'000 thousandths, and the state shows 2.0. Showing the wanted value early would be
// wrong whenever the phone clamps or refuses it.
TEST(CameraMacFeature, ControlsChangeOnlyWhenThePhoneConfirmsThem) {
    Rig rig;
    rig.control({});
    EXPECT_TRUE(rig.phoneReceived().empty()) << "idle: nothing is sent";
    rig.phoneAnswersStart(cameraStarted(), 1s);
    rig.start();
    rig.control({});
    EXPECT_EQ(rig.phoneReceived(), std::vector<int>{kStart}) << "starting: nothing is sent";
    rig.h.advance(1s);
    ASSERT_EQ(rig.state(), State::live(liveInfo()));

    // The phone answers with another lens list and what it actually did, and with a config the
    // feature must not read.
    const std::vector<VLCameraLens> lenses{lens("back-0", v1::CAMERA_FACING_BACK, 90),
                                           lens("front-1", v1::CAMERA_FACING_FRONT, 270)};
    // The answer reuses the CameraStarted body. Its width is set to 640 while the expected state
    // keeps 1920, so the test fails if the feature takes the stream's format from a control
    // answer.
    auto answer = cameraStarted(lenses, "front-1", 2'000);
    answer.mutable_camera_started()->mutable_config()->set_width(640);
    rig.phone->on(VLEnvelope::kCameraControl,
                  [answer](const VLEnvelope&) { return PhoneAction::reply(answer); });
    CameraControls wanted;
    wanted.lensID = "front-1";
    wanted.zoom = 3.0;
    rig.control(wanted);
    EXPECT_EQ(rig.phone->received().back().camera_control().settings().zoom_milli(), 3'000u);
    EXPECT_EQ(rig.state(), State::live(liveInfo(lenses, "front-1", 2.0)));

    // Failures change nothing: an error, an answer of the wrong shape, no answer in 5 s.
    const auto before = rig.state();
    VLEnvelope wrong;
    wrong.mutable_mic_started();
    const std::vector<PhoneAction> failures{PhoneAction::replyError(v1::INVALID_ARGUMENT, "no"),
                                            PhoneAction::reply(wrong), PhoneAction::ignore()};
    for (const auto& failure : failures) {
        rig.phone->on(VLEnvelope::kCameraControl, [failure](const VLEnvelope&) { return failure; });
        rig.control(wanted);
        // Needed for the ignored request, which fails only when its 5 s run out. Without it the
        // next step would begin with that control still pending.
        rig.h.advance(5s);
        EXPECT_EQ(rig.state(), before);
    }
    EXPECT_TRUE(rig.logged("I camera camera.control_failed"));
    // A control answered after the stream stopped changes nothing either.
    rig.phone->on(VLEnvelope::kCameraControl,
                  [answer](const VLEnvelope&) { return PhoneAction::reply(answer).after(1s); });
    // The control is in flight when the stop arrives, and its answer follows 1 s later. It must
    // not bring back a live state.
    rig.control(wanted);
    rig.run([&] { return rig.feature->stop(); });
    rig.h.advance(2s);
    EXPECT_EQ(rig.state(), State::idle());
    // Five controls reached the phone: one confirmed, three failed and one answered too late. The
    // two tried while idle and while starting were not sent.
    EXPECT_EQ(std::ranges::count(rig.phoneReceived(), kControl), 5);
}

TEST(CameraMacFeature, PacketsBeforeThePipelineAreReplayedAndPongsDropped) {
    Rig rig;
    rig.phoneAnswersStart(cameraStarted(), 1s);
    rig.start();
    rig.link()->deliver(RtType::clockSyncPong, ClockSyncPong{1, 2, 3}.encode());
    // Video can arrive before the answer that tells the feature how to decode it, so packets are
    // held until the pipeline exists. Sending 1'030 overfills the 1'024 places by six. Each frame
    // is a single sync fragment, so each held packet yields one decoded unit.
    for (std::uint32_t id = 0; id < 1'030; ++id) {
        const auto packet = videoPacket({.frameID = id, .count = 1, .flags = VideoFlags::sync}, Bytes(4, 1));
        rig.link()->deliver(RtType::videoFragment, packet, RtStream::camera);
    }
    rig.h.advance(1s);
    ASSERT_TRUE(std::holds_alternative<State::Live>(rig.state().value));
    const auto& units = rig.decoders.at(0)->units;
    // The oldest packets give way to newer ones: 1'030 - 1'024 = 6, so frames 0 to 5 are gone and
    // the replay runs from 6 to 1'029 in order.
    ASSERT_EQ(units.size(), 1'024u);
    EXPECT_EQ(units.front(), 6u);
    EXPECT_EQ(units.back(), 1'029u);
    std::vector<SentPacket> refreshes;
    for (const auto& p : rig.link()->sentPackets())
        if (p.type == RtType::refreshRequest) refreshes.push_back(p);
    // A replay of over a thousand packets leads to a single refresh request, not one per packet,
    // and it is marked as a camera packet.
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].payload, (Bytes{0, 0, 0, 0, 3}));
    EXPECT_EQ(refreshes[0].stream, RtStream::camera);
    EXPECT_TRUE(refreshes[0].fromQueue);
}

TEST(CameraMacFeature, ThePipelineMarksItsStreamPacketsAsCameraAndPingsAsMirror) {
    Rig rig;
    rig.goLive();
    // The ticker runs on real time against the manual clock: let the first pings and feedback go.
    rig.h.clock.advance(200ms);
    // Waiting for both a ping and a feedback packet matters: with nothing sent, the loop below
    // would have nothing to check and would pass.
    ASSERT_TRUE(rig.h.pumpUntil([&] {
        const auto sent = rig.link()->sentPackets();
        const auto has = [&](RtType t) {
            return std::ranges::any_of(sent, [&](auto& p) { return p.type == t; });
        };
        return has(RtType::clockSyncPing) && has(RtType::rtFeedback);
    }));
    // The expected stream comes from the packet type, so other packet types the pipeline happens
    // to send meanwhile are held to the same rule.
    for (const auto& p : rig.link()->sentPackets())
        EXPECT_EQ(p.stream, isStreamType(p.type) ? RtStream::camera : RtStream::mirror)
            << static_cast<int>(p.type);
}

TEST(CameraMacFeature, LosingTheSessionEndsAnActiveStreamOnly) {
    Rig rig;
    rig.goLive();
    // A null session is how the feature learns that the connection is gone. The link closes and
    // the stats disappear, but there is no phone left to send a CameraStop to.
    rig.run([&] { return rig.feature->sessionStarted(nullptr); });
    EXPECT_EQ(rig.state(), stopped(Stop::sessionLost));
    EXPECT_EQ(rig.link()->closeCount(), 1);
    EXPECT_EQ(rig.hub->currentLink(), nullptr);
    EXPECT_FALSE(rig.feature->stats());
    EXPECT_EQ(rig.phoneReceived(), std::vector<int>{kStart}) << "nothing is sent for it";

    // A start pending when the session goes: the session's closing later changes nothing.
    Rig pending;
    pending.start();
    pending.run([&] { return pending.feature->sessionStarted(nullptr); });
    // Closing the RPC session ends the request that was still waiting. That late failure belongs
    // to a start already ended as sessionLost, and the exact list of states shows it adds nothing.
    pending.run([&] { return pending.rpc->close(CloseReason::local); });
    EXPECT_EQ(pending.states,
              (std::vector<State>{State::idle(), State::starting(false), stopped(Stop::sessionLost)}));

    // From a stopped state nothing changes.
    Rig timedOut;
    timedOut.start();
    timedOut.h.advance(60s);
    // The time-out at 60 s has already given a reason, and losing the session afterwards must not
    // replace timedOut with sessionLost.
    timedOut.run([&] { return timedOut.feature->sessionStarted(nullptr); });
    EXPECT_EQ(timedOut.state(), stopped(Stop::timedOut));
}

TEST(CameraMacFeature, PresentationAndStatisticsNeedAPipeline) {
    Rig rig;
    // Without a pipeline this call is dropped, not kept for later: once live, the count reaches 1
    // for the second call alone.
    rig.feature->presented(1, 2, 3);
    EXPECT_FALSE(rig.feature->stats());
    rig.goLive();
    rig.feature->presented(1, 0, rig.h.clock.monotonicMicros());
    rig.h.run();
    rig.h.clock.advance(250ms);
    // The statistics are refreshed in the background, so the count is polled; stats() may also
    // have no value, hence the check before reading it.
    ASSERT_TRUE(rig.h.pumpUntil([&] {
        const auto s = rig.feature->stats();
        return s && s->framesPresented == 1;
    }));
}

TEST(CameraMacFeature, ADiagnosticsLineEveryFiveSecondsWhileLive) {
    Rig rig;
    rig.goLive(cameraStarted({lens("secret-lens-id", v1::CAMERA_FACING_BACK, 90)}, "secret-lens-id"));
    // Set before the first 5 s period ends, since acked and received in the line are taken from
    // the link's diagnostics. The number of hellos is set too but does not appear in the line.
    rig.link()->diagValue = RealtimeDiag{.acked = true, .hellosSent = 2, .datagramsReceived = 7};
    rig.h.advance(5s);
    ASSERT_TRUE(rig.h.pumpUntil([&] { return rig.logged("I camera camera.diag"); }));
    const auto lines = rig.logSink->lines();
    // The result is dereferenced without comparing it to end(), which relies on the ASSERT above
    // having already seen the line.
    const auto line = *std::find_if(lines.begin(), lines.end(),
                                    [](auto& l) { return l.starts_with("I camera camera.diag"); });
    // The full text is compared, so renaming, adding or reordering a field needs a change here.
    // With no frame presented, the latency reads -1, which keeps "no value" apart from a latency
    // of 0.
    EXPECT_EQ(line, "I camera camera.diag acked=true received=7 presented=0 fps=0 kbps=0 framesLost=0 "
                    "refreshes=0 latencyP50Ms=-1 lossPermille=0 nacks=0 fecRecovered=0");
    for (const auto& l : lines)
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    // None after the stream ended.
    rig.run([&] { return rig.feature->stop(); });
    // Counted after the stop, so lines written by the stop itself are included. Ten more seconds
    // would fit two periods, and an unchanged count shows that the repeating line ended with the
    // stream.
    const auto count = rig.logSink->lines().size();
    rig.h.advance(10s);
    EXPECT_EQ(rig.logSink->lines().size(), count);
}
