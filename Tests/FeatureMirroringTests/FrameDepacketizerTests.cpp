// The depacketizer as a state machine on explicit time: reassembly, parity repair, NACK evidence and
// pacing, deadlines, recovery points, epochs, wrap-around of frame identifiers, and the bounds it
// keeps against a phone that sends nonsense.

#include "FeatureMirroring/FrameDepacketizer.h"
#include "VideoPackets.h"

#include <gtest/gtest.h>

#include <limits>

using namespace velmora;
using namespace velmora::test;

namespace {

using Config = FrameDepacketizer::Config;
constexpr std::uint8_t syncFlag = VideoFlags::sync;
constexpr std::uint8_t irStart = VideoFlags::intraRefreshStart;
constexpr std::uint8_t irEnd = VideoFlags::lastOfRefreshCycle;

Config config(bool requireRecoveryPoint = true) {
    auto c = Config::make(1'500, 100'000, 500'000, requireRecoveryPoint);
    c.nackRetryUs = 15'000;
    return c;
}

// One depacketizer, a clock, and what its calls gave.
struct Rig {
    FrameDepacketizer d;
    std::uint64_t now = 10'000'000;

    explicit Rig(Config c = config()) : d(c) {}

    DepacketizerOutputs fragment(FragmentSpec spec, std::optional<Bytes> payload = std::nullopt) {
        const auto bytes = payload.value_or(fragmentPayload(spec.frameID, spec.index));
        return d.receive(RtType::videoFragment, videoPacket(spec, bytes), now);
    }
    /// A whole frame of `count` fragments, in order.
    DepacketizerOutputs frame(std::uint32_t id, std::uint8_t flags = 0, std::uint16_t count = 1,
                              std::uint16_t epoch = 0) {
        DepacketizerOutputs out;
        for (std::uint16_t i = 0; i < count; ++i) {
            auto part = fragment({.frameID = id, .index = i, .count = count, .flags = flags, .epoch = epoch});
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
    DepacketizerOutputs packet(const VideoPacket& p) { return d.receive(p.type, p.bytes, now); }
    DepacketizerOutputs tickAt(std::uint64_t at) {
        now = at;
        return d.tick(now);
    }
};

std::vector<std::uint32_t> unitIDs(const DepacketizerOutputs& outputs) {
    std::vector<std::uint32_t> ids;
    for (const auto& o : outputs)
        if (const auto* u = o.unit()) ids.push_back(u->frameID);
    return ids;
}

std::vector<bool> presentability(const DepacketizerOutputs& outputs) {
    std::vector<bool> flags;
    for (const auto& o : outputs)
        if (const auto* u = o.unit()) flags.push_back(u->presentable);
    return flags;
}

std::vector<DepacketizerOutput::Refresh> refreshes(const DepacketizerOutputs& outputs) {
    std::vector<DepacketizerOutput::Refresh> r;
    for (const auto& o : outputs)
        if (const auto* x = o.refreshRequest()) r.push_back(*x);
    return r;
}

std::vector<DepacketizerOutput::Nack> nacks(const DepacketizerOutputs& outputs) {
    std::vector<DepacketizerOutput::Nack> r;
    for (const auto& o : outputs)
        if (const auto* x = o.nackRequest()) r.push_back(*x);
    return r;
}

Bytes joinedPayloads(std::uint32_t id, std::initializer_list<std::uint16_t> indices) {
    Bytes joined;
    for (auto i : indices) {
        const auto p = fragmentPayload(id, i);
        joined.insert(joined.end(), p.begin(), p.end());
    }
    return joined;
}

} // namespace

// --- Reassembly and parity --------------------------------------------------------------------------

TEST(FrameDepacketizer, FragmentsInAnyOrderMakeOneUnitOnTheLast) {
    Rig rig;
    EXPECT_TRUE(
        rig.fragment({.frameID = 5, .index = 2, .count = 3, .flags = syncFlag, .epoch = 7, .captureUs = 42})
            .empty());
    EXPECT_TRUE(
        rig.fragment({.frameID = 5, .index = 0, .count = 3, .flags = 0, .epoch = 7, .captureUs = 1}).empty());
    const auto out = rig.fragment({.frameID = 5, .index = 1, .count = 3, .epoch = 7});
    ASSERT_EQ(out.size(), 1u);
    const auto& unit = *out[0].unit();
    EXPECT_EQ(unit.frameID, 5u);
    EXPECT_EQ(unit.data, joinedPayloads(5, {0, 1, 2}));
    // Flags, epoch and capture time come from the first packet received.
    EXPECT_EQ(unit.flags, syncFlag);
    EXPECT_EQ(unit.epoch, 7);
    EXPECT_EQ(unit.captureUs, 42u);
    EXPECT_TRUE(unit.presentable);
    EXPECT_FALSE(unit.fecRecovered);
    EXPECT_EQ(rig.d.stats().framesCompleted, 1);
}

TEST(FrameDepacketizer, ParityRebuildsExactlyOneMissingFragmentOfAGroup) {
    // Four fragments, the last one 100 bytes long, in one group of four.
    const auto unit = patternUnit(3 * 1'178 + 100);
    const auto packets = packetize(unit, 8, syncFlag, 4);
    ASSERT_EQ(packets.size(), 5u);
    for (const std::size_t missing : {2u, 3u}) {
        SCOPED_TRACE(missing);
        Rig rig;
        DepacketizerOutputs out;
        for (std::size_t i = 0; i < packets.size(); ++i)
            if (i != missing) out = rig.packet(packets[i]);
        ASSERT_EQ(unitIDs(out), std::vector<std::uint32_t>{8});
        EXPECT_EQ(out[0].unit()->data, unit);
        EXPECT_TRUE(out[0].unit()->fecRecovered);
        EXPECT_EQ(rig.d.stats().fecRecovered, 1);
    }
    Rig twoMissing;
    for (std::size_t i : {0u, 1u, 4u})
        EXPECT_TRUE(twoMissing.packet(packets[i]).empty());
    EXPECT_EQ(twoMissing.d.stats().fecRecovered, 0);
}

TEST(FrameDepacketizer, ADuplicateChangesNothingAndTheFirstCopyStays) {
    Rig rig;
    EXPECT_TRUE(rig.fragment({.frameID = 1, .index = 0, .count = 2, .flags = syncFlag}).empty());
    EXPECT_TRUE(
        rig.fragment({.frameID = 1, .index = 0, .count = 2, .flags = syncFlag}, Bytes(8, 0xEE)).empty());
    const auto out = rig.fragment({.frameID = 1, .index = 1, .count = 2});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].unit()->data, joinedPayloads(1, {0, 1}));
    EXPECT_EQ(rig.d.stats().packetsDropped, 1);
}

TEST(FrameDepacketizer, AFrameOfZeroFragmentsIsCompleteOnceKnownAndEmpty) {
    Rig rig;
    // Its data fragment is dropped (index 0 is not below a count of 0), so the frame comes out with
    // the next call that hands frames out.
    EXPECT_TRUE(rig.fragment({.frameID = 1, .index = 0, .count = 0, .flags = syncFlag}).empty());
    const auto out = rig.frame(2);
    EXPECT_EQ(unitIDs(out), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(out[0].unit()->data.empty());
}

TEST(FrameDepacketizer, IdentifiersWrapAroundAfterTheLargest) {
    Rig rig;
    const std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
    DepacketizerOutputs out = rig.frame(top - 1, syncFlag);
    // Frame 0 overtakes frame 2^32 − 1, which then releases both.
    auto more = rig.frame(0);
    EXPECT_TRUE(more.empty());
    more = rig.frame(top);
    out.insert(out.end(), more.begin(), more.end());
    more = rig.frame(1);
    out.insert(out.end(), more.begin(), more.end());
    EXPECT_EQ(unitIDs(out), (std::vector<std::uint32_t>{top - 1, top, 0, 1}));
    EXPECT_EQ(rig.d.stats().framesLost, 0);
}

// --- Recovery points --------------------------------------------------------------------------------

TEST(FrameDepacketizer, AdmissionFollowsTheRecoveryTable) {
    // The state before the frame is reached by a prefix; the state after it is read from how a plain
    // probe frame fares: shown (ok), not shown (refreshing) or dropped (waiting for a syncFlag).
    enum class State { ok, needSync, refreshing };
    enum class Result { shown, hidden, dropped };
    struct Case {
        State before;
        std::uint8_t flags;
        Result result;
        State after;
    };
    const std::vector<Case> cases{
        {State::ok, 0, Result::shown, State::ok},
        {State::ok, irStart, Result::shown, State::ok},
        {State::needSync, syncFlag, Result::shown, State::ok},
        {State::needSync, irStart | irEnd, Result::shown, State::ok},
        {State::needSync, irStart, Result::hidden, State::refreshing},
        {State::needSync, irEnd, Result::dropped, State::needSync},
        {State::needSync, 0, Result::dropped, State::needSync},
        {State::refreshing, syncFlag, Result::shown, State::ok},
        {State::refreshing, irEnd, Result::shown, State::ok},
        {State::refreshing, 0, Result::hidden, State::refreshing},
        {State::refreshing, irStart, Result::hidden, State::refreshing},
    };
    auto fate = [](const DepacketizerOutputs& out) {
        if (unitIDs(out).empty()) return Result::dropped;
        return out[0].unit()->presentable ? Result::shown : Result::hidden;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        Rig rig;
        std::uint32_t id = 1;
        if (c.before == State::ok) rig.frame(id++, syncFlag);
        if (c.before == State::refreshing) rig.frame(id++, irStart);
        const auto lastBefore = rig.d.lastDelivered();
        EXPECT_EQ(fate(rig.frame(id, c.flags)), c.result);
        EXPECT_EQ(rig.d.lastDelivered(), c.result == Result::shown ? id : lastBefore);
        const auto probe = fate(rig.frame(id + 1));
        const auto expected = c.after == State::ok           ? Result::shown
                              : c.after == State::refreshing ? Result::hidden
                                                             : Result::dropped;
        EXPECT_EQ(probe, expected);
    }
}

TEST(FrameDepacketizer, AnIntraRefreshShowsOnlyItsLastFrame) {
    Rig rig;
    DepacketizerOutputs out;
    for (const auto& [id, flags] :
         std::vector<std::pair<std::uint32_t, std::uint8_t>>{{1, irStart}, {2, 0}, {3, 0}, {4, irEnd}}) {
        auto part = rig.frame(id, flags);
        out.insert(out.end(), part.begin(), part.end());
        EXPECT_EQ(rig.d.lastDelivered(), id == 4 ? 4u : 0u);
    }
    EXPECT_EQ(presentability(out), (std::vector<bool>{false, false, false, true}));
}

TEST(FrameDepacketizer, WithoutARequiredRecoveryPointTheFirstFrameIsShown) {
    Rig rig(config(false));
    EXPECT_EQ(presentability(rig.frame(1)), std::vector<bool>{true});
}

TEST(FrameDepacketizer, ANewEpochStartsAfreshAndWaitsForASync) {
    Rig rig;
    rig.frame(10, syncFlag, 1, 1);
    rig.fragment({.frameID = 11, .index = 0, .count = 2, .epoch = 1});
    EXPECT_EQ(rig.d.framesInFlight(), 1u);

    auto out = rig.frame(50, 0, 1, 2);
    EXPECT_EQ(rig.d.framesInFlight(), 0u);
    EXPECT_TRUE(unitIDs(out).empty());
    EXPECT_EQ(refreshes(out), (std::vector<DepacketizerOutput::Refresh>{{10, RefreshReason::loss}}));
    // The refresh rate limit spans the epoch change.
    EXPECT_TRUE(rig.frame(51, 0, 1, 2).empty());
    rig.now += 500'000;
    EXPECT_EQ(refreshes(rig.frame(52, 0, 1, 2)).size(), 1u);
    EXPECT_EQ(presentability(rig.frame(53, syncFlag, 1, 2)), std::vector<bool>{true});
    EXPECT_EQ(rig.d.stats().droppedWhileRecovering, 3);
    EXPECT_EQ(rig.d.stats().refreshRequests, 2);
    // A late packet of the old epoch starts afresh again.
    rig.frame(12, 0, 1, 1);
    EXPECT_EQ(rig.d.stats().droppedWhileRecovering, 4);
}

TEST(FrameDepacketizer, ADecoderErrorWaitsForASyncAndAsksOnce) {
    Rig rig;
    rig.frame(1, syncFlag);
    EXPECT_EQ(refreshes(rig.d.decoderError(rig.now)),
              (std::vector<DepacketizerOutput::Refresh>{{1, RefreshReason::decoderError}}));
    EXPECT_TRUE(rig.d.decoderError(rig.now + 1).empty());
    EXPECT_TRUE(unitIDs(rig.frame(2)).empty());
    EXPECT_EQ(rig.d.stats().droppedWhileRecovering, 1);
}

// --- Deadlines --------------------------------------------------------------------------------------

TEST(FrameDepacketizer, AHoleHoldsLaterFramesBackUntilItsDeadline) {
    Rig rig;
    rig.frame(1, syncFlag);
    const auto t0 = rig.now;
    rig.fragment({.frameID = 2, .index = 0, .count = 2});
    rig.now += 1'000;
    EXPECT_TRUE(rig.frame(3).empty());
    EXPECT_TRUE(rig.frame(4).empty());
    EXPECT_TRUE(rig.frame(5, syncFlag).empty());

    EXPECT_TRUE(unitIDs(rig.tickAt(t0 + 99'999)).empty());
    EXPECT_EQ(rig.d.stats().framesLost, 0);
    const auto out = rig.tickAt(t0 + 100'000);
    EXPECT_EQ(rig.d.stats().framesLost, 1);
    EXPECT_EQ(refreshes(out), (std::vector<DepacketizerOutput::Refresh>{{1, RefreshReason::loss}}));
    EXPECT_EQ(unitIDs(out), std::vector<std::uint32_t>{5});
    EXPECT_EQ(rig.d.stats().droppedWhileRecovering, 2);
}

TEST(FrameDepacketizer, TheNewestFrameGetsTwiceTheDeadline) {
    Rig rig;
    rig.frame(1, syncFlag);
    const auto t0 = rig.now;
    rig.fragment({.frameID = 2, .index = 0, .count = 2});
    rig.tickAt(t0 + 100'000);
    rig.tickAt(t0 + 199'999);
    EXPECT_EQ(rig.d.stats().framesLost, 0);
    rig.tickAt(t0 + 200'000);
    EXPECT_EQ(rig.d.stats().framesLost, 1);
    EXPECT_EQ(rig.d.nextFrameID(), 3u);
}

TEST(FrameDepacketizer, ALatePacketOfAFrameAlreadyHandedOutIsDropped) {
    Rig rig;
    rig.frame(1, syncFlag);
    rig.frame(2);
    EXPECT_TRUE(rig.fragment({.frameID = 1, .index = 0, .count = 1}).empty());
    EXPECT_EQ(rig.d.framesInFlight(), 0u);
    EXPECT_EQ(rig.d.stats().packetsDropped, 1);
}

// --- NACKs ------------------------------------------------------------------------------------------

TEST(FrameDepacketizer, NacksWaitForTheGraceAndRepeatOnlyAfterTheRetryInterval) {
    Rig rig;
    const auto t = rig.now;
    rig.fragment({.frameID = 1, .index = 0, .count = 3, .flags = syncFlag});
    rig.fragment({.frameID = 1, .index = 2, .count = 3});
    struct Step {
        std::uint64_t at;
        bool nacked;
    };
    for (const auto& step : {Step{t + 1'499, false}, Step{t + 1'500, true}, Step{t + 16'499, false},
                             Step{t + 16'500, true}, Step{t + 20'000, false}}) {
        SCOPED_TRACE(step.at - t);
        const auto n = nacks(rig.tickAt(step.at));
        if (step.nacked) {
            EXPECT_EQ(n, (std::vector<DepacketizerOutput::Nack>{{1, {1}}}));
        } else {
            EXPECT_TRUE(n.empty());
        }
    }
    EXPECT_EQ(rig.d.stats().nacksSent, 2);
}

TEST(FrameDepacketizer, AFrameOfWhichNothingArrivedIsNackedAsIndexZero) {
    Rig rig;
    rig.frame(1, syncFlag);
    const auto t = rig.now;
    rig.frame(3);
    EXPECT_TRUE(nacks(rig.tickAt(t + 1'499)).empty());
    EXPECT_EQ(nacks(rig.tickAt(t + 1'500)), (std::vector<DepacketizerOutput::Nack>{{2, {0}}}));
}

TEST(FrameDepacketizer, TheNewestFramesTailIsNackedOnlyWithEvidenceOfLoss) {
    // No parity: the missing last fragment may not have been sent yet, until a later frame starts.
    Rig rig;
    rig.fragment({.frameID = 1, .index = 0, .count = 3, .flags = syncFlag});
    rig.fragment({.frameID = 1, .index = 1, .count = 3});
    EXPECT_TRUE(nacks(rig.tickAt(rig.now + 50'000)).empty());
    const auto t = rig.now;
    rig.fragment({.frameID = 2, .index = 0, .count = 1});
    EXPECT_TRUE(nacks(rig.tickAt(t + 1'499)).empty());
    EXPECT_EQ(nacks(rig.tickAt(t + 1'500)), (std::vector<DepacketizerOutput::Nack>{{1, {2}}}));
}

TEST(FrameDepacketizer, ParityStandsInForAGroupUntilItCannotRepair) {
    // One fragment missing in a group whose parity may still come: no NACK.
    Rig rig;
    for (std::uint16_t i : {0, 1, 3})
        rig.fragment({.frameID = 1, .index = i, .count = 8, .flags = syncFlag, .fecK = 4});
    EXPECT_TRUE(nacks(rig.tickAt(rig.now + 50'000)).empty());
    // A fragment of the next group shows the parity has gone by: the fragment is NACKed.
    const auto t = rig.now;
    rig.fragment({.frameID = 1, .index = 4, .count = 8, .fecK = 4});
    EXPECT_EQ(nacks(rig.tickAt(t + 1'500)), (std::vector<DepacketizerOutput::Nack>{{1, {2}}}));

    // A parity block is evidence for the fragments of its group even past the highest one seen.
    Rig tail;
    tail.fragment({.frameID = 1, .index = 0, .count = 4, .flags = syncFlag, .fecK = 2});
    const auto parity = Bytes(2 + 8, 0);
    tail.d.receive(RtType::videoFEC, videoPacket({.frameID = 1, .index = 1, .count = 4, .fecK = 2}, parity),
                   tail.now);
    const auto first = tail.now + 2'000;
    EXPECT_TRUE(nacks(tail.tickAt(first)).empty()); // noticed missing only now
    EXPECT_EQ(nacks(tail.tickAt(first + 1'500)), (std::vector<DepacketizerOutput::Nack>{{1, {2, 3}}}));
}

TEST(FrameDepacketizer, ANackCarriesAtMost64Indices) {
    Rig rig;
    rig.fragment({.frameID = 1, .index = 0, .count = 80, .flags = syncFlag});
    rig.fragment({.frameID = 1, .index = 79, .count = 80});
    const auto n = nacks(rig.tickAt(rig.now + 1'500));
    ASSERT_EQ(n.size(), 1u);
    ASSERT_EQ(n[0].indices.size(), 64u);
    EXPECT_EQ(n[0].indices.front(), 1);
    EXPECT_EQ(n[0].indices.back(), 64);
}

// A tick looks at no more fragment slots than its budget; the next tick resumes where it stopped,
// and one that reaches the end of the table starts the next one from the oldest frame again.
TEST(FrameDepacketizer, TheNackSearchResumesWhereTheLastTickRanOutOfBudget) {
    auto c = config();
    c.nackScanBudget = 5;
    Rig rig(c);
    const auto t = rig.now;
    for (std::uint16_t i : {0, 7})
        rig.fragment({.frameID = 1, .index = i, .count = 8, .flags = syncFlag});
    for (std::uint16_t i : {0, 3})
        rig.fragment({.frameID = 2, .index = i, .count = 4});
    using Nacks = std::vector<DepacketizerOutput::Nack>;
    struct Step {
        std::uint64_t at;
        Nacks nacked;
        std::int64_t examined;
    };
    const std::vector<Step> steps{
        {t + 1'500, {{1, {1, 2, 3, 4}}}, 5},
        {t + 3'500, {{1, {5, 6}}, {2, {1}}}, 5},
        {t + 5'500, {{2, {2}}}, 2},
        // From the oldest frame again: everything found so far waits for its retry interval.
        {t + 7'500, {}, 5},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at - t);
        EXPECT_EQ(nacks(rig.tickAt(step.at)), step.nacked);
        EXPECT_EQ(rig.d.examinedLastTick(), step.examined);
    }
}

// What a stream that follows the protocol gets NACKed is the same as with no budget at all.
TEST(FrameDepacketizer, TheNackBudgetChangesNothingForAnOrdinaryStream) {
    auto unbounded = config();
    unbounded.nackScanBudget = std::numeric_limits<std::int64_t>::max();
    Rig bounded;
    Rig reference(unbounded);
    // A key frame of 400 fragments and smaller frames behind it, with a loss every 13th packet;
    // a tick every 2 ms between the packets of a 60 fps stream.
    std::uint64_t packets = 0;
    std::int64_t mostExamined = 0;
    for (std::uint32_t id = 1; id <= 40; ++id) {
        const std::uint16_t count = id == 1 ? 400 : 30;
        for (std::uint16_t i = 0; i < count; ++i) {
            if (++packets % 13 == 0) continue;
            const FragmentSpec fragment{
                .frameID = id, .index = i, .count = count, .flags = id == 1 ? syncFlag : std::uint8_t{0}};
            EXPECT_EQ(bounded.fragment(fragment), reference.fragment(fragment));
        }
        for (int tick = 0; tick < 8; ++tick) {
            const auto at = bounded.now + 2'000;
            EXPECT_EQ(bounded.tickAt(at), reference.tickAt(at)) << id;
            mostExamined = std::max(mostExamined, bounded.d.examinedLastTick());
        }
    }
    EXPECT_GT(bounded.d.stats().nacksSent, 0);
    EXPECT_LT(mostExamined, bounded.d.config().nackScanBudget);
}

// A phone that announces 65,535 fragments for each frame in flight and sends one of each: no tick
// looks at more than its budget, and the search still walks on through the frames. (Eight frames
// make the point; the benchmark times the whole table of them.)
TEST(FrameDepacketizer, AFlightOfHugeFramesCostsATickNoMoreThanItsBudget) {
    Rig rig;
    const auto budget = rig.d.config().nackScanBudget;
    const auto t = rig.now;
    for (std::uint32_t id = 1; id <= 8; ++id)
        rig.fragment(
            {.frameID = id, .index = 65'534, .count = 65'535, .flags = id == 1 ? syncFlag : std::uint8_t{0}});
    std::vector<std::pair<std::uint32_t, std::uint16_t>> firstNacked; // per tick: frame, first index
    for (std::uint64_t at = t + 1'500; at < t + 60'000; at += 2'000) {
        const auto n = nacks(rig.tickAt(at));
        EXPECT_LE(rig.d.examinedLastTick(), budget);
        ASSERT_FALSE(n.empty());
        firstNacked.emplace_back(n.front().frameID, n.front().indices.front());
    }
    // Each tick picks up where the one before stopped.
    ASSERT_GE(firstNacked.size(), 2u);
    EXPECT_EQ(firstNacked[0], (std::pair<std::uint32_t, std::uint16_t>{1, 0}));
    EXPECT_EQ(firstNacked[1],
              (std::pair<std::uint32_t, std::uint16_t>{1, static_cast<std::uint16_t>(budget)}));
    EXPECT_GT(firstNacked.back().first, 1u);
}

// --- The table --------------------------------------------------------------------------------------

TEST(FrameDepacketizer, TrimmingDropsTheOldestFrameSilently) {
    Rig rig;
    for (std::uint32_t id = 1; id <= 33; ++id)
        rig.fragment({.frameID = id, .index = 0, .count = 2});
    EXPECT_EQ(rig.d.framesInFlight(), 32u);
    EXPECT_EQ(rig.d.nextFrameID(), 2u);
    EXPECT_EQ(rig.d.stats(), (DepacketizerStats{}));
}

TEST(FrameDepacketizer, AnAbsentFrameAtNextIsWaitedFor) {
    Rig rig;
    rig.fragment({.frameID = 5, .index = 0, .count = 2, .flags = syncFlag});
    // Before the first frame completes, an earlier frame moves `next` back.
    rig.fragment({.frameID = 3, .index = 0, .count = 2, .flags = syncFlag});
    EXPECT_EQ(unitIDs(rig.fragment({.frameID = 3, .index = 1, .count = 2})), std::vector<std::uint32_t>{3});
    EXPECT_TRUE(rig.fragment({.frameID = 5, .index = 1, .count = 2}).empty());
    EXPECT_EQ(rig.d.nextFrameID(), 4u);
    // Frame 4 has no entry: nothing is handed out, NACKed or given up for it.
    EXPECT_TRUE(rig.tickAt(rig.now + 1'000'000).empty());
    EXPECT_EQ(rig.d.stats().framesLost, 0);
    EXPECT_EQ(unitIDs(rig.frame(4)), (std::vector<std::uint32_t>{4, 5}));
}

TEST(FrameDepacketizer, AFarJumpEndsWithTheNewestFramesInBoundedWork) {
    // The end state of creating every skipped frame and trimming, reached directly: the newest
    // maxInFlight identifiers, the skipped ones unknown, `next` at the oldest of them.
    struct Case {
        std::uint32_t distance;
    };
    for (const auto& c : {Case{4}, Case{5}, Case{1'000}, Case{0x7FFF'FFFF}}) {
        SCOPED_TRACE(c.distance);
        auto cfg = config();
        cfg.maxInFlight = 4;
        Rig rig(cfg);
        rig.frame(1, syncFlag);
        rig.fragment({.frameID = 2, .index = 0, .count = 2});
        const auto newest = 2 + c.distance;
        const auto t = rig.now;
        rig.fragment({.frameID = newest, .index = 0, .count = 2});
        EXPECT_EQ(rig.d.framesInFlight(), 4u);
        EXPECT_EQ(rig.d.nextFrameID(), newest - 3);
        EXPECT_EQ(rig.d.stats().framesLost, 0);
        EXPECT_EQ(rig.d.stats().refreshRequests, 0);
        // The skipped frames are holes noticed when the newest frame came.
        const auto n = nacks(rig.tickAt(t + 1'500));
        ASSERT_EQ(n.size(), 3u);
        EXPECT_EQ(n[0], (DepacketizerOutput::Nack{newest - 3, {0}}));
        EXPECT_EQ(n[2], (DepacketizerOutput::Nack{newest - 1, {0}}));
    }
}

// --- What a phone must not be able to do ------------------------------------------------------------

TEST(FrameDepacketizer, ParityThatCannotDescribeItsGroupIsDroppedHarmlessly) {
    Rig rig;
    rig.fragment({.frameID = 1, .index = 0, .count = 2, .flags = syncFlag, .fecK = 2}, Bytes(1'000, 0x11));
    const FragmentSpec parity{.frameID = 1, .index = 0, .count = 2, .fecK = 2};
    // Too short for its length field; shorter than the fragment it covers; a group beyond the count.
    for (const auto& block : {Bytes{0x01}, Bytes(2 + 100, 0x22)})
        EXPECT_TRUE(rig.d.receive(RtType::videoFEC, videoPacket(parity, block), rig.now).empty());
    auto beyond = parity;
    beyond.index = 7;
    EXPECT_TRUE(rig.d.receive(RtType::videoFEC, videoPacket(beyond, Bytes(1'002, 0)), rig.now).empty());
    EXPECT_EQ(rig.d.stats().fecRecovered, 0);
    EXPECT_EQ(rig.d.stats().packetsDropped, 2);
    // The real fragment still completes the frame.
    EXPECT_EQ(unitIDs(rig.fragment({.frameID = 1, .index = 1, .count = 2, .fecK = 2})),
              std::vector<std::uint32_t>{1});
}

TEST(FrameDepacketizer, AUnitIsSizedByItsFragmentsNotByTheAnnouncedLength) {
    Rig rig;
    const auto out =
        rig.fragment({.frameID = 1, .index = 0, .count = 1, .flags = syncFlag, .auLength = 0xFFFF'FFFF});
    ASSERT_EQ(unitIDs(out), std::vector<std::uint32_t>{1});
    EXPECT_EQ(out[0].unit()->data.size(), 8u);
    EXPECT_LT(out[0].unit()->data.capacity(), 1'024u);
}

TEST(FrameDepacketizer, ShortPacketsOtherTypesAndIndicesBeyondTheCountChangeNothing) {
    Rig rig;
    EXPECT_TRUE(rig.d.receive(RtType::videoFragment, Bytes(23, 0), rig.now).empty());
    EXPECT_TRUE(rig.d.receive(RtType::audioFrame, videoPacket({.frameID = 1}, Bytes(4)), rig.now).empty());
    EXPECT_EQ(rig.d.nextFrameID(), std::nullopt);
    EXPECT_TRUE(rig.fragment({.frameID = 1, .index = 5, .count = 2, .flags = syncFlag}).empty());
    EXPECT_EQ(rig.d.stats().packetsDropped, 2);
    EXPECT_EQ(rig.d.heldBytes(), 0u);
}

TEST(FrameDepacketizer, HeldBytesStayUnderTheBudget) {
    auto cfg = config();
    cfg.maxHeldBytes = 3'000;
    Rig rig(cfg);
    for (std::uint16_t i = 0; i < 4; ++i)
        rig.fragment({.frameID = 1, .index = i, .count = 5, .flags = syncFlag}, Bytes(1'000, 0));
    EXPECT_EQ(rig.d.heldBytes(), 3'000u);
    EXPECT_EQ(rig.d.stats().packetsDropped, 1);
    // Handing the frame out (or giving it up) frees its bytes.
    rig.tickAt(rig.now + 200'000);
    EXPECT_EQ(rig.d.heldBytes(), 0u);
}

TEST(FrameDepacketizer, UnusableFragmentsWithRisingIdentifiersKeepTheTableBounded) {
    Rig rig;
    for (std::uint32_t id = 1; id < 2'000; id += 20)
        rig.fragment({.frameID = id, .index = 9, .count = 2});
    EXPECT_LE(rig.d.framesInFlight(), 32u);
}
