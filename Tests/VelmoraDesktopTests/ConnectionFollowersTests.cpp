// The followers of a connection, driven by streams the tests feed: what reaches the client's
// broadcasters and the other features, in which order, and that nothing is published once the
// connection's gate is closed.

#include "VelmoraDesktop/ConnectionFollowers.h"

#include "DesktopTesting.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// Keeps both ends of a stream: the follower takes the stream by move, while the test holds on to
// the input and can go on yielding after the follower has started.
template <class T>
struct Feed {
    AsyncStream<T> stream;
    typename AsyncStream<T>::Continuation input;
    static Feed make() {
        auto [stream, input] = AsyncStream<T>::make();
        return {std::move(stream), std::move(input)};
    }
};

// Only the size is filled in, so two calls with the same size give equal states, which the cases
// for repeated states rely on.
MirrorState live(std::uint32_t width, std::uint32_t height) {
    StreamInfo info;
    info.width = width;
    info.height = height;
    return MirrorState::live(info);
}

MirrorState paused() {
    return MirrorState::paused(live(1080, 2400).info);
}

} // namespace

TEST(MirrorFollowerTest, StepsBetweenStates) {
    using Step = Followers::MirrorStep;
    // A stop chosen on the phone stands for the stopped states below.
    const auto stopped = MirrorState::stopped(MirrorStopReason::Kind::userOnPhone);
    const std::pair<double, double> size{1080, 2400};
    struct Case {
        const char* name;
        MirrorState previous;
        MirrorState next;
        Step step;
    };
    // The step's values are, in order: whether to publish the state, the video size to set if
    // there is one, whether mirroring begins and whether it ends. An equal state gives the default
    // step, so nothing happens. Going from idle to paused counts as a beginning although no size
    // is set, and going from idle to stopped is published without an end because no mirroring had
    // begun.
    const std::vector<Case> cases{
        {"equal", live(1080, 2400), live(1080, 2400), {}},
        {"idle to live", MirrorState::idle(), live(1080, 2400), {true, size, true, false}},
        {"live to a new size", live(720, 1600), live(1080, 2400), {true, size, false, false}},
        {"live to paused", live(1080, 2400), paused(), {true, std::nullopt, false, false}},
        {"idle to paused", MirrorState::idle(), paused(), {true, std::nullopt, true, false}},
        {"paused to stopped", paused(), stopped, {true, std::nullopt, false, true}},
        {"live to consent",
         live(1080, 2400),
         MirrorState::waitingForConsent(),
         {true, std::nullopt, false, true}},
        {"idle to stopped", MirrorState::idle(), stopped, {true, std::nullopt, false, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Followers::mirrorStep(c.previous, c.next), c.step) << c.name;
}

TEST(MirrorFollowerTest, TheSizeIsSetBeforeControlStartsAndBeforeTheHostHears) {
    AsyncHarness harness;
    auto out = std::make_shared<Broadcaster<MirrorState>>(MirrorState::idle());
    auto gate = std::make_shared<FollowerGate>();
    auto feed = Feed<MirrorState>::make();
    std::vector<std::string> calls;
    // Collecting starts before the follower does, so the initial idle is the first value seen.
    auto seen = collect(harness, out->stream());
    Followers::MirrorActions actions{.setVideoSize =
                                         [&](double w, double h) {
                                             calls.push_back("size " + std::to_string(static_cast<int>(w)) +
                                                             "x" + std::to_string(static_cast<int>(h)));
                                             // Records how many values the collector holds at the
                                             // moment the size is set. The expected 1 is the
                                             // initial idle alone, which shows that the live state
                                             // had not reached it yet.
                                             calls.push_back("published " +
                                                             std::to_string(seen->values.size()));
                                         },
                                     .mirrorLive = [&] { calls.push_back("live"); },
                                     .mirrorEnded = [&] { calls.push_back("ended"); }};
    // The follower takes the stream out of the feed here; only feed.input is used from now on.
    harness.start([&]() { return Followers::followMirror(std::move(feed.stream), out, gate, actions); });
    for (auto state : {live(1080, 2400), live(1080, 2400), paused(), MirrorState::idle()})
        feed.input.yield(state);
    harness.run();
    // The first live gives the size, the count and "live". The repeated live and the pause add no
    // call, and the idle at the end gives "ended".
    EXPECT_EQ(calls, (std::vector<std::string>{"size 1080x2400", "published 1", "live", "ended"}));
    EXPECT_EQ(seen->values.size(), 4u); // idle, live, paused, idle: the repeated live is not published
}

TEST(SessionFollowerTest, FeaturesAreToldInOrderBeforeTheSessionIsPublished) {
    AsyncHarness harness;
    auto ready = std::make_shared<Broadcaster<bool>>(false);
    auto out = std::make_shared<Broadcaster<std::shared_ptr<PhoneSession>>>(nullptr);
    auto gate = std::make_shared<FollowerGate>();
    auto feed = Feed<std::shared_ptr<PhoneSession>>::make();
    std::vector<std::string> calls;
    std::vector<Followers::SessionTarget> targets;
    for (const char* name : {"clipboard", "notifications", "mirror"}) {
        // The name is captured by value because the loop variable is gone when the target runs.
        // The session is a by-value parameter, so the coroutine keeps its own reference across the
        // sleep.
        targets.push_back([&, name](std::shared_ptr<PhoneSession> session) -> Awaitable<void> {
            co_await harness.clock.sleep(1ms); // each one takes a while
            // Notes on each call whether a session came and whether readiness had already been
            // published, so the list below checks both the order of the features and that they ran
            // before publishing.
            calls.push_back(std::string(name) + (session ? "" : " none") +
                            (ready->value() ? " (ready)" : ""));
        });
    }
    harness.start(
        [&]() { return Followers::followSessions(std::move(feed.stream), targets, ready, out, gate); });
    feed.input.yield(nullptr);
    // Three targets that sleep 1 ms each, one after the other, are done after about 3 ms, well
    // within the 10.
    harness.advance(10ms);
    EXPECT_EQ(calls, (std::vector<std::string>{"clipboard none", "notifications none", "mirror none"}));
    EXPECT_FALSE(ready->value());

    // The gate closes while the features are told: nothing is published after.
    feed.input.yield(nullptr);
    // One of the three 1 ms sleeps has passed, so the round is still under way when the gate
    // closes.
    harness.advance(1ms);
    gate->close();
    ready->publish(false);
    harness.advance(10ms);
    EXPECT_FALSE(ready->value());
    // Three calls from each round: a closed gate holds back publishing, but the remaining features
    // are still told about the session.
    EXPECT_EQ(calls.size(), 6u);
}

TEST(HistoryFollowerTest, TheRevisionCurrentWhenConnectingIsSkipped) {
    AsyncHarness harness;
    auto gate = std::make_shared<FollowerGate>();
    auto feed = Feed<std::int64_t>::make();
    int bumps = 0;
    harness.start([&]() { return Followers::followHistory(std::move(feed.stream), gate, [&] { ++bumps; }); });
    // The first value only sets the starting point. 5 causes no bump, then 6 and 7 cause one each,
    // which makes 2.
    feed.input.yield(5);
    harness.run();
    EXPECT_EQ(bumps, 0);
    feed.input.yield(6);
    feed.input.yield(7);
    harness.run();
    EXPECT_EQ(bumps, 2);
    gate->close();
    // Yielded after the gate has closed, so the count stays at 2 although the revision is new.
    feed.input.yield(8);
    harness.run();
    EXPECT_EQ(bumps, 2);
}

TEST(CameraFollowerTest, LiveStatesReplaceTheLensesAndEqualStatesChangeNothing) {
    AsyncHarness harness;
    auto out = std::make_shared<Broadcaster<CameraStreamState>>(CameraStreamState::idle());
    auto lenses = std::make_shared<Locked<std::vector<CameraLensInfo>>>();
    auto gate = std::make_shared<FollowerGate>();
    auto feed = Feed<CameraStreamState>::make();
    int changes = 0;
    // Counts the states the follower lets through. The co_return is what makes this lambda a
    // coroutine, as the Awaitable return type needs.
    auto changed = [&](const CameraStreamState&) -> Awaitable<void> {
        ++changes;
        co_return;
    };
    harness.start(
        [&]() { return Followers::followCamera(std::move(feed.stream), out, lenses, gate, changed); });
    CameraLensInfo back{.id = "0", .facing = CameraLensInfo::Facing::back};
    CameraLensInfo front{.id = "1", .facing = CameraLensInfo::Facing::front};
    const auto liveState =
        CameraStreamState::live(CameraStreamInfo(StreamInfo{}, {back, front}, CameraControls{}));
    feed.input.yield(CameraStreamState::idle()); // equal to the current value
    feed.input.yield(CameraStreamState::starting(false));
    feed.input.yield(liveState);
    feed.input.yield(liveState);
    feed.input.yield(
        CameraStreamState::stopped(CameraStopReason::of(CameraStopReason::Kind::stoppedOnPhone)));
    harness.run();
    // Of five states, the idle equals the broadcaster's current value and the second live equals
    // the first, which leaves starting, live and stopped.
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(lenses->get(), (std::vector<CameraLensInfo>{back, front})); // kept after the stop
    EXPECT_TRUE(std::holds_alternative<CameraStreamState::Stopped>(out->value().value));
}

TEST(MicrophoneFollowerTest, OneLipSyncTaskRunsWhileTheStreamIsActive) {
    AsyncHarness harness;
    auto out = std::make_shared<Broadcaster<MicStreamState>>(MicStreamState::idle());
    auto gate = std::make_shared<FollowerGate>();
    auto feed = Feed<MicStreamState>::make();
    // Counts every task ever spawned, while running counts those still alive. Together they tell
    // one lasting task from several that replaced each other.
    int started = 0;
    int running = 0;
    auto lipSync = [&]() {
        ++started;
        return Task::spawn(harness.executor, [&]() -> Awaitable<void> {
            ++running;
            // The loop below never ends by itself, so the count can go down only when the
            // coroutine is torn down. A destructor runs then; a statement after the loop would
            // not.
            struct Down {
                int& n;
                ~Down() { --n; }
            } down{running};
            for (;;)
                co_await harness.clock.sleep(500ms);
        });
    };
    auto changed = [](const MicStreamState&) -> Awaitable<void> { co_return; };
    // The handle is kept so that the test can cancel the follower at the end.
    auto follower = harness.start(
        [&]() { return Followers::followMicrophone(std::move(feed.stream), out, gate, lipSync, changed); });
    MicStreamInfo info;
    info.codec = MicCodec::pcm;
    feed.input.yield(MicStreamState::starting(false));
    feed.input.yield(MicStreamState::live(info));
    feed.input.yield(MicStreamState::live(info));
    feed.input.yield(MicStreamState::paused(info, MicPauseReason::call));
    // Long enough for the 500 ms loop to go round several times. Starting, live, the repeated live
    // and the pause all share the task begun at starting, so both counts are 1.
    harness.advance(2s);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(running, 1);
    // A stop ends the task, and the next starting spawns a fresh one, which brings started to 2
    // with one running.
    feed.input.yield(MicStreamState::stopped(MicStopReason::of(MicStopReason::Kind::sessionLost)));
    harness.run();
    EXPECT_EQ(running, 0);
    feed.input.yield(MicStreamState::starting(false));
    harness.run();
    EXPECT_EQ(started, 2);
    EXPECT_EQ(running, 1);
    // The follower's end takes the lip-sync task with it.
    harness.cancel(follower);
    EXPECT_EQ(running, 0);
}
