/*
 * Checks three pieces of microphone logic as plain values, with no threads, audio or real clock.
 * The stream state says whether it is active, and the policy turns that state, the surrounding
 * conditions and the wish for a microphone into an action and a status. The demand tracker turns
 * reading at given times into such a wish, holding it for a grace period. The policy is tested
 * with hand-set flags, not with the tracker's output.
 */
#include "FeatureMicrophone/MicDemand.h"
#include "FeatureMicrophone/MicPolicy.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmora;

namespace {

using Action = MicDecision::Action;
using Plain = MicStatus::Plain;

// Only the mute flag varies, so two calls with the same argument compare equal and can serve as
// input and expected value. 480 samples at 48,000 Hz make a 10 ms frame.
MicStreamInfo info(bool muted = false) {
    MicStreamInfo i;
    i.codec = MicCodec::opus;
    i.sampleRate = 48'000;
    i.channels = 1;
    i.frameSamples = 480;
    i.settings.muted = muted;
    return i;
}

// The three leading flags start out true, so nothing outside the stream state blocks the
// microphone. Tests of a blocked case switch a flag off by name afterwards.
MicSituation situation(MicStreamState state, bool wanted, bool canRetry = false) {
    return MicSituation{true, true, true, std::move(state), wanted, canRetry};
}

} // namespace

// A paused stream still counts as active and keeps its info, mute flag included; one that is
// starting is active but has no info yet.
TEST(MicStreamState, ActiveStatesAndTheirDescription) {
    EXPECT_FALSE(MicStreamState().isActive());
    EXPECT_EQ(MicStreamState(), MicStreamState::idle());
    EXPECT_TRUE(MicStreamState::starting(false).isActive());
    EXPECT_TRUE(MicStreamState::live(info()).isActive());
    EXPECT_TRUE(MicStreamState::paused(info(), MicPauseReason::call).isActive());
    EXPECT_FALSE(MicStreamState::stopped(MicStopReason::of(MicStopReason::Kind::timedOut)).isActive());
    EXPECT_EQ(MicStreamState::paused(info(true), MicPauseReason::call).info(), info(true));
    EXPECT_EQ(MicStreamState::starting(true).info(), std::nullopt);
}

TEST(MicPolicy, DecisionTable) {
    // Shared by the input state and the expected status, because the decision must hand back the
    // same stop reason it was given.
    const auto held = MicStopReason::held("Desk");
    struct Case {
        const char* name;
        MicSituation situation;
        MicDecision decision;
    };
    // With the driver present this situation gives no action and a streaming status, so the stop
    // comes from the missing driver alone.
    auto noDriver = situation(MicStreamState::live(info()), true);
    noDriver.driverInstalled = false;
    auto noDriverIdle = situation(MicStreamState::idle(), true);
    noDriverIdle.driverInstalled = false;
    // Wanted and retryable would normally start again; the missing driver must hold that back.
    auto noDriverStopped = situation(MicStreamState::stopped(held), true, true);
    noDriverStopped.driverInstalled = false;
    // Not connected is checked before support.
    auto notConnected = situation(MicStreamState::paused(info(), MicPauseReason::call), true);
    // Both flags are off so that the status reveals which check wins. A paused stream is active,
    // hence the expected stop.
    notConnected.phoneConnected = false;
    notConnected.phoneSupportsMic = false;
    auto unsupported = situation(MicStreamState::idle(), true);
    unsupported.phoneSupportsMic = false;
    // Starting already counts as active, so this must be stopped, while the idle case above needs
    // no action.
    auto unsupportedStarting = situation(MicStreamState::starting(false), true);
    unsupportedStarting.phoneSupportsMic = false;

    // The status describes the present state even when the action is about to change it: a live
    // stream no longer wanted gives stop together with streaming.
    const Case cases[] = {
        {"driver missing while live", noDriver, {Action::stop, Plain::driverNotInstalled}},
        {"driver missing while idle", noDriverIdle, {Action::none, Plain::driverNotInstalled}},
        {"driver missing while stopped", noDriverStopped, {Action::none, Plain::driverNotInstalled}},
        {"not connected before unsupported", notConnected, {Action::stop, Plain::notConnected}},
        {"unsupported while idle", unsupported, {Action::none, Plain::phoneUpdateNeeded}},
        {"unsupported while starting", unsupportedStarting, {Action::stop, Plain::phoneUpdateNeeded}},
        {"waiting on the phone",
         situation(MicStreamState::starting(true), true),
         {Action::none, Plain::waitingForApproval}},
        {"starting", situation(MicStreamState::starting(false), true), {Action::none, Plain::starting}},
        {"waiting, no longer wanted",
         situation(MicStreamState::starting(true), false),
         {Action::stop, Plain::waitingForApproval}},
        {"starting, no longer wanted",
         situation(MicStreamState::starting(false), false),
         {Action::stop, Plain::starting}},
        {"live", situation(MicStreamState::live(info()), true), {Action::none, Plain::streaming}},
        {"live and muted", situation(MicStreamState::live(info(true)), true), {Action::none, Plain::muted}},
        {"live, no longer wanted",
         situation(MicStreamState::live(info()), false),
         {Action::stop, Plain::streaming}},
        {"paused by a call",
         situation(MicStreamState::paused(info(), MicPauseReason::call), true),
         {Action::none, MicStatus::paused(MicPauseReason::call)}},
        {"paused, no longer wanted",
         situation(MicStreamState::paused(info(), MicPauseReason::call), false),
         {Action::stop, MicStatus::paused(MicPauseReason::call)}},
        {"stopped, wanted, no retry",
         situation(MicStreamState::stopped(held), true, false),
         {Action::none, MicStatus::stopped(held)}},
        {"stopped, wanted, retry",
         situation(MicStreamState::stopped(held), true, true),
         {Action::start, MicStatus::stopped(held)}},
        {"stopped, not wanted",
         situation(MicStreamState::stopped(held), false, true),
         {Action::none, MicStatus::stopped(held)}},
        {"idle and wanted", situation(MicStreamState::idle(), true), {Action::start, Plain::ready}},
        {"idle, not wanted", situation(MicStreamState::idle(), false), {Action::none, Plain::ready}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MicPolicy::decide(c.situation), c.decision) << c.name;
}

// Times are passed in, so the boundary can be tested exactly. Without any reading so far, nothing
// is wanted.
TEST(MicDemand, StaysWantedForTheGracePeriod) {
    MicDemand fresh(2000);
    EXPECT_FALSE(fresh.update(false, 5000));
    MicDemand demand(2000);
    struct Step {
        bool reading;
        std::uint64_t now;
        bool wanted;
    };
    // The steps share one tracker, so their order matters. After reading at 1000, the time 3000 is
    // exactly 2000 later and still wanted, while 3001 is not. Reading at 10,000 renews the wish,
    // which has lapsed by 12,001.
    for (const auto& s : {Step{true, 1000, true}, Step{false, 2500, true}, Step{false, 3000, true},
                          Step{false, 3001, false}, Step{true, 10'000, true}, Step{false, 12'001, false}})
        EXPECT_EQ(demand.update(s.reading, s.now), s.wanted) << s.now;
}
