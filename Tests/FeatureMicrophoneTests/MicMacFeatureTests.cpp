// The microphone feature against a scripted phone over an in-memory session, with a realtime seam on
// the test's own queue and the manual clock: its states, the messages it sends and when, the
// generation rules that let a stop, the phone's stop or the session's end win over a late answer
// (also while the feature is itself telling the phone to stop), the phone's notices, settings
// changes, the link's route, and the receiver it builds.

#include "FeatureMicrophone/MicMacFeature.h"
#include "FeatureMicrophone/MicPreferences.h"
#include "FeatureMirroringTests/MediaFeatureTesting.h"
#include "FeatureMirroringTests/RealtimeTesting.h"
#include "VelmoraFFmpeg/FFmpegOpusDecoder.h"

#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraProtocol/AudioFrame.h"
#include "VelmoraProtocol/RealtimeControl.h"
#include "VelmoraTransport/EnvelopeConnection.h"

#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"
#include "Support/SimulatedPhone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <variant>

namespace velmora {

// Readable states in failure messages.
void PrintTo(const MicStreamState& state, std::ostream* os) {
    // GoogleTest finds a PrintTo through argument-dependent lookup, which is why this function
    // sits in the type's namespace and not in the anonymous one below. The lambda is instantiated
    // once per alternative of the variant.
    std::visit(
        [os](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            // The branches must be if constexpr: s.info, s.reason and s.waitingOnPhone exist on
            // some alternatives but not on others, and a plain if would have to compile them for
            // every type. An alternative without its own branch prints as idle.
            if constexpr (std::is_same_v<S, MicStreamState::Starting>)
                *os << "starting(" << (s.waitingOnPhone ? "waiting" : "") << ")";
            else if constexpr (std::is_same_v<S, MicStreamState::Live>)
                *os << "live(" << s.info.channels << " ch, " << s.info.inputs.size() << " inputs)";
            else if constexpr (std::is_same_v<S, MicStreamState::Paused>)
                *os << "paused(" << static_cast<int>(s.reason) << ")";
            else if constexpr (std::is_same_v<S, MicStreamState::Stopped>)
                *os << "stopped(" << static_cast<int>(s.reason.kind) << " " << s.reason.name << ")";
            else
                *os << "idle";
        },
        state.value());
}

} // namespace velmora

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Kind = MicStopReason::Kind;

namespace {

/// The realtime seam on the test's queue: records acquisitions and lets the test deliver datagrams
/// as the hub would.
class FakeMicRealtime final : public MicRealtime {
public:
    // The queue given here is what acquire() hands out, so work the feature posts to its realtime
    // queue runs inside the same harness as the rest of the test.
    explicit FakeMicRealtime(Executor queue) : queue_(std::move(queue)) {}

    // Counts the attempt before looking at available, so a refused acquisition shows in acquires
    // too. A refusal stores no handler, which keeps held() false. The session is ignored; tests
    // that depend on it use the real hub at the end of the document.
    std::optional<Executor> acquire(const std::shared_ptr<PhoneSession>&, Handler handler) override {
        ++acquires;
        if (!available) return std::nullopt;
        handler_ = std::move(handler);
        return queue_;
    }
    // Dropping the handler turns later deliver() calls into no-ops, as if the road were closed.
    // The count goes up even when nothing was held, so a test can tell one release from two.
    void release() override {
        ++releases;
        handler_ = nullptr;
    }
    // True from an accepted acquire() until the next release(); tests read it to see whether an
    // ended stream gave the road back.
    bool held() const { return static_cast<bool>(handler_); }
    // Calls the handler on the caller's stack, without passing through the queue. With no handler
    // the datagram is dropped.
    void deliver(RtType type, ByteView payload) {
        if (handler_) handler_(type, payload);
    }

    bool available = true;
    int acquires = 0;
    int releases = 0;

private:
    Executor queue_;
    Handler handler_;
};

// Accepts every sample and never plays one, so queued only grows. It reports one channel, which
// makes the number of samples it adds equal to the number of frames.
class NullOutput final : public MicOutput {
public:
    int queuedFrames() const override { return queued; }
    int write(std::span<const float> samples) override {
        queued += static_cast<int>(samples.size());
        return static_cast<int>(samples.size());
    }
    int readerIOFrames() const override { return 0; }
    int channels() const override { return 1; }
    int queued = 0;
};

// Builds an acknowledgement that offers the microphone and a realtime port. An empty serves list
// adds nothing to the message, and the feature reads that as a phone that serves everything.
VLHelloAck micAck(std::vector<std::string> capabilities = {"mic.v1"}, std::vector<std::string> serves = {}) {
    VLHelloAck ack;
    ack.set_rt_port(5'000);
    ack.set_session_token(std::string(16, 't'));
    ack.set_session_nonce(std::string(32, 'p'));
    ack.set_rt_secret(std::string(32, 's'));
    for (const auto& c : capabilities)
        ack.add_capabilities(c);
    for (const auto& s : serves)
        ack.add_serves(s);
    return ack;
}

// The defaults make up an answer the feature accepts: 480 samples at 48,000 Hz is 10 ms per frame.
// Tests for refused answers change one argument at a time, so the argument they change is what
// causes the refusal.
VLEnvelope micStarted(v1::AudioCodec codec = v1::AUDIO_CODEC_PCM_S16LE, std::uint32_t rate = 48'000,
                      std::uint32_t channels = 1, std::uint32_t frameSamples = 480,
                      bool withSettings = true) {
    VLEnvelope envelope;
    auto* started = envelope.mutable_mic_started();
    started->set_codec(codec);
    started->set_sample_rate(rate);
    started->set_channels(channels);
    started->set_frame_samples(frameSamples);
    auto* input = started->add_inputs();
    input->set_id("bottom");
    input->set_name("Bottom");
    // Without this block the settings submessage is absent, not merely empty. raw_audio is left
    // unset here, which reads back as voice isolation on.
    if (withSettings) {
        started->mutable_settings()->set_muted(true);
        started->mutable_settings()->set_input_id("bottom");
    }
    return envelope;
}

// The stream info that micStarted() with its default arguments turns into. The two must be changed
// together, since most tests compare the live state with this value.
MicStreamInfo infoOf(MicCodec codec = MicCodec::pcm, std::uint32_t channels = 1) {
    MicStreamInfo info;
    info.codec = codec;
    info.sampleRate = 48'000;
    info.channels = channels;
    info.frameSamples = 480;
    info.inputs = {{"bottom", "Bottom"}};
    // In order: muted, voice isolation, input. Voice isolation is the inverse of the message's
    // raw_audio, so the unset field in micStarted() becomes true here.
    info.settings = MicSettings{true, true, "bottom"};
    return info;
}

// For kinds that carry no name; reasons that name another computer are built with
// MicStopReason::held or takenOver instead.
MicStreamState stopped(Kind kind) {
    return MicStreamState::stopped(MicStopReason::of(kind));
}

// One connection with both of its ends. Copies share the same objects through the pointers, so the
// copy kept in Rig::sessions keeps them alive.
struct Session {
    MemoryStreamPair pair = MemoryStreamPair::make();
    std::shared_ptr<SimulatedPhone> phone;
    std::shared_ptr<RPCSession> rpc;
    std::shared_ptr<PhoneSession> session;
};

// Owns the feature and everything around it. The harness is declared first because realtime is
// built from its executor, and it is therefore destroyed last, after the members that use that
// executor.
struct Rig {
    AsyncHarness h;
    std::shared_ptr<MacRouter> router = std::make_shared<MacRouter>();
    std::shared_ptr<FakeMicRealtime> realtime = std::make_shared<FakeMicRealtime>(h.executor);
    std::shared_ptr<RecordingLogSink> logSink = std::make_shared<RecordingLogSink>();
    std::shared_ptr<NullOutput> output = std::make_shared<NullOutput>();
    /// The USB route of each session, when the test gives one.
    std::optional<AsyncStream<bool>::Continuation> route;
    std::shared_ptr<MicMacFeature> feature;
    // Every state the feature publishes, in order and beginning with the initial idle. Tests
    // compare its size to show that nothing was published, which the current state alone can't
    // tell.
    std::vector<MicStreamState> states;
    // Body cases of envelopes the feature did not claim, filled by the second handler registered
    // in the constructor.
    std::vector<int> unclaimed;
    // Sessions in the order they were connected. The last one is the current one, and earlier ones
    // stay open until the destructor.
    std::vector<Session> sessions;

    // Leaves the rig with one session connected and the feature idle. With followRoute the test
    // drives the USB route through the route member; otherwise the feature gets the live link
    // lookup.
    explicit Rig(MicMacFeature::DecoderFactory decoders = MicMacFeature::liveDecoder(),
                 bool followRoute = false) {
        MicMacFeature::LinkIsUSB linkIsUSB = MicMacFeature::liveLink();
        if (followRoute)
            linkIsUSB = [this](const std::shared_ptr<PhoneSession>&) -> std::optional<AsyncStream<bool>> {
                // Unbounded buffering keeps a value that is yielded before the feature has begun
                // to read the stream.
                auto [stream, continuation] = AsyncStream<bool>::make(Buffering::unbounded());
                // Overwritten on each call, so it belongs to the latest session that asked for its
                // route; the continuation of an earlier session is no longer reachable from the
                // test.
                route = continuation;
                // The explicit move is needed because a structured binding is not moved implicitly
                // on return.
                return std::move(stream);
            };
        // Both the time source and the sleeper come from the harness's manual clock, so the
        // feature's waits end when a test calls advance() and not as real time passes.
        feature = MicMacFeature::create(h.executor, {.realtime = realtime,
                                                     .makeDecoder = std::move(decoders),
                                                     .linkIsUSB = std::move(linkIsUSB),
                                                     .nowNanos = [this] { return h.clock.monotonicNanos(); },
                                                     .sleeper = manualSleeper(h),
                                                     .log = RedactingLogger(logSink, "mic")});
        // The feature must register before the catch-all below. The catch-all claims whatever
        // reaches it, so in the other order the feature would see none of the phone's notices.
        feature->registerOn(*router);
        router->registerHandler(
            [this](const VLEnvelope& envelope, std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
                unclaimed.push_back(envelope.body_case());
                co_return true;
            });
        // Recording begins before the first connection, which is why each recorded list starts
        // with idle.
        recordStates(h, feature->stateUpdates(), states);
        connect();
    }
    // The order matters: the feature closes while the harness can still run its coroutine, then
    // the phones and streams end, and stopAll() comes last. The handlers and lambdas above capture
    // this, so no work may remain that could call them once the members are gone.
    ~Rig() {
        run([this] { return feature->close(); });
        for (auto& s : sessions) {
            s.phone->stop();
            s.pair.local->close();
        }
        h.stopAll();
    }

    /// A new session (the previous one stays open) with this hello acknowledgement.
    void connect(VLHelloAck ack = micAck()) {
        // The phone gets the remote end of the stream pair and the RPC session the local one.
        // Closing or stalling one of the ends is how tests break or delay the link.
        Session s;
        s.phone = SimulatedPhone::create(h.executor, s.pair.remote, h.clock);
        s.rpc = RPCSession::create(h.executor, std::make_shared<EnvelopeConnection>(h.executor, s.pair.local),
                                   h.clock, std::nullopt);
        s.session = PhoneSession::make({.executor = h.executor,
                                        .rpc = s.rpc,
                                        .ack = std::move(ack),
                                        .macNonce = Bytes(32, 0x0c),
                                        .target = DialTarget::service("Phone"),
                                        .router = router,
                                        .phoneHost = std::string("127.0.0.1")});
        // The phone and the session's read loop are started before the feature hears of the
        // session, so whatever the feature sends can be received and answered at once. The session
        // is also stored first, so phone() already means the new one.
        s.phone->start();
        h.start([session = s.session]() -> Awaitable<void> { co_await session->run(); });
        sessions.push_back(s);
        run([this, session = s.session] { return feature->sessionStarted(session); });
    }

    Session& current() { return sessions.back(); }
    SimulatedPhone& phone() { return *sessions.back().phone; }

    // Runs the body as far as it gets without the clock moving. A body that waits for a timer, a
    // late answer or a held-up write is still pending on return, and a later advance() or run
    // carries it on.
    template <class Body>
    void run(Body body) {
        h.start(std::move(body));
        h.run();
    }
    // The returned outcome may be unfinished: with a phone that hasn't answered, the start is
    // still waiting. Most tests ignore it and look at the state; the cancellation test uses it to
    // cancel the call. The same output is passed each time, also for a second stream.
    std::shared_ptr<Outcome<void>> start(MicSettings settings = {}, bool takeOver = false) {
        auto outcome =
            h.start([this, settings, takeOver] { return feature->start(settings, output, takeOver); });
        h.run();
        return outcome;
    }
    // Flattens two optionals. The outer one is empty when the call did not finish, the inner one
    // when the feature has no receiver; tests see nullopt for both.
    std::optional<MicReceiver::Stats> stats() {
        auto outcome = h.start([this] { return feature->stats(); });
        h.run();
        return outcome->value ? *outcome->value : std::nullopt;
    }
    // Sends from the current phone as a message of its own, not as the reply to a request, so it
    // reaches the feature through the router.
    void phoneSends(VLEnvelope envelope) {
        h.start([this, envelope] { return phone().send(envelope); });
        h.run();
    }
    /// Body cases of everything the current phone received.
    std::vector<int> phoneReceived() { return bodyCases(phone().received()); }
    MicStreamState state() const { return feature->currentState(); }
    bool logged(const std::string& line) const { return loggedLine(*logSink, line); }
    // Scripts the current phone only. A session connected afterwards has a new phone that ignores
    // the start until it is scripted as well.
    void answerStart(VLEnvelope answer, Nanoseconds after = 0ns) {
        phone().on(VLEnvelope::kMicStart,
                   [answer, after](const VLEnvelope&) { return PhoneAction::reply(answer).after(after); });
    }
    // Returns void because ASSERT_EQ needs that, and a failure leaves this function but not the
    // test that called it. The expected state is derived from the answer itself and dereferenced
    // unchecked, so the answer must be one that micStreamInfo accepts.
    void goLive(VLEnvelope answer = micStarted()) {
        answerStart(answer);
        start();
        ASSERT_EQ(state(), MicStreamState::live(*micStreamInfo(answer.mic_started())));
    }
};

// Held as int to compare directly with the lists from bodyCases().
constexpr int kStart = VLEnvelope::kMicStart;
constexpr int kStop = VLEnvelope::kMicStop;
constexpr int kControl = VLEnvelope::kMicControl;

// The reason is a plain int so that tests can send values the enum doesn't define, such as 7 or 9.
// A body other than kMicStopped or kMicPaused gives a resumed notice.
VLEnvelope notice(int body, int reason = 0, std::string name = {}) {
    VLEnvelope envelope;
    if (body == VLEnvelope::kMicStopped) {
        envelope.mutable_mic_stopped()->set_reason(static_cast<VLMicStopped::Reason>(reason));
        envelope.mutable_mic_stopped()->set_taken_over_by(name);
    } else if (body == VLEnvelope::kMicPaused) {
        envelope.mutable_mic_paused()->set_reason(static_cast<VLMicPaused::Reason>(reason));
    } else {
        // The call is made for its side effect: taking the mutable message selects this body,
        // although it has no fields to fill in.
        envelope.mutable_mic_resumed();
    }
    return envelope;
}

// One 10 ms frame of silence: 480 samples of one channel at 2 bytes each make the 960 payload
// bytes. The result of encode() is dereferenced unchecked, so the values here must stay encodable.
Bytes pcmFrame(std::uint32_t seq) {
    return *AudioFrame(seq, 1, AudioFrameCodec::pcmS16LE, 0, 0, 480, Bytes(960, 0)).encode();
}

} // namespace

// --- Starting ----------------------------------------------------------------------------------------

TEST(MicMacFeature, APhoneThatAnswersLateIsShownWaitingThenGoesLive) {
    Rig rig;
    // Three seconds lies beyond the moment at which the feature begins to show that it waits on
    // the phone, so both steps can be observed.
    rig.answerStart(micStarted(), 3s);
    rig.start();
    EXPECT_EQ(rig.state(), MicStreamState::starting(false));
    // An assertion and not an expectation, because the next check indexes the first message. The
    // byte string there is given its length explicitly, since it contains a zero byte at which a
    // plain literal would end.
    ASSERT_EQ(rig.phoneReceived(), std::vector<int>{kStart});
    // The default settings and no take-over: Opus then PCM, settings present though empty.
    EXPECT_EQ(rig.phone().received()[0].mic_start().SerializeAsString(),
              std::string("\x0A\x02\x01\x02\x12\x00", 6));
    EXPECT_EQ(rig.realtime->acquires, 1);
    // The answer is due at 3 s, so at 2 s only the feature's own timer can have changed the state.
    // The further second below brings the answer in.
    rig.h.advance(2s);
    EXPECT_EQ(rig.state(), MicStreamState::starting(true));
    rig.h.advance(1s);
    EXPECT_EQ(rig.states,
              (std::vector<MicStreamState>{MicStreamState::idle(), MicStreamState::starting(false),
                                           MicStreamState::starting(true), MicStreamState::live(infoOf())}));
    EXPECT_TRUE(rig.logged("I mic mic_start_requested"));
    EXPECT_TRUE(rig.logged("I mic mic_live codec=pcm inputs=1"));
    // The receiver exists once the stream is live. No route has reported USB, so its minimum delay
    // is the network's 2 frames.
    const auto stats = rig.stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->minDelayFrames, 2);
}

TEST(MicMacFeature, APhoneThatAnswersWithinTheThresholdIsNeverShownWaiting) {
    Rig rig;
    rig.answerStart(micStarted(), 1s);
    rig.start();
    // Goes well past both the answer at 1 s and the time of the waiting mark, so a timer left
    // running after the answer would add a state to the list.
    rig.h.advance(5s);
    EXPECT_EQ(rig.states,
              (std::vector<MicStreamState>{MicStreamState::idle(), MicStreamState::starting(false),
                                           MicStreamState::live(infoOf())}));
}

TEST(MicMacFeature, TheStartCarriesTheSettingsAndTakeOver) {
    Rig rig;
    rig.start(MicSettings{true, false, "x"}, true);
    // at(0) throws when nothing was sent, which fails the test cleanly where an index would read
    // out of bounds.
    const auto sent = rig.phone().received().at(0).mic_start();
    // Opus then PCM, muted, raw audio (voice isolation off), input "x", take-over.
    EXPECT_EQ(sent.SerializeAsString(),
              std::string("\x0A\x02\x01\x02\x12\x07\x08\x01\x10\x01\x1A\x01\x78\x18\x01", 15));
}

TEST(MicMacFeature, AStartWhileActiveSendsNothing) {
    for (const int reached : {0, 1, 2}) { // starting, live, paused
        SCOPED_TRACE(reached);
        Rig rig;
        if (reached == 0) {
            // The phone has no script for the start here, so the attempt stays in starting.
            rig.start();
        } else {
            rig.goLive();
            if (reached == 2) rig.phoneSends(notice(VLEnvelope::kMicPaused, 1));
        }
        const auto before = rig.state();
        const auto states = rig.states.size();
        // The second start must leave no trace: no state published (not even an equal one), no
        // message and no second acquisition of the realtime road.
        rig.start();
        EXPECT_EQ(rig.state(), before);
        EXPECT_EQ(rig.states.size(), states);
        EXPECT_EQ(rig.phoneReceived(), std::vector<int>{kStart});
        EXPECT_EQ(rig.realtime->acquires, 1);
    }
}

TEST(MicMacFeature, APhoneWithoutTheMicrophoneOrWithoutARealtimeRoadIsUnavailable) {
    struct Case {
        const char* name;
        VLHelloAck ack;
        bool realtime;
        // Whether the start is expected to reach the phone. If not, the feature must end as
        // unavailable by itself.
        bool requested;
    };
    const Case cases[] = {
        {"no capability", micAck({"camera.v1"}), true, false},
        {"serves others only", micAck({"mic.v1"}, {"camera", "clipboard"}), true, false},
        {"serves the microphone", micAck({"mic.v1"}, {"camera", "mic"}), true, true},
        {"serves everything (an empty list)", micAck({"mic.v1"}, {}), true, true},
        {"no realtime queue", micAck(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Must be set before start(), which is when the feature asks for the road.
        rig.realtime->available = c.realtime;
        // The rig already has a session with the default acknowledgement. This one replaces it as
        // the feature's current session, and phoneReceived() then looks at the new phone alone.
        rig.connect(c.ack);
        rig.start();
        if (c.requested) {
            EXPECT_EQ(rig.state(), MicStreamState::starting(false));
            EXPECT_EQ(rig.phoneReceived(), std::vector<int>{kStart});
            continue;
        }
        EXPECT_EQ(rig.state(), stopped(Kind::unavailable));
        EXPECT_TRUE(rig.phoneReceived().empty());
        EXPECT_FALSE(rig.realtime->held());
    }
    // Without any session at all.
    Rig rig;
    // A null session is how the feature is told that there is none. The zero acquisitions below
    // show that this is checked before the realtime road is asked for.
    rig.run([&] { return rig.feature->sessionStarted(nullptr); });
    rig.start();
    EXPECT_EQ(rig.state(), stopped(Kind::unavailable));
    EXPECT_EQ(rig.realtime->acquires, 0);
}

TEST(MicMacFeature, AnUnusableAnswerIsRefusedAndThePhoneToldToStop) {
    struct Case {
        const char* name;
        VLEnvelope answer;
    };
    // A well-formed reply of another kind: the request succeeds, but its body is not the one the
    // feature needs.
    VLEnvelope wrongBody;
    wrongBody.mutable_mirror_started();
    const Case cases[] = {
        {"44100 Hz", micStarted(v1::AUDIO_CODEC_PCM_S16LE, 44'100)},
        {"960 samples per frame", micStarted(v1::AUDIO_CODEC_PCM_S16LE, 48'000, 1, 960)},
        {"no channels", micStarted(v1::AUDIO_CODEC_PCM_S16LE, 48'000, 0)},
        {"3 channels", micStarted(v1::AUDIO_CODEC_PCM_S16LE, 48'000, 3)},
        {"an unstated codec", micStarted(v1::AUDIO_CODEC_UNSPECIFIED)},
        {"an unknown codec", micStarted(static_cast<v1::AudioCodec>(7))},
        {"another body", wrongBody},
        {"Opus, which the PCM-only factory cannot play", micStarted(v1::AUDIO_CODEC_OPUS)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.answerStart(c.answer);
        rig.start();
        EXPECT_EQ(rig.state(), stopped(Kind::unavailable));
        // This phone agreed to stream, so it has to be told that the stream isn't wanted. A phone
        // that refuses with an error gets no such message, as a later test shows.
        EXPECT_EQ(rig.phoneReceived(), (std::vector<int>{kStart, kStop}));
        EXPECT_FALSE(rig.realtime->held());
        // Exactly one release: the refusal and the stop that follows it must not both give the
        // road back.
        EXPECT_EQ(rig.realtime->releases, 1);
        EXPECT_FALSE(rig.stats());
    }
}

TEST(MicMacFeature, TheDecoderFactoryDecidesWhatCanBePlayed) {
    // The shared library's factory plays Opus too.
    Rig rig(FFmpegOpusDecoder::decoders());
    rig.goLive(micStarted(v1::AUDIO_CODEC_OPUS, 48'000, 2));
    EXPECT_EQ(rig.state(), MicStreamState::live(infoOf(MicCodec::opus, 2)));

    // Calls the factories directly. A null result is how a factory says that it cannot play a
    // format, and the feature turns that into unavailable, as in the Opus case of the previous
    // test.
    const auto pcm = MicMacFeature::liveDecoder()(infoOf(MicCodec::pcm, 2));
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->channels(), 2);
    EXPECT_FALSE(MicMacFeature::liveDecoder()(infoOf(MicCodec::opus)));
    const auto opus = FFmpegOpusDecoder::decoders()(infoOf(MicCodec::opus, 1));
    ASSERT_TRUE(opus);
    EXPECT_EQ(opus->channels(), 1);
    EXPECT_TRUE(FFmpegOpusDecoder::decoders()(infoOf(MicCodec::pcm)));
}

TEST(MicMacFeature, AnAnswerWithoutSettingsReadsAsTheDefaults) {
    Rig rig;
    rig.goLive(micStarted(v1::AUDIO_CODEC_PCM_S16LE, 48'000, 1, 480, false));
    const auto info = rig.state().info();
    ASSERT_TRUE(info);
    // The defaults are unmuted, voice isolation on and an empty input identifier. They differ from
    // what micStarted() normally sends, so the check can't pass on leftover values.
    EXPECT_EQ(info->settings, MicSettings{});
}

TEST(MicMacFeature, ARefusalBecomesItsStopReasonWithoutAStopMessage) {
    struct Case {
        VLErrorCode code;
        std::string holder;
        MicStopReason reason;
    };
    // BUSY is the code where the holder matters: with a name the reason says who has the
    // microphone, without one it becomes a microphone error. A code the feature doesn't know is
    // treated like INTERNAL.
    const Case cases[] = {
        {v1::BUSY, "Other Desk", MicStopReason::held("Other Desk")},
        {v1::BUSY, "", MicStopReason::of(Kind::micError)},
        {v1::PERMISSION_REQUIRED, "", MicStopReason::of(Kind::permissionDenied)},
        {v1::INTERNAL, "", MicStopReason::of(Kind::unavailable)},
        {static_cast<VLErrorCode>(99), "", MicStopReason::of(Kind::unavailable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Rig rig;
        rig.phone().on(VLEnvelope::kMicStart,
                       [c](const VLEnvelope&) { return PhoneAction::replyError(c.code, "no", c.holder); });
        rig.start();
        EXPECT_EQ(rig.state(), MicStreamState::stopped(c.reason));
        // The refused start is the sole message: nothing began on the phone, so there is nothing
        // to stop.
        EXPECT_EQ(rig.phoneReceived(), std::vector<int>{kStart});
        EXPECT_FALSE(rig.realtime->held());
    }
}

TEST(MicMacFeature, ASilentPhoneTimesOutAndIsToldToStop) {
    Rig rig;
    rig.start();
    // One second short of the limit. Together with the next advance this pins the time-out to 60
    // s, and the waiting mark must last until then.
    rig.h.advance(59s);
    EXPECT_EQ(rig.state(), MicStreamState::starting(true));
    rig.h.advance(1s);
    EXPECT_EQ(rig.state(), stopped(Kind::timedOut));
    EXPECT_EQ(rig.phoneReceived(), (std::vector<int>{kStart, kStop}));
    EXPECT_FALSE(rig.realtime->held());
    // A stop keeps the stopped state, and sends nothing.
    rig.run([&] { return rig.feature->stop(); });
    EXPECT_EQ(rig.state(), stopped(Kind::timedOut));
    EXPECT_EQ(rig.phoneReceived().size(), 2u);
}

TEST(MicMacFeature, AFailedSessionIsUnavailable) {
    Rig rig;
    rig.start();
    // Closing the phone's end makes the outstanding start request fail. The feature isn't told
    // that the session is gone, so the result is unavailable and not sessionLost, which comes from
    // sessionStarted(nullptr).
    rig.current().pair.remote->close();
    rig.h.run();
    EXPECT_EQ(rig.state(), stopped(Kind::unavailable));
    EXPECT_FALSE(rig.realtime->held());
}

TEST(MicMacFeature, AStopDuringTheStartWinsOverALateAnswer) {
    Rig rig;
    rig.answerStart(micStarted(), 1s);
    rig.start();
    rig.run([&] { return rig.feature->stop(); });
    EXPECT_EQ(rig.state(), MicStreamState::idle());
    // Passes the answer due at 1 s as well as the time of the waiting mark. Both belong to the
    // abandoned attempt and must find that it is no longer the current one.
    rig.h.advance(3s);
    EXPECT_EQ(rig.state(), MicStreamState::idle());
    EXPECT_FALSE(rig.stats());
    EXPECT_EQ(rig.phoneReceived(), (std::vector<int>{kStart, kStop}));
    EXPECT_FALSE(rig.realtime->held());
    // The waiting-on-phone mark of the old attempt never comes either.
    EXPECT_EQ(rig.states.back(), MicStreamState::idle());
}

TEST(MicMacFeature, ACancelledStartEndsTheAttemptQuietly) {
    Rig rig;
    auto outcome = rig.start();
    // Cancels the coroutine that is waiting inside start(). Unlike stop(), this path sends the
    // phone nothing, as the last check shows, but it must still return to idle and give back the
    // road.
    rig.h.cancel(outcome);
    EXPECT_TRUE(outcome->wasCancelled());
    EXPECT_EQ(rig.state(), MicStreamState::idle());
    EXPECT_FALSE(rig.realtime->held());
    EXPECT_EQ(rig.phoneReceived(), std::vector<int>{kStart});
}

// While the feature tells the phone to stop (its writes held up here), the phone stops the stream
// on its own and a new attempt begins: the new attempt's state stands, and it goes live.
TEST(MicMacFeature, AStateReachedWhileStopIsBeingSentStands) {
    // The three ways in which the feature comes to send a stop: its own time limit, an answer it
    // can't use and the user's request.
    enum class Path { timeOut, unusableAnswer, userStop };
    for (const auto path : {Path::timeOut, Path::unusableAnswer, Path::userStop}) {
        SCOPED_TRACE(static_cast<int>(path));
        Rig rig;
        int starts = 0;
        // The first start is answered as the path needs: not at all, with an unusable format after
        // 1 s, or with a good answer at once. Later starts get a good answer without delay.
        rig.phone().on(VLEnvelope::kMicStart, [&](const VLEnvelope&) {
            if (++starts > 1) return PhoneAction::reply(micStarted());
            if (path == Path::unusableAnswer)
                return PhoneAction::reply(micStarted(v1::AUDIO_CODEC_PCM_S16LE, 44'100)).after(1s);
            if (path == Path::userStop) return PhoneAction::reply(micStarted());
            return PhoneAction::ignore();
        });
        rig.start();
        // The stall begins after the first start has left, so the next message, the stop, is the
        // one held back. The phone's own messages travel the other way and still arrive.
        rig.current().pair.local->stallWrites();
        if (path == Path::timeOut) rig.h.advance(60s);
        if (path == Path::unusableAnswer) rig.h.advance(1s);
        if (path == Path::userStop) {
            ASSERT_EQ(rig.state(), MicStreamState::live(infoOf()));
            rig.h.start([&] { return rig.feature->stop(); });
            rig.h.run();
        }
        // One waiting write shows that the feature is now in the middle of sending its stop.
        // Without this check the rest could pass without ever meeting the overlap.
        ASSERT_EQ(rig.current().pair.local->waitingWrites(), 1u);

        rig.phoneSends(notice(VLEnvelope::kMicStopped, VLMicStopped::STOPPED_ON_PHONE));
        EXPECT_EQ(rig.state(), stopped(Kind::stoppedOnPhone));
        // A new attempt begins while the old stop is still unsent. When that send completes, the
        // old attempt resumes and must not overwrite the new state, release the new road or drop
        // the new receiver.
        rig.start();
        EXPECT_EQ(rig.state(), MicStreamState::starting(false));
        rig.current().pair.local->releaseWrites();
        rig.h.run();
        EXPECT_EQ(rig.state(), MicStreamState::live(infoOf()));
        // The stop arrives before the second start. The other order would make the phone end the
        // stream that was just requested.
        EXPECT_EQ(rig.phoneReceived(), (std::vector<int>{kStart, kStop, kStart}));
        EXPECT_TRUE(rig.realtime->held());
        EXPECT_TRUE(rig.stats());
        const auto timedOutOrIdle =
            std::find_if(rig.states.begin(), rig.states.end(), [](const MicStreamState& s) {
                return s == stopped(Kind::timedOut) || s == stopped(Kind::unavailable) ||
                       s == MicStreamState::idle();
            });
        EXPECT_EQ(timedOutOrIdle, rig.states.begin()); // only the initial idle
    }
}

// --- The phone's notices -----------------------------------------------------------------------------

TEST(MicMacFeature, ThePhonesStopBecomesTheStopReason) {
    struct Case {
        int reason;
        std::string name;
        MicStopReason expected;
    };
    // An empty name keeps the takenOver reason, unlike an empty holder in a BUSY refusal. The
    // values 0 and 9 stand for an unstated and an unknown reason, and both read as a microphone
    // error.
    const Case cases[] = {
        {VLMicStopped::TAKEN_OVER, "Other Desk", MicStopReason::takenOver("Other Desk")},
        {VLMicStopped::TAKEN_OVER, "", MicStopReason::takenOver("")},
        {VLMicStopped::STOPPED_ON_PHONE, "", MicStopReason::of(Kind::stoppedOnPhone)},
        {VLMicStopped::ENCODER_ERROR, "", MicStopReason::of(Kind::encoderError)},
        {VLMicStopped::PERMISSION_DENIED, "", MicStopReason::of(Kind::permissionDenied)},
        {VLMicStopped::MIC_ERROR, "", MicStopReason::of(Kind::micError)},
        {0, "", MicStopReason::of(Kind::micError)},
        {9, "", MicStopReason::of(Kind::micError)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Rig rig;
        rig.goLive();
        rig.phoneSends(notice(VLEnvelope::kMicStopped, c.reason, c.name));
        EXPECT_EQ(rig.state(), MicStreamState::stopped(c.expected));
        EXPECT_FALSE(rig.realtime->held());
        EXPECT_FALSE(rig.stats());
        EXPECT_TRUE(rig.logged("I mic mic_stopped_by_the_phone"));
        // No stop goes back to the phone.
        EXPECT_EQ(rig.phoneReceived(), std::vector<int>{kStart});
    }
}

TEST(MicMacFeature, PauseAndResumeKeepTheStream) {
    struct Case {
        int reason;
        MicPauseReason expected;
    };
    // A reason that is unstated (0) or unknown (7) reads as another app, so a phone that sends new
    // reasons still pauses the stream.
    for (const auto& c : {Case{VLMicPaused::CALL, MicPauseReason::call},
                          Case{VLMicPaused::OTHER_APP, MicPauseReason::otherApp},
                          Case{0, MicPauseReason::otherApp}, Case{7, MicPauseReason::otherApp}}) {
        SCOPED_TRACE(c.reason);
        Rig rig;
        rig.goLive();
        rig.phoneSends(notice(VLEnvelope::kMicPaused, c.reason));
        EXPECT_EQ(rig.state(), MicStreamState::paused(infoOf(), c.expected));
        // The road and the receiver survive the pause, which lets the resumed notice return to
        // live without a new start or a new answer.
        EXPECT_TRUE(rig.realtime->held());
        EXPECT_TRUE(rig.stats());
        rig.phoneSends(notice(VLEnvelope::kMicResumed));
        EXPECT_EQ(rig.state(), MicStreamState::live(infoOf()));
    }
}

TEST(MicMacFeature, NoticesThatDoNotFitTheStateAreClaimedAndIgnored) {
    Rig rig;
    // Nothing is running yet, so neither notice has a stream to act on; the stop in particular
    // must not turn idle into stopped.
    rig.phoneSends(notice(VLEnvelope::kMicStopped, 1));
    rig.phoneSends(notice(VLEnvelope::kMicResumed));
    EXPECT_EQ(rig.state(), MicStreamState::idle());
    rig.start(); // the phone does not answer
    rig.phoneSends(notice(VLEnvelope::kMicPaused, 1));
    rig.phoneSends(notice(VLEnvelope::kMicResumed));
    EXPECT_EQ(rig.state(), MicStreamState::starting(false));
    // A second rig, as the first one stays in starting with its request open.
    Rig live;
    live.goLive();
    live.phoneSends(notice(VLEnvelope::kMicResumed));
    EXPECT_EQ(live.state(), MicStreamState::live(infoOf()));
    // Idle, starting and live: the resumed notice published nothing, although the state it asks
    // for equals the current one.
    EXPECT_EQ(live.states.size(), 3u);
    // None reached the next handler; a MicStarted outside an answer is not the feature's.
    EXPECT_TRUE(rig.unclaimed.empty());
    // An answer is matched to its request. Sent on its own it goes through the router, where the
    // feature leaves it to the next handler.
    rig.phoneSends(micStarted());
    EXPECT_EQ(rig.unclaimed, std::vector<int>{VLEnvelope::kMicStarted});
}

// --- Settings while running --------------------------------------------------------------------------

TEST(MicMacFeature, ASettingsChangeShowsWhatThePhoneAnswers) {
    Rig rig;
    rig.goLive();
    // The phone answers with another channel count and codec: the stream's format stays, the inputs
    // and settings are the answer's.
    auto answer = micStarted(v1::AUDIO_CODEC_OPUS, 48'000, 2);
    // raw_audio set to true comes back as voice isolation off. This differs from the stream's
    // current settings, so the change is visible in the state.
    answer.mutable_mic_started()->mutable_settings()->set_raw_audio(true);
    // The second input has an identifier but no name, and the state keeps it with an empty name.
    answer.mutable_mic_started()->add_inputs()->set_id("top");
    rig.phone().on(VLEnvelope::kMicControl,
                   [answer](const VLEnvelope&) { return PhoneAction::reply(answer); });
    rig.run([&] { return rig.feature->control(MicSettings{false, false, ""}); });
    EXPECT_EQ(rig.phoneReceived(), (std::vector<int>{kStart, kControl}));
    // What was asked, not what was answered, goes out: 0x10 0x01 (raw audio).
    EXPECT_EQ(rig.phone().received()[1].mic_control().SerializeAsString(),
              std::string("\x0A\x02\x10\x01", 4));
    auto expected = infoOf();
    expected.inputs = {{"bottom", "Bottom"}, {"top", ""}};
    // Muted and the input identifier come from micStarted(), voice isolation from the line that
    // set raw_audio. Codec and channels stay at PCM and 1 although the answer said Opus and 2,
    // because the running decoder was built for the first format.
    expected.settings = MicSettings{true, false, "bottom"};
    EXPECT_EQ(rig.state(), MicStreamState::live(expected));

    // While paused, too; the pause reason stays.
    rig.phoneSends(notice(VLEnvelope::kMicPaused, VLMicPaused::CALL));
    // Replaces the script above with the default answer, so the expected info is back to the plain
    // infoOf().
    rig.phone().on(VLEnvelope::kMicControl,
                   [](const VLEnvelope&) { return PhoneAction::reply(micStarted()); });
    rig.run([&] { return rig.feature->control(MicSettings{}); });
    EXPECT_EQ(rig.state(), MicStreamState::paused(infoOf(), MicPauseReason::call));
}

TEST(MicMacFeature, AnUnusableOrFailedSettingsAnswerChangesNothing) {
    struct Case {
        const char* name;
        PhoneAction action;
        Nanoseconds wait;
    };
    const Case cases[] = {
        {"44100 Hz", PhoneAction::reply(micStarted(v1::AUDIO_CODEC_PCM_S16LE, 44'100)), 0s},
        {"another body", PhoneAction::reply(notice(VLEnvelope::kMicResumed)), 0s},
        {"an error", PhoneAction::replyError(v1::INTERNAL, "no"), 0s},
        {"no answer in 5 s", PhoneAction::ignore(), 5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.goLive();
        const auto states = rig.states.size();
        rig.phone().on(VLEnvelope::kMicControl, [c](const VLEnvelope&) { return c.action; });
        // Started without running, since advance() carries it on. A phone that stays silent keeps
        // control() waiting until the clock has moved 5 s; the other cases need no time at all.
        rig.h.start([&] { return rig.feature->control(MicSettings{true, true, "z"}); });
        rig.h.advance(c.wait);
        // The count shows that not even an equal state was published.
        EXPECT_EQ(rig.states.size(), states);
        EXPECT_EQ(rig.state(), MicStreamState::live(infoOf()));
    }
    // A failure is logged with its code, nothing more.
    Rig rig;
    rig.goLive();
    rig.phone().on(VLEnvelope::kMicControl,
                   [](const VLEnvelope&) { return PhoneAction::replyError(v1::INTERNAL, "no"); });
    rig.run([&] { return rig.feature->control(MicSettings{}); });
    EXPECT_TRUE(rig.logged("I mic mic_control_failed errorCode=12"));
}

TEST(MicMacFeature, NoSettingsChangeIsSentWithoutAStream) {
    Rig rig;
    rig.run([&] { return rig.feature->control(MicSettings{}); });
    // The phone does not answer, so the second change falls in the starting state. Like the one
    // sent while idle it is dropped and not kept for later.
    rig.start();
    rig.run([&] { return rig.feature->control(MicSettings{}); });
    EXPECT_EQ(rig.phoneReceived(), std::vector<int>{kStart});
}

// --- The session and the route -----------------------------------------------------------------------

TEST(MicMacFeature, LosingTheSessionEndsOnlyAnActiveStream) {
    Rig rig;
    // With no stream running, losing the session is no event worth a stopped state.
    rig.run([&] { return rig.feature->sessionStarted(nullptr); });
    EXPECT_EQ(rig.state(), MicStreamState::idle());

    rig.connect();
    rig.goLive();
    // A new session leaves the stream alone.
    rig.connect();
    EXPECT_EQ(rig.state(), MicStreamState::live(infoOf()));
    // Ends the stream even though another session was connected after it began. The road and the
    // receiver go with it.
    rig.run([&] { return rig.feature->sessionStarted(nullptr); });
    EXPECT_EQ(rig.state(), stopped(Kind::sessionLost));
    EXPECT_FALSE(rig.realtime->held());
    EXPECT_FALSE(rig.stats());
    // Telling the feature again must leave the earlier reason in place.
    rig.run([&] { return rig.feature->sessionStarted(nullptr); });
    EXPECT_EQ(rig.state(), stopped(Kind::sessionLost));
}

TEST(MicMacFeature, TheLinksRouteSetsTheMinimumDelay) {
    Rig rig(MicMacFeature::liveDecoder(), true);
    rig.goLive();
    // The continuation is stored when the feature asks for the link's route, so its presence shows
    // that this has happened.
    ASSERT_TRUE(rig.route);
    // The running receiver takes the new minimum without a restart: 1 frame over USB, 2 over the
    // network. The run that follows each yield lets the feature read the value.
    rig.route->yield(true);
    rig.h.run();
    EXPECT_EQ(rig.stats()->minDelayFrames, 1);
    rig.route->yield(false);
    rig.h.run();
    EXPECT_EQ(rig.stats()->minDelayFrames, 2);
    // Leaves the link on USB before the stop, for the next stream to start from.
    rig.route->yield(true);
    rig.h.run();

    // A stream that starts while the link runs over USB starts with 1; a new session is back on the
    // network until its route says otherwise.
    rig.run([&] { return rig.feature->stop(); });
    rig.goLive();
    EXPECT_EQ(rig.stats()->minDelayFrames, 1);
    rig.run([&] { return rig.feature->stop(); });
    // The new session has a route stream of its own that has yielded nothing, so the USB value
    // remembered from the previous session must not carry over.
    rig.connect();
    rig.goLive();
    EXPECT_EQ(rig.stats()->minDelayFrames, 2);
}

// --- The receiver ------------------------------------------------------------------------------------

TEST(MicMacFeature, DatagramsReachTheReceiverOnlyOnceTheStreamIsConfirmed) {
    Rig rig;
    rig.answerStart(micStarted(), 1s);
    rig.start();
    // The road is already held while the start waits, so the datagram does reach the feature. It
    // must be dropped without being counted, as the two zeros below show.
    rig.realtime->deliver(RtType::audioFrame, pcmFrame(0));
    rig.h.advance(1s);
    ASSERT_EQ(rig.state(), MicStreamState::live(infoOf()));
    EXPECT_EQ(rig.stats()->received, 0u);
    EXPECT_EQ(rig.stats()->malformed, 0u);
    rig.realtime->deliver(RtType::audioFrame, pcmFrame(1));
    // Three bytes cannot hold an audio frame. It counts as malformed and not as received, so
    // received stays at 1.
    rig.realtime->deliver(RtType::audioFrame, Bytes{1, 2, 3});
    const auto stats = *rig.stats();
    EXPECT_EQ(stats.received, 1u);
    EXPECT_EQ(stats.malformed, 1u);
    EXPECT_EQ(stats.bufferedFrames, 1);
}

TEST(MicMacFeature, TheVideoLatencyReachesTheReceiver) {
    Rig rig;
    rig.goLive();
    const auto nowUs = rig.h.clock.monotonicMicros();
    // A clock reply (the phone 1 s ahead) and a frame captured 20 ms ago by the phone's clock.
    rig.realtime->deliver(RtType::clockSyncPong,
                          ClockSyncPong{nowUs, nowUs + 1'000'000, nowUs + 1'000'000}.encode());
    // Captured at nowUs + 980,000 on the phone's clock. Less the offset of 1,000,000 that is nowUs
    // - 20,000 on this side, so the frame is 20 ms old.
    rig.realtime->deliver(RtType::audioFrame, *AudioFrame(0, 1, AudioFrameCodec::pcmS16LE, 0,
                                                          nowUs + 1'000'000 - 20'000, 480, Bytes(960, 0))
                                                   .encode());
    // A video latency of 130,000 lies far above the 20,000 of the audio, so the receiver has to
    // hold the audio back for the two to match.
    rig.run([&] { return rig.feature->setVideoLatency(130'000, true); });
    const auto stats = *rig.stats();
    ASSERT_TRUE(stats.latencyMs);
    EXPECT_GT(stats.extraDelayFrames, 0);
    // The same latency with the flag off: the extra delay must return to zero and not keep its
    // last value.
    rig.run([&] { return rig.feature->setVideoLatency(130'000, false); });
    EXPECT_EQ(rig.stats()->extraDelayFrames, 0);
}

TEST(MicMacFeature, CloseEndsTheStreamWithoutAMessage) {
    Rig rig;
    rig.goLive();
    // The rig's destructor closes the feature once more, so close() has to stand being called
    // twice. Unlike stop(), it leaves the phone without a stop message.
    rig.run([&] { return rig.feature->close(); });
    EXPECT_FALSE(rig.realtime->held());
    EXPECT_FALSE(rig.stats());
    EXPECT_EQ(rig.phoneReceived(), std::vector<int>{kStart});
}

// --- The hub seam and the settings documents ---------------------------------------------------------

TEST(MicRealtime, OverTheHubTheMicrophoneGetsItsDatagramsOnTheLinksQueue) {
    // The context is never run. The fake link calls straight through, so everything checked here
    // happens inside the calls themselves.
    asio::io_context context;
    FakeLinkFactory links{context.get_executor()};
    auto hub = RealtimeHub::create(links.factory());
    auto realtime = MicRealtime::overHub(hub);
    std::vector<RtType> seen;
    auto handler = [&](RtType type, ByteView) { seen.push_back(type); };
    // A session with port 0 and no host offers no realtime road, so the acquisition is refused and
    // no link is made for it.
    EXPECT_EQ(realtime->acquire(realtimeSession(0, std::nullopt), handler), std::nullopt);
    const auto queue = realtime->acquire(realtimeSession(5'000, std::string("127.0.0.1")), handler);
    ASSERT_TRUE(queue);
    // The queue handed out must be the link's own executor, because the handler is called there.
    EXPECT_TRUE(*queue == Executor(context.get_executor()));
    links.last()->deliver(RtType::audioFrame, {});
    links.last()->deliver(RtType::clockSyncPong, {});
    // Video fragments travel over the same link but belong to another feature, so the microphone's
    // handler must not see this one.
    links.last()->deliver(RtType::videoFragment, {});
    EXPECT_EQ(seen, (std::vector{RtType::audioFrame, RtType::clockSyncPong}));
    // The microphone was the link's sole user, so giving it back closes the link once and leaves
    // the hub without a current one.
    realtime->release();
    EXPECT_EQ(links.last()->closeCount(), 1);
    EXPECT_EQ(hub->currentLink(), nullptr);
}

TEST(MicPreferences, AnInputIDThatIsNotUTF8IsWrittenWithReplacementsInsteadOfThrowing) {
    // The identifier is the phone's: whatever its bytes, the panel and the stored document are
    // written, each ill-formed sequence as U+FFFD.
    struct Case {
        const char* name;
        std::string inputID;
        const char* written;
    };
    // The number of replacements follows the decoder's rule: a valid beginning that is cut short
    // is replaced as a whole, while a byte that can't continue the one before it is replaced
    // alone. So F0 9F 8E gives one U+FFFD, but ED A0 80 gives three, since A0 may not follow ED.
    // The literals around b are split because a hex escape would otherwise take in the b as
    // another digit.
    const Case cases[] = {
        {"a lone continuation byte", "mic\x80", "mic\xEF\xBF\xBD"},
        {"a lead byte cut short", "\xC3", "\xEF\xBF\xBD"},
        {"a byte never used in UTF-8",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"an overlong encoding", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"an encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a scalar beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a four-byte sequence cut short", "x\xF0\x9F\x8E", "x\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MicSettings settings{false, true, c.inputID};
        std::string json;
        ASSERT_NO_THROW(json = micSettingsJSON(settings));
        const auto decoded = micSettingsFromJSON(json);
        ASSERT_TRUE(decoded) << json;
        // Reading back gives the replaced text, so for such an input the stored identifier is no
        // longer equal to the phone's.
        EXPECT_EQ(decoded->inputID, c.written);
        std::string document;
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping,
        // and the comma inside them would split the macro's argument in two.
        ASSERT_NO_THROW(document = (MicPreferences{settings, true}.toJSON()));
        const auto preferences = MicPreferences::fromJSON(document);
        ASSERT_TRUE(preferences) << document;
        EXPECT_EQ(preferences->settings.inputID, c.written);
    }
}

TEST(MicPreferences, JSONDocuments) {
    EXPECT_EQ(MicPreferences{}.toJSON(),
              R"({"keepInSync":true,"settings":{"inputID":"","muted":false,"voiceIsolation":true}})");
    // Each value differs from its default, so a field lost in writing or reading would make the
    // comparison fail.
    const MicPreferences custom{{true, false, "x"}, false};
    EXPECT_EQ(MicPreferences::fromJSON(custom.toJSON()), custom);
    EXPECT_EQ(micSettingsFromJSON(micSettingsJSON(custom.settings)), custom.settings);

    struct Case {
        const char* text;
        const char* reason;
    };
    // Types are checked strictly: a muted of 0 is an error and is not converted to false. The
    // reason names the key, and these texts are compared exactly.
    const Case settings[] = {
        {R"({"muted":false,"voiceIsolation":true})", "missing key inputID"},
        {R"({"inputID":"","voiceIsolation":true})", "missing key muted"},
        {R"({"inputID":"","muted":0,"voiceIsolation":true})", "muted is not a boolean"},
        {R"({"inputID":3,"muted":false,"voiceIsolation":true})", "inputID is not a string"},
        {R"([1])", "settings are not a JSON object"},
        {R"({"inputID":"", "muted":false)", "not JSON"},
    };
    for (const auto& c : settings)
        EXPECT_EQ(micSettingsFromJSON(c.text), std::unexpected(MicPreferencesError{c.reason})) << c.text;
    // An error inside the nested settings comes through with its own wording and no prefix. In the
    // third case the empty settings are wrong as well, so it also fixes that keepInSync is checked
    // first.
    const Case preferences[] = {
        {R"({"settings":{"inputID":"","muted":false,"voiceIsolation":true}})", "missing key keepInSync"},
        {R"({"keepInSync":true})", "missing key settings"},
        {R"({"keepInSync":"yes","settings":{}})", "keepInSync is not a boolean"},
        {R"({"keepInSync":true,"settings":{"muted":false,"voiceIsolation":true}})", "missing key inputID"},
        {R"("text")", "not a JSON object"},
    };
    for (const auto& c : preferences)
        EXPECT_EQ(MicPreferences::fromJSON(c.text), std::unexpected(MicPreferencesError{c.reason})) << c.text;
    // Unknown keys are ignored, so a newer file still reads.
    EXPECT_EQ(
        MicPreferences::fromJSON(
            R"({"future":1,"keepInSync":false,"settings":{"inputID":"a","muted":true,"voiceIsolation":false,"x":2}})"),
        (MicPreferences{{true, false, "a"}, false}));
}
