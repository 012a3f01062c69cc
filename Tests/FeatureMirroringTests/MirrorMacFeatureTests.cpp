// The mirroring feature against a scripted phone over an in-memory session, with fake links on the
// test's own queue and the manual clock: its states, the messages it sends and when, the generation
// rules that let a stop win over a late answer, early packets, the side channel and diagnostics.

#include "FeatureMirroring/MirrorMacFeature.h"
#include "FeatureMirroring/MirrorSettings.h"
#include "RealtimeTesting.h"
#include "VideoFeatureRig.h"
#include "VideoPackets.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Reason = MirrorStopReason::Kind;

namespace {

// The answer of a phone that agrees to mirror. Its defaults and those of infoOf() must stay equal
// (H.264, 1080 by 2400, epoch 3, both at 60 fps), because tests answer with mirrorStarted() and
// then compare the state with live(infoOf()).
VLEnvelope mirrorStarted(CodecKind codec = CodecKind::h264, std::uint32_t width = 1080,
                         std::uint32_t height = 2400, std::uint32_t epoch = 3) {
    VLEnvelope envelope;
    auto* config = envelope.mutable_mirror_started()->mutable_config();
    config->set_codec(codec == CodecKind::hevc ? v1::VIDEO_CODEC_HEVC : v1::VIDEO_CODEC_H264);
    config->set_width(width);
    config->set_height(height);
    config->set_fps(60);
    config->set_stream_epoch(epoch);
    return envelope;
}

// The stream description the feature should derive from mirrorStarted() called with the same
// arguments. Tests compare it as a whole, so a single differing field fails the state check.
StreamInfo infoOf(CodecKind codec = CodecKind::h264, std::uint32_t width = 1080, std::uint32_t height = 2400,
                  std::uint32_t epoch = 3) {
    return {codec, width, height, 60, 0, epoch};
}

// Adds the feature under test to the shared video rig. The session is built from the base's rpc,
// router and executor, which exist by then because a base class is constructed before the members
// of the derived one. What the feature publishes is kept in states and screens, so tests can check
// the history and not just the last value.
struct Rig : VideoFeatureRig {
    std::shared_ptr<PhoneSession> session = realtimeSession(
        5'000, std::string("127.0.0.1"), DialTarget::service("Phone"), rpc, router, h.executor);
    std::shared_ptr<MirrorMacFeature> feature;
    std::vector<MirrorState> states;
    std::vector<PhoneScreen> screens;

    // The order matters: the feature registers with the router before the session runs, and both
    // recorders are attached before sessionStarted(), so each history opens with the initial
    // value, idle for the state and a default PhoneScreen for the screen. The 60 s start timeout
    // runs on the manual sleeper, so tests reach it by advancing the clock.
    Rig() {
        feature = MirrorMacFeature::create(h.executor, {.hub = hub,
                                                        .makeDecoder = recordingDecoders(),
                                                        .nowUs = [this] { return h.clock.monotonicMicros(); },
                                                        .tickInterval = 2ms,
                                                        .startTimeout = 60s,
                                                        .sleeper = manualSleeper(h),
                                                        .blocking = pool,
                                                        .log = RedactingLogger(logSink, "mirror")});
        feature->registerOn(*router);
        runSession(session);
        recordStates(h, feature->stateUpdates(), states);
        recordStates(h, feature->screenUpdates(), screens);
        run([this] { return feature->sessionStarted(session); });
    }
    // Closes the feature while the members of this struct still exist. The base, which holds the
    // harness and the router, is destroyed only after this body has run.
    ~Rig() {
        shutDown([this] { return feature->close(); });
    }

    /// Starts mirroring without waiting for the outcome.
    std::shared_ptr<Outcome<void>> start(MirrorRequest request = {}) {
        // The request is copied into the lambda, because the start can stay pending long after
        // this function has returned.
        auto outcome = h.start([this, request] { return feature->start(request, presenter); });
        h.run();
        return outcome;
    }
    MirrorState state() const { return feature->currentState(); }
    /// Goes live with a phone that agrees at once.
    void goLive(VLEnvelope answer = mirrorStarted()) {
        phone->on(VLEnvelope::kMirrorStart,
                  [answer](const VLEnvelope&) { return PhoneAction::reply(answer); });
        start();
        // An ASSERT returns from this helper only; the calling test goes on after a failure here.
        ASSERT_EQ(state().kind, MirrorState::Kind::live);
    }
};

// The body cases as plain ints, the element type with which phoneReceived() is compared.
constexpr int kStart = VLEnvelope::kMirrorStart;
constexpr int kStop = VLEnvelope::kMirrorStop;
constexpr int kPause = VLEnvelope::kMirrorPause;
constexpr int kResume = VLEnvelope::kMirrorResume;

} // namespace

TEST(MirrorMacFeature, StartWaitsForConsentThenGoesLive) {
    Rig rig;
    // The answer is held back for 2 s of manual time, so the waiting state can be inspected for as
    // long as the test does not advance the clock.
    rig.phone->on(VLEnvelope::kMirrorStart, [](const VLEnvelope&) {
        return PhoneAction::reply(mirrorStarted(CodecKind::hevc)).after(2s);
    });
    // What the desktop client asks with its default settings.
    rig.start(MirrorSettings{}.request(false, 0));
    EXPECT_EQ(rig.state(), MirrorState::waitingForConsent());
    // ASSERT rather than EXPECT, since the next check indexes the first received message. In the
    // expected bytes 0x08 opens field 1 as a varint and 0x22 opens field 4 with a length of 2;
    // fields left at their default value take no bytes.
    ASSERT_EQ(rig.phoneReceived(), std::vector<int>{kStart});
    // Lowest latency, both codecs with H.264 first: 08 01 22 02 01 02.
    EXPECT_EQ(rig.phone->received()[0].mirror_start().SerializeAsString(),
              std::string("\x08\x01\x22\x02\x01\x02"));
    // No statistics yet: they come with the pipeline, which is built only once the phone has
    // answered.
    EXPECT_FALSE(rig.feature->stats());
    rig.h.advance(2s);
    // H.264 was offered first but the phone answered HEVC; the state and the decoder follow the
    // answer, not the order of the offer.
    EXPECT_EQ(rig.state(), MirrorState::live(infoOf(CodecKind::hevc)));
    EXPECT_EQ(rig.states, (std::vector<MirrorState>{MirrorState::idle(), MirrorState::waitingForConsent(),
                                                    MirrorState::live(infoOf(CodecKind::hevc))}));
    ASSERT_EQ(rig.decoders.size(), 1u);
    EXPECT_EQ(rig.decoders[0]->codec, CodecKind::hevc);
    EXPECT_TRUE(rig.feature->stats());
    EXPECT_EQ(rig.link()->startCount(), 1);
    EXPECT_TRUE(rig.logged("I mirror mirror_live hevc=true w=1080 h=2400"));
}

TEST(MirrorMacFeature, TheCodecOrderFollowsLowLatencyHevc) {
    // The phone has no script for the start here, so the run stays at waiting. That is enough,
    // because only the request is examined.
    for (const bool hevcFirst : {false, true}) {
        Rig rig;
        MirrorRequest request;
        request.hevcLowLatencyDecode = hevcFirst;
        request.takeOver = true;
        rig.start(request);
        const auto sent = rig.phone->received().at(0).mirror_start();
        ASSERT_EQ(sent.decodable_codecs_size(), 2);
        EXPECT_EQ(sent.decodable_codecs(0), hevcFirst ? v1::VIDEO_CODEC_HEVC : v1::VIDEO_CODEC_H264);
        EXPECT_EQ(sent.decodable_codecs(1), hevcFirst ? v1::VIDEO_CODEC_H264 : v1::VIDEO_CODEC_HEVC);
        EXPECT_TRUE(sent.take_over());
        // The test sets no refresh rate, so 60 is what goes out for a request left at its
        // defaults.
        EXPECT_EQ(sent.display_refresh_hz(), 60u);
    }
}

TEST(MirrorMacFeature, StartIsIgnoredWhileARunExists) {
    Rig rig;
    rig.phone->on(VLEnvelope::kMirrorStart,
                  [](const VLEnvelope&) { return PhoneAction::reply(mirrorStarted()).after(1s); });
    rig.start();
    // Each further start meets another state of the same run: waiting here, then live, then
    // paused. None of them may reach the phone or open a second link.
    rig.start(); // waiting
    rig.h.advance(1s);
    ASSERT_EQ(rig.state(), MirrorState::live(infoOf()));
    rig.start(); // live
    rig.run([&] { return rig.feature->pause(); });
    rig.start(); // paused
    // Had an extra start been sent, its answer would be due after 1 s, so 2 s give it time to show
    // up in the state.
    rig.h.advance(2s);
    const auto received = rig.phoneReceived();
    EXPECT_EQ(received, (std::vector<int>{kStart, kPause}));
    EXPECT_EQ(rig.state(), MirrorState::paused(infoOf()));
    EXPECT_EQ(rig.links.made->size(), 1u);
}

TEST(MirrorMacFeature, WithoutARealtimeRoadTheStartIsUnavailableAtOnce) {
    struct Case {
        const char* name;
        // A plain function pointer, to which the captureless lambdas below convert. It takes the
        // rig because the session of the second case needs that rig's rpc and router.
        std::shared_ptr<PhoneSession> (*session)(Rig&);
    };
    // The second case passes 0 where the rig's own session passes 5'000; the feature must treat
    // that as having no realtime port.
    const std::vector<Case> cases{
        {"no session", [](Rig&) { return std::shared_ptr<PhoneSession>(); }},
        {"no realtime port",
         [](Rig& r) {
             return realtimeSession(0, std::string("127.0.0.1"), DialTarget::service("P"), r.rpc, r.router);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Replaces the usable session the Rig constructor has already announced. Doing so while
        // idle publishes no state, so the expected history holds just idle and stopped.
        rig.run([&] { return rig.feature->sessionStarted(c.session(rig)); });
        rig.start();
        // The whole history is compared to show that waitingForConsent is skipped: the start is
        // refused locally, before a message is sent or a link is made.
        EXPECT_EQ(rig.states,
                  (std::vector<MirrorState>{MirrorState::idle(), MirrorState::stopped(Reason::unavailable)}));
        EXPECT_TRUE(rig.phoneReceived().empty());
        EXPECT_TRUE(rig.links.made->empty());
    }
}

TEST(MirrorMacFeature, AStopWhileWaitingWinsOverALateAnswer) {
    Rig rig;
    rig.phone->on(VLEnvelope::kMirrorStart,
                  [](const VLEnvelope&) { return PhoneAction::reply(mirrorStarted()).after(5s); });
    rig.start();
    // The answer is due at 5 s, so this stop at 1 s falls well inside the wait.
    rig.h.advance(1s);
    rig.run([&] { return rig.feature->stop(); });
    EXPECT_EQ(rig.state(), MirrorState::idle());
    EXPECT_EQ(rig.phoneReceived(), (std::vector<int>{kStart, kStop}));
    EXPECT_EQ(rig.hub->currentLink(), nullptr);
    // Moves the clock from 1 s to 6 s, past the moment the answer is due. By then the run it
    // belongs to is over, so it must neither change the state nor build a decoder.
    rig.h.advance(5s);
    EXPECT_EQ(rig.state(), MirrorState::idle());
    EXPECT_TRUE(rig.decoders.empty());
    EXPECT_FALSE(rig.feature->stats());
}

TEST(MirrorMacFeature, RefusalsMapToStopReasons) {
    struct Case {
        VLErrorCode code;
        std::string holder;
        MirrorStopReason reason;
    };
    // For BUSY the holder decides: with a name the reason is held by that name, without one it is
    // plain unavailable. The INTERNAL row carries a name too, which must be ignored.
    const std::vector<Case> cases{
        {v1::BUSY, "Desk", MirrorStopReason::held("Desk")},
        {v1::BUSY, "", MirrorStopReason::of(Reason::unavailable)},
        {v1::PERMISSION_REQUIRED, "", MirrorStopReason::of(Reason::consentDenied)},
        {v1::INTERNAL, "Desk", MirrorStopReason::of(Reason::unavailable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Rig rig;
        rig.phone->on(VLEnvelope::kMirrorStart,
                      [c](const VLEnvelope&) { return PhoneAction::replyError(c.code, "no", c.holder); });
        rig.start();
        EXPECT_EQ(rig.state(), MirrorState::stopped(c.reason));
        EXPECT_EQ(rig.hub->currentLink(), nullptr);
    }
    // An answer of another kind.
    Rig other;
    VLEnvelope wrong;
    // Calling the mutable accessor is enough to select this body of the oneof, although no field
    // is set.
    wrong.mutable_mirror_stop();
    other.phone->on(VLEnvelope::kMirrorStart,
                    [wrong](const VLEnvelope&) { return PhoneAction::reply(wrong); });
    other.start();
    EXPECT_EQ(other.state(), MirrorState::stopped(Reason::unavailable));
}

TEST(MirrorMacFeature, NoAnswerInTimeSendsStopAndTimesOut) {
    Rig rig;
    rig.start();
    rig.h.advance(59s);
    EXPECT_EQ(rig.state(), MirrorState::waitingForConsent());
    // 59 s plus 1 s reaches the rig's startTimeout of 60 s exactly; one second earlier the run
    // still had to be waiting.
    rig.h.advance(1s);
    EXPECT_EQ(rig.state(), MirrorState::stopped(Reason::timedOut));
    EXPECT_EQ(rig.phoneReceived(), (std::vector<int>{kStart, kStop}));
    EXPECT_EQ(rig.hub->currentLink(), nullptr);
}

TEST(MirrorMacFeature, ATimeOutWhoseStopIsSlowDoesNotOverwriteANewerRun) {
    Rig rig;
    int starts = 0;
    rig.phone->on(VLEnvelope::kMirrorStart, [&starts](const VLEnvelope&) {
        // The first start is left unanswered and so runs into the time-out; later ones are
        // answered at once.
        return ++starts == 1 ? PhoneAction::ignore() : PhoneAction::reply(mirrorStarted());
    });
    rig.start();
    // The time-out's MirrorStop cannot be written for now.
    rig.pair.local->stallWrites();
    rig.h.advance(60s);
    // The time-out has fired, but its result is published only after its MirrorStop has been
    // written, so the state still reads waiting.
    EXPECT_EQ(rig.state(), MirrorState::waitingForConsent());
    // Meanwhile the phone ends that run and the user starts again.
    VLEnvelope stopped;
    stopped.mutable_mirror_stopped()->set_reason(VLMirrorStopped::USER_STOPPED_ON_PHONE);
    // Only the writes of the local end are stalled, so the phone's notice still arrives and ends
    // the first run.
    rig.phoneSends(stopped);
    EXPECT_EQ(rig.state(), MirrorState::stopped(Reason::userOnPhone));
    rig.start();
    // The phone would answer at once, but this start is held up behind the stalled writes as well.
    EXPECT_EQ(rig.state(), MirrorState::waitingForConsent());
    rig.pair.local->releaseWrites();
    // Now the first run's stop gets written and its time-out handling resumes, while the second
    // start reaches the phone and is answered. The resumed handling must see that a newer run
    // exists and leave the state alone.
    rig.h.run();
    EXPECT_EQ(rig.state(), MirrorState::live(infoOf()));
    // Searches the history, since a timedOut that live soon replaced would not show in the final
    // state.
    EXPECT_EQ(std::count(rig.states.begin(), rig.states.end(), MirrorState::stopped(Reason::timedOut)), 0);
}

TEST(MirrorMacFeature, PhoneStopsMapToReasons) {
    struct Case {
        // An int and not the enum, so that a bare number such as 9 can be listed; it is cast when
        // the notice is built. The feature must map that number to system.
        int reason;
        std::string by;
        MirrorStopReason expected;
    };
    const std::vector<Case> cases{
        {VLMirrorStopped::TAKEN_OVER, "Desk", MirrorStopReason::takenOver("Desk")},
        {9, "", MirrorStopReason::of(Reason::system)},
        {VLMirrorStopped::CONSENT_DENIED, "", MirrorStopReason::of(Reason::consentDenied)},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.goLive();
        VLEnvelope notice;
        notice.mutable_mirror_stopped()->set_reason(static_cast<VLMirrorStopped::Reason>(c.reason));
        notice.mutable_mirror_stopped()->set_taken_over_by(c.by);
        rig.phoneSends(notice);
        EXPECT_EQ(rig.state(), MirrorState::stopped(c.expected));
        EXPECT_EQ(rig.link()->closeCount(), 1);
        // Nothing is sent back, and a second notice changes nothing.
        rig.phoneSends(notice);
        EXPECT_EQ(rig.phoneReceived(), std::vector<int>{kStart});
    }
}

TEST(MirrorMacFeature, PacketsBeforeThePipelineAreReplayedNewestFirst1024) {
    Rig rig;
    rig.phone->on(VLEnvelope::kMirrorStart,
                  [](const VLEnvelope&) { return PhoneAction::reply(mirrorStarted()).after(1s); });
    rig.start();
    // Sends ids 0 to 1'029, six more than the 1'024 that are kept. Each frame is a single sync
    // fragment, so it is complete by itself and can be decoded although the frames before it were
    // dropped.
    for (std::uint32_t id = 0; id < 1'030; ++id) {
        const auto packet = videoPacket({.frameID = id, .count = 1, .flags = VideoFlags::sync}, Bytes(4, 1));
        rig.link()->deliver(RtType::videoFragment, packet);
    }
    rig.h.advance(1s);
    ASSERT_EQ(rig.state().kind, MirrorState::Kind::live);
    const auto& units = rig.decoders.at(0)->units;
    // 1'030 minus 1'024 leaves six dropped packets, the oldest ones with ids 0 to 5, so replay
    // starts at 6 and keeps the order of arrival.
    ASSERT_EQ(units.size(), 1'024u);
    EXPECT_EQ(units.front(), 6u);
    EXPECT_EQ(units.back(), 1'029u);
    std::vector<Bytes> refreshes;
    for (const auto& p : rig.link()->sentPackets())
        if (p.type == RtType::refreshRequest) refreshes.push_back(p.payload);
    // Comparing the whole list also proves that just one refresh was sent. The parentheses around
    // Bytes keep the macro from splitting its argument at the commas inside the braces.
    EXPECT_EQ(refreshes, std::vector<Bytes>{(Bytes{0, 0, 0, 0, 3})});
}

TEST(MirrorMacFeature, InputAcknowledgementsGoOnlyToTheSideChannel) {
    Rig rig;
    std::vector<RtType> side;
    rig.feature->setSideChannel([&](RtType type, ByteView) { side.push_back(type); });
    rig.phone->on(VLEnvelope::kMirrorStart,
                  [](const VLEnvelope&) { return PhoneAction::reply(mirrorStarted()).after(1s); });
    rig.start();
    // Arrives while early packets are being kept for replay. The two entries expected below show
    // that this acknowledgement is handed over once and not a second time when the pipeline
    // appears.
    rig.link()->deliver(RtType::inputAck, Bytes(8, 0));
    rig.h.advance(1s);
    rig.link()->deliver(RtType::inputAck, Bytes(8, 0));
    EXPECT_EQ(side, (std::vector<RtType>{RtType::inputAck, RtType::inputAck}));
    // Input goes out on the mirroring link, from any thread, while a run holds it.
    rig.feature->sendRealtime(RtType::inputBatch, Bytes{1, 2});
    rig.run([&] { return rig.feature->stop(); });
    // The stop has released the link, so this batch is dropped: only {1, 2} is found among the
    // sent packets.
    rig.feature->sendRealtime(RtType::inputBatch, Bytes{3});
    std::vector<Bytes> batches;
    for (const auto& p : rig.link()->sentPackets())
        if (p.type == RtType::inputBatch) {
            // The batch was sent straight from the calling thread and did not hop to the link's
            // queue first.
            EXPECT_FALSE(p.fromQueue);
            EXPECT_EQ(p.stream, RtStream::mirror);
            batches.push_back(p.payload);
        }
    EXPECT_EQ(batches, std::vector<Bytes>{(Bytes{1, 2})});
}

TEST(MirrorMacFeature, TheWindowPausesAndResumesButNotAPauseOfTheUser) {
    Rig rig;
    rig.goLive();
    // The second argument orders the visibility reports. A report numbered below the newest one
    // seen is ignored, as the repeated 1 after 2 shows further down.
    rig.run([&] { return rig.feature->windowVisible(false, 1); });
    EXPECT_EQ(rig.state(), MirrorState::paused(infoOf()));
    rig.run([&] { return rig.feature->windowVisible(true, 2); });
    EXPECT_EQ(rig.state(), MirrorState::live(infoOf()));
    rig.run([&] { return rig.feature->windowVisible(false, 1); }); // stale
    EXPECT_EQ(rig.state(), MirrorState::live(infoOf()));
    rig.run([&] { return rig.feature->pause(); });
    // The user has paused already, so hiding the window sends no second pause, and showing it
    // again must not undo what the user chose. That is why the message list ends with one kPause
    // and no kResume.
    rig.run([&] { return rig.feature->windowVisible(false, 3); });
    rig.run([&] { return rig.feature->windowVisible(true, 4); });
    EXPECT_EQ(rig.state(), MirrorState::paused(infoOf()));
    EXPECT_EQ(rig.phoneReceived(), (std::vector<int>{kStart, kPause, kResume, kPause}));
    // Pausing keeps the run: pipeline and link stay.
    EXPECT_TRUE(rig.feature->stats());
    EXPECT_EQ(rig.link()->closeCount(), 0);
}

TEST(MirrorMacFeature, AConfigurationChangeKeepsTheCaseAndRebuildsTheDecoderOnlyForAnotherCodec) {
    Rig rig;
    rig.goLive();
    rig.run([&] { return rig.feature->pause(); });
    VLEnvelope changed;
    // Points into changed, so the edits made further down alter the same envelope before it is
    // sent again.
    auto* config = changed.mutable_mirror_config_changed()->mutable_config();
    config->set_codec(v1::VIDEO_CODEC_H264);
    config->set_width(1080);
    config->set_height(2400);
    config->set_fps(60);
    config->set_stream_epoch(4);
    rig.phoneSends(changed);
    // The new epoch 4 is taken over while the state stays paused; a change of configuration must
    // not bring the run back to live.
    EXPECT_EQ(rig.state(), MirrorState::paused(infoOf(CodecKind::h264, 1080, 2400, 4)));
    rig.h.run();
    EXPECT_EQ(rig.decoders.size(), 1u);
    EXPECT_EQ(rig.decoders[0]->resets, 0);

    // Only codec and size change this time; the epoch stays 4. The new codec is what calls for a
    // second decoder.
    config->set_codec(v1::VIDEO_CODEC_HEVC);
    config->set_width(2400);
    config->set_height(1080);
    rig.phoneSends(changed);
    rig.h.run();
    EXPECT_EQ(rig.state(), MirrorState::paused(infoOf(CodecKind::hevc, 2400, 1080, 4)));
    ASSERT_EQ(rig.decoders.size(), 2u);
    EXPECT_EQ(rig.decoders[1]->codec, CodecKind::hevc);
    // The replaced decoder is reset once. It stays in the rig's list, so it can still be
    // inspected.
    EXPECT_EQ(rig.decoders[0]->resets, 1);
}

TEST(MirrorMacFeature, ScreenStateLivesWithTheRun) {
    Rig rig;
    VLEnvelope locked;
    locked.mutable_phone_screen_state()->set_locked(true);
    rig.phoneSends(locked); // idle: ignored, not logged
    // The single entry is the initial value recorded when the rig was built.
    EXPECT_EQ(rig.screens, std::vector<PhoneScreen>{PhoneScreen{}});
    EXPECT_FALSE(rig.logged("I mirror mirror.screen_state"));
    rig.goLive();
    rig.phoneSends(locked);
    rig.phoneSends(locked); // a repeat is neither published nor, so soon after, logged: it is counted
    EXPECT_EQ(rig.screens, (std::vector<PhoneScreen>{PhoneScreen{}, PhoneScreen{true, false}}));
    // Kept in a local so that begin() and end() below belong to the same container.
    const auto lines = rig.logSink->lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.starts_with("I mirror mirror.screen_state locked=true off=false");
                            }),
              1);
    // Ending the run puts the screen state back to its default and publishes that, so a lock
    // reported in one run does not carry over.
    rig.run([&] { return rig.feature->stop(); });
    EXPECT_EQ(rig.feature->phoneScreen(), PhoneScreen{});
    EXPECT_EQ(rig.screens.back(), PhoneScreen{});
}

TEST(MirrorMacFeature, LosingTheSessionEndsTheRun) {
    Rig rig;
    rig.goLive();
    rig.run([&] { return rig.feature->pause(); });
    // A null session tells the feature that the connection is gone. A paused run has to end just
    // like a live one.
    rig.run([&] { return rig.feature->sessionStarted(nullptr); });
    EXPECT_EQ(rig.state(), MirrorState::stopped(Reason::sessionLost));
    EXPECT_EQ(rig.link()->closeCount(), 1);
    EXPECT_EQ(rig.hub->currentLink(), nullptr);
    EXPECT_FALSE(rig.feature->stats());
    // Nothing was sent for it.
    EXPECT_EQ(rig.phoneReceived(), (std::vector<int>{kStart, kPause}));
}

TEST(MirrorMacFeature, ASessionClosingDuringTheStartReadsAsUnavailableAfterSessionLost) {
    Rig rig;
    rig.start();
    rig.run([&] { return rig.feature->sessionStarted(nullptr); });
    // Closing the rpc fails the start request that is still outstanding. Its failure is published
    // as unavailable after sessionLost, so the order of these two steps fixes the order of the
    // last two states.
    rig.run([&] { return rig.rpc->close(CloseReason::local); });
    EXPECT_EQ(rig.states, (std::vector<MirrorState>{MirrorState::idle(), MirrorState::waitingForConsent(),
                                                    MirrorState::stopped(Reason::sessionLost),
                                                    MirrorState::stopped(Reason::unavailable)}));
}

TEST(MirrorMacFeature, StatisticsCarryTheLinksCountersAndADiagnosticsLineEveryFiveSeconds) {
    Rig rig;
    rig.goLive();
    // No time passes between setting these counters and reading them, so stats() must ask the link
    // at the time of the call.
    rig.link()->diagValue = RealtimeDiag{.acked = true, .hellosSent = 2, .datagramsReceived = 7};
    const auto stats = rig.feature->stats();
    ASSERT_TRUE(stats);
    EXPECT_TRUE(stats->videoChannelConnected);
    EXPECT_EQ(stats->datagramsReceived, 7);
    EXPECT_EQ(stats->route, RealtimeRoute::udp);

    rig.h.advance(5s);
    ASSERT_TRUE(rig.h.pumpUntil([&] { return rig.logged("I mirror mirror.diag"); }));
    const auto lines = rig.logSink->lines();
    // The iterator can be dereferenced without a check, because the ASSERT before it has
    // established that the line was logged.
    const auto line = *std::find_if(lines.begin(), lines.end(),
                                    [](auto& l) { return l.starts_with("I mirror mirror.diag"); });
    EXPECT_TRUE(line.starts_with(
        "I mirror mirror.diag acked=true hellos=2 received=7 authFailures=0 malformed=0 presented=0"))
        << line;
    // With no frame presented there is no latency to report, which the line writes as -1.
    EXPECT_TRUE(line.ends_with("latencyP50Ms=-1 latencyP95Ms=-1")) << line;
}

TEST(MirrorMacFeature, PresentationReportsReachThePipeline) {
    Rig rig;
    rig.goLive();
    rig.feature->presented(1, 0, rig.h.clock.monotonicMicros());
    rig.feature->droppedStale();
    // Lets both reports arrive before the clock moves, so that the next published statistics
    // include them.
    rig.h.run();
    // The pipeline publishes on its ticker (real time) once its clock (the manual one) says so.
    rig.h.clock.advance(250ms);
    ASSERT_TRUE(rig.h.pumpUntil([&] {
        const auto s = rig.feature->stats();
        // stats() is empty while no pipeline exists, hence the test of s before its fields are
        // read.
        return s && s->framesPresented == 1 && s->droppedStale == 1;
    }));
}

TEST(MirrorMacFeature, OtherBodiesGoOnToTheNextHandler) {
    Rig rig;
    std::vector<int> seen;
    // Registered after the feature, so this handler sees only what the feature has not claimed.
    rig.router->registerHandler(
        [&seen](const VLEnvelope& envelope, std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
            seen.push_back(envelope.body_case());
            co_return true;
        });
    VLEnvelope control;
    control.mutable_control_state()->set_availability(VLControlState::AVAILABLE);
    rig.phoneSends(control);
    VLEnvelope stopped;
    stopped.mutable_mirror_stopped();
    rig.phoneSends(stopped); // claimed by mirroring even while idle
    EXPECT_EQ(seen, std::vector<int>{VLEnvelope::kControlState});
}
