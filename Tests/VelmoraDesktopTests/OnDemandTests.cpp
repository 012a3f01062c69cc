// The on-demand controller on the manual clock: it starts once while readers and a session exist,
// stops a fixed delay after the last reader left unless one returns, forgets a running stream when
// the session goes, tries again after a start that did not start, and never lets a stale delayed
// stop end a newer stream, nor a reader who comes while a stop is under way find the stream gone.

#include "VelmoraDesktop/OnDemand.h"

#include "DesktopTesting.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

struct Rig {
    AsyncHarness harness;
    int starts = 0;
    int stops = 0;
    bool startSucceeds = true;
    // The stream as the phone feature holds it: active until its stop is through, and a start of an
    // active stream changes nothing (it answers that the stream runs).
    bool active = false;
    Nanoseconds stopTakes{};
    std::shared_ptr<OnDemand> controller;

    explicit Rig(Nanoseconds delay = 3s) {
        controller = OnDemand::create(harness.executor, {.sleeper = sleeperOf(harness),
                                                         .stopAfter = delay,
                                                         .start = [this]() -> Awaitable<bool> {
                                                             ++starts;
                                                             if (!active) active = startSucceeds;
                                                             co_return active;
                                                         },
                                                         .stop = [this]() -> Awaitable<void> {
                                                             ++stops;
                                                             if (stopTakes > Nanoseconds{})
                                                                 co_await harness.clock.sleep(stopTakes);
                                                             active = false;
                                                         }});
    }
    ~Rig() {
        harness.start([c = controller]() -> Awaitable<void> { co_await c->close(); });
        harness.run();
    }
    void readers(int n) {
        harness.start([c = controller, n]() -> Awaitable<void> { co_await c->readers(n); });
        harness.run();
    }
    void connected(bool up) {
        if (!up) active = false; // the stream ends with its session
        harness.start([c = controller, up]() -> Awaitable<void> { co_await c->connected(up); });
        harness.run();
    }
    void ended() {
        active = false;
        harness.start([c = controller]() -> Awaitable<void> { co_await c->streamEnded(); });
        harness.run();
    }
    OnDemand::Snapshot snapshot() {
        auto outcome = harness.start([c = controller]() { return c->snapshot(); });
        harness.run();
        return *outcome->value;
    }
    void advance(Nanoseconds d) { harness.advance(d); }
};

} // namespace

TEST(OnDemandTest, StartsOnceWhenReadersAndASessionMeet) {
    Rig rig;
    rig.readers(1);
    EXPECT_EQ(rig.starts, 0);
    rig.connected(true);
    EXPECT_EQ(rig.starts, 1);
    rig.readers(2);
    rig.readers(3);
    rig.connected(true);
    EXPECT_EQ(rig.starts, 1);
    EXPECT_EQ(rig.snapshot(), (OnDemand::Snapshot{3, true, true, false}));
}

TEST(OnDemandTest, AReaderThatReturnsWithinTheDelayKeepsTheStream) {
    Rig rig;
    rig.connected(true);
    rig.readers(1);
    rig.readers(0);
    rig.advance(2s);
    rig.readers(1);
    rig.advance(10s);
    EXPECT_EQ(rig.starts, 1);
    EXPECT_EQ(rig.stops, 0);
}

TEST(OnDemandTest, TheStopComesTheDelayAfterTheFirstZero) {
    for (const auto delay : {3s, 10s}) {
        Rig rig(delay);
        rig.connected(true);
        rig.readers(1);
        rig.readers(0);
        rig.advance(1s);
        rig.readers(0); // keeps the first deadline
        rig.advance(delay - 1s - 1ms);
        EXPECT_EQ(rig.stops, 0) << delay.count();
        rig.advance(1ms);
        EXPECT_EQ(rig.stops, 1) << delay.count();
        EXPECT_EQ(rig.snapshot(), (OnDemand::Snapshot{0, true, false, false}));
    }
}

TEST(OnDemandTest, ALostSessionForgetsTheStreamAndItsPendingStop) {
    Rig rig;
    rig.connected(true);
    rig.readers(1);
    rig.readers(0);
    rig.connected(false);
    rig.advance(5s);
    EXPECT_EQ(rig.stops, 0);
    EXPECT_EQ(rig.snapshot(), (OnDemand::Snapshot{0, false, false, false}));
    rig.connected(true);
    EXPECT_EQ(rig.starts, 1); // no readers: nothing
    rig.readers(1);
    EXPECT_EQ(rig.starts, 2);
}

TEST(OnDemandTest, ASessionThatReturnsWithReadersStartsAgainWithoutAStop) {
    Rig rig;
    rig.connected(true);
    rig.readers(1);
    rig.connected(false);
    rig.connected(true);
    EXPECT_EQ(rig.starts, 2);
    EXPECT_EQ(rig.stops, 0);
}

TEST(OnDemandTest, AStartThatDidNotStartIsTriedAgainAtTheNextChangeOnly) {
    Rig rig;
    rig.startSucceeds = false;
    rig.connected(true);
    rig.readers(1);
    EXPECT_EQ(rig.starts, 1);
    EXPECT_FALSE(rig.snapshot().running);
    rig.advance(30s); // no retry loop of its own
    EXPECT_EQ(rig.starts, 1);
    rig.startSucceeds = true;
    rig.readers(2);
    EXPECT_EQ(rig.starts, 2);
    EXPECT_TRUE(rig.snapshot().running);
    rig.readers(0);
    rig.advance(3s);
    EXPECT_EQ(rig.stops, 1);
}

TEST(OnDemandTest, AStreamThatEndedByItselfIsStartedAgainByTheNextReaderChange) {
    Rig rig;
    rig.connected(true);
    rig.readers(1);
    rig.ended();
    EXPECT_FALSE(rig.snapshot().running);
    rig.readers(1);
    EXPECT_EQ(rig.starts, 2);
}

TEST(OnDemandTest, AReaderThatReturnsAtTheDeadlineKeepsTheStreamAndTheNextZeroWaitsAFullDelay) {
    Rig rig;
    rig.connected(true);
    rig.readers(1);
    rig.readers(0); // due at t = 3 s
    rig.advance(3s - 1ms);
    rig.readers(1);
    rig.readers(0); // due at t = 6 s - 1 ms
    rig.advance(1ms);
    EXPECT_EQ(rig.stops, 0);
    rig.advance(3s - 2ms);
    EXPECT_EQ(rig.stops, 0);
    rig.advance(1ms);
    EXPECT_EQ(rig.stops, 1);
    EXPECT_EQ(rig.starts, 1);
}

TEST(OnDemandTest, AClosedControllerNeverRunsItsPendingStop) {
    int stops = 0;
    {
        Rig rig;
        rig.connected(true);
        rig.readers(1);
        rig.readers(0);
        rig.harness.start([c = rig.controller]() -> Awaitable<void> { co_await c->close(); });
        rig.harness.run();
        rig.advance(10s);
        stops = rig.stops;
    }
    EXPECT_EQ(stops, 0);
}

TEST(OnDemandTest, ReadersWhoComeWhileTheStopIsUnderWayHaveTheStreamOnceItIsThrough) {
    struct Case {
        const char* name;
        std::vector<int> readersDuringStop;
        bool runsAfter;
    };
    const Case cases[] = {
        {"a reader comes", {1}, true},
        {"a reader comes and goes", {1, 0}, false},
        {"readers come and change", {1, 2}, true},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.stopTakes = 1s;
        rig.connected(true);
        rig.readers(1);
        rig.readers(0);
        rig.advance(3s); // the stop is under way; the stream still counts as active
        ASSERT_EQ(rig.stops, 1) << c.name;
        ASSERT_TRUE(rig.active) << c.name;
        for (const int n : c.readersDuringStop)
            rig.readers(n);
        rig.advance(1s); // the stop is through
        EXPECT_EQ(rig.active, c.runsAfter) << c.name;
        EXPECT_EQ(rig.starts, c.runsAfter ? 2 : 1) << c.name;
        EXPECT_EQ(rig.snapshot().running, c.runsAfter) << c.name;
        EXPECT_FALSE(rig.snapshot().stopPending) << c.name;
        rig.advance(10s);
        EXPECT_EQ(rig.stops, 1) << c.name; // no second stop of its own
        EXPECT_EQ(rig.active, c.runsAfter) << c.name;
    }
}
