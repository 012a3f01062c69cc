#include "FeatureMicrophone/AudioJitterBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

using namespace velmora;

namespace {

constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t frame = 10 * ms;

// A packet whose payload is its sequence number's low byte (so playout shows which frame played)
// and whose redundant copy, when asked for, is the previous number's low byte.
MicPacket packet(std::uint32_t seq, std::uint16_t epoch = 1, bool redundant = false,
                 bool discontinuity = false, bool muted = false) {
    MicPacket p;
    p.seq = seq;
    p.epoch = epoch;
    p.discontinuity = discontinuity;
    p.muted = muted;
    p.payload = {static_cast<std::uint8_t>(seq)};
    if (redundant) p.redundant = Bytes{static_cast<std::uint8_t>(seq - 1)};
    return p;
}

MicPlayout played(std::uint32_t seq) {
    static std::vector<Bytes> keep; // the playout only views bytes
    keep.push_back({static_cast<std::uint8_t>(seq)});
    return MicPlayout::frame(keep.back());
}

// The buffer the pipeline uses: 10 ms frames, minimum 2, maximum 6, at most 6 concealed in a row.
AudioJitterBuffer pipelineBuffer() {
    return AudioJitterBuffer(frame, 2, 6, 6);
}

// Inserts each packet on time (seq * 10 ms), so the jitter stays 0.
void feed(AudioJitterBuffer& buffer, std::initializer_list<std::uint32_t> seqs) {
    for (const auto seq : seqs)
        buffer.insert(packet(seq), std::uint64_t{seq} * frame);
}

std::vector<MicPlayout> pullN(AudioJitterBuffer& buffer, int n) {
    std::vector<MicPlayout> out;
    for (int i = 0; i < n; ++i) {
        auto item = buffer.pull();
        // Copy frame bytes out: the view lasts only until the next pull.
        out.push_back(item.kind() == MicPlayout::Kind::frame ? played(item.bytes()[0]) : item);
    }
    return out;
}

} // namespace

TEST(AudioJitterBuffer, DelayBoundsAreClamped) {
    AudioJitterBuffer buffer(frame, 4, 2, 6);
    EXPECT_EQ(buffer.maxDelayFrames(), 4);
    EXPECT_EQ(buffer.minDelayFrames(), 4);
    struct Case {
        int assigned, stored;
    };
    for (const auto& c : {Case{0, 1}, Case{-3, 1}, Case{3, 3}, Case{9, 4}}) {
        buffer.setMinDelayFrames(c.assigned);
        EXPECT_EQ(buffer.minDelayFrames(), c.stored) << c.assigned;
    }
}

TEST(AudioJitterBuffer, TargetFollowsTheJitter) {
    auto buffer = pipelineBuffer();
    EXPECT_EQ(buffer.targetFrames(), 2); // no jitter: the minimum
    buffer.insert(packet(0), 0);
    buffer.insert(packet(1), frame + 64 * ms); // one transit change of 64 ms: jitter 64/16 = 4 ms
    EXPECT_DOUBLE_EQ(buffer.jitter(), 4.0 * ms);
    EXPECT_EQ(buffer.targetFrames(), 3); // ceil(4 * 4 / 10) + 1
    buffer.setExtraDelayFrames(2);
    EXPECT_EQ(buffer.targetFrames(), 5);
    buffer.insert(packet(2), 2 * frame + 2'000 * ms); // a huge jump: limited to the maximum
    EXPECT_EQ(buffer.targetFrames(), 6 + 2);
}

TEST(AudioJitterBuffer, PlayoutStartsOnceTheTargetIsHeld) {
    auto buffer = pipelineBuffer();
    EXPECT_EQ(buffer.pull(), MicPlayout::silence());
    feed(buffer, {10});
    EXPECT_EQ(buffer.pull(), MicPlayout::silence());
    feed(buffer, {11});
    EXPECT_EQ(pullN(buffer, 2), (std::vector{played(10), played(11)}));
    EXPECT_EQ(buffer.depth(), 0);
}

TEST(AudioJitterBuffer, FirstPacketSetsTheEpochEvenWithADiscontinuity) {
    auto buffer = pipelineBuffer();
    buffer.insert(packet(5, 3, false, true), 0);
    buffer.insert(packet(6, 3), frame);
    EXPECT_EQ(buffer.depth(), 2);
    EXPECT_EQ(pullN(buffer, 2), (std::vector{played(5), played(6)}));
}

TEST(AudioJitterBuffer, NewEpochOrDiscontinuityRestartsButKeepsJitterAndCounters) {
    struct Case {
        const char* name;
        MicPacket restartWith;
    };
    const Case cases[] = {
        {"new epoch", packet(500, 2)},
        {"discontinuity", packet(500, 1, true, true)},
    };
    for (const auto& c : cases) {
        auto buffer = pipelineBuffer();
        buffer.insert(packet(0), 0);
        buffer.insert(packet(1), frame + 16 * ms); // jitter 1 ms
        buffer.insert(packet(1), frame + 16 * ms); // a duplicate
        pullN(buffer, 2);
        buffer.insert(packet(0), 2 * frame); // late
        buffer.insert(packet(2), 2 * frame);
        buffer.insert(packet(3), 3 * frame);
        const auto jitter = buffer.jitter();
        const auto stats = buffer.stats();
        buffer.insert(c.restartWith, 5 * frame);
        EXPECT_EQ(buffer.depth(), 1) << c.name;
        EXPECT_DOUBLE_EQ(buffer.jitter(), jitter) << c.name;       // the restart sample sets a new reference
        EXPECT_EQ(buffer.stats(), stats) << c.name;                // the redundant copy was not used either
        EXPECT_EQ(buffer.pull(), MicPlayout::silence()) << c.name; // buffering again
        buffer.insert(packet(501, c.restartWith.epoch), 6 * frame);
        EXPECT_EQ(pullN(buffer, 2), (std::vector{played(500), played(501)})) << c.name;
    }
}

// Around an epoch change the network may hand over a frame of the old epoch after the first of
// the new one: it is late, not a restart. Epoch numbers wrap (65535 is before 0), and a phone that
// really went back to a lower epoch has it taken after a run of such packets.
TEST(AudioJitterBuffer, AnEarlierEpochIsLateUnlessItPersists) {
    struct Case {
        const char* name;
        std::uint16_t current;
        std::uint16_t earlier;
    };
    for (const auto& c :
         {Case{"one back", 7, 6}, Case{"across the wrap", 0, 65535}, Case{"a hundred back", 300, 200}}) {
        SCOPED_TRACE(c.name);
        auto buffer = pipelineBuffer();
        buffer.insert(packet(900, c.earlier), 0);
        buffer.insert(packet(0, c.current), frame);
        buffer.insert(packet(1, c.current), 2 * frame);
        buffer.insert(packet(901, c.earlier), 2 * frame); // a straggler
        EXPECT_EQ(buffer.stats().late, 1u);
        EXPECT_EQ(buffer.depth(), 2);
        buffer.insert(packet(2, c.current), 3 * frame); // the current epoch goes on
        EXPECT_EQ(pullN(buffer, 3), (std::vector{played(0), played(1), played(2)}));

        // Only ever the earlier epoch from now on: the limit's packet restarts the buffer with it.
        for (int i = 1; i < AudioJitterBuffer::earlierEpochLimit; ++i)
            buffer.insert(packet(1000 + i, c.earlier), (3 + i) * frame);
        EXPECT_EQ(buffer.depth(), 0);
        EXPECT_EQ(buffer.stats().late, 1u + AudioJitterBuffer::earlierEpochLimit - 1);
        buffer.insert(packet(2000, c.earlier), 20 * frame);
        buffer.insert(packet(2001, c.earlier), 21 * frame);
        EXPECT_EQ(buffer.depth(), 2);
        EXPECT_EQ(pullN(buffer, 2), (std::vector{played(2000), played(2001)}));
    }
}

TEST(AudioJitterBuffer, SequenceNumbersWrap) {
    auto buffer = pipelineBuffer();
    // Held across the wrap, inserted out of order: the lowest is 4294967294.
    buffer.insert(packet(0), 2 * frame);
    buffer.insert(packet(4294967294u), 0);
    buffer.insert(packet(4294967295u), frame);
    EXPECT_EQ(pullN(buffer, 2), (std::vector{played(4294967294u), played(4294967295u)}));
    // 1 arrives with a copy of 0, which is still held: nothing recovered.
    buffer.insert(packet(1, 1, true), 3 * frame);
    EXPECT_EQ(buffer.stats().recovered, 0u);
    EXPECT_EQ(pullN(buffer, 2), (std::vector{played(0), played(1)}));
    // 4294967295 is before 2 now: late.
    buffer.insert(packet(4294967295u), 4 * frame);
    EXPECT_EQ(buffer.stats().late, 1u);
}

TEST(AudioJitterBuffer, RedundantCopyRecoversALostFrameAcrossTheWrap) {
    auto buffer = pipelineBuffer();
    buffer.insert(packet(4294967294u), 0);
    buffer.insert(packet(0, 1, true), 2 * frame); // 4294967295 lost; its copy rides on 0
    EXPECT_EQ(buffer.stats().recovered, 1u);
    EXPECT_EQ(pullN(buffer, 3), (std::vector{played(4294967294u), played(4294967295u), played(0)}));
}

TEST(AudioJitterBuffer, LatePacketsAreCountedAndTheirCopyIgnored) {
    auto buffer = pipelineBuffer();
    feed(buffer, {10, 11});
    pullN(buffer, 2);
    buffer.pull(); // slot 12 missing: concealed
    // 12 arrives after its slot, carrying a copy of 11; then 10 again, with a copy of 9. Both late,
    // and neither copy is held.
    buffer.insert(packet(12, 1, true), 13 * frame);
    buffer.insert(packet(10, 1, true), 13 * frame);
    EXPECT_EQ(buffer.stats().late, 2u);
    EXPECT_EQ(buffer.stats().recovered, 0u);
    EXPECT_EQ(buffer.depth(), 0);
}

TEST(AudioJitterBuffer, DuplicateKeepsTheFirstCopyAndMayStillRecover) {
    auto buffer = pipelineBuffer();
    buffer.insert(packet(20), 0);
    auto second = packet(22);
    second.payload = {0xAA};
    buffer.insert(second, 2 * frame);
    // The duplicate of 22 carries a different payload and a copy of 21, which is missing.
    buffer.insert(packet(22, 1, true), 2 * frame);
    EXPECT_EQ(buffer.stats().duplicates, 1u);
    EXPECT_EQ(buffer.stats().recovered, 1u);
    const auto out = pullN(buffer, 3);
    EXPECT_EQ(out[1], played(21));
    EXPECT_EQ(out[2], MicPlayout::frame(Bytes{0xAA}));
}

TEST(AudioJitterBuffer, RedundantCopyRules) {
    struct Case {
        const char* name;
        std::vector<MicPacket> before;
        MicPacket packet;
        std::uint64_t recovered;
        int depth;
    };
    auto discontinuityWithCopy = packet(31, 1, true, true);
    const Case cases[] = {
        // Lost 30; its copy rides on 31.
        {"recovers a missing frame", {packet(29)}, packet(31, 1, true), 1, 3},
        // 30 is held: the copy never overwrites it.
        {"never overwrites a held frame", {packet(29), packet(30)}, packet(31, 1, true), 0, 3},
        // A discontinuity restarts the stream and its copy is ignored.
        {"not for a discontinuity", {packet(29)}, discontinuityWithCopy, 0, 1},
    };
    for (const auto& c : cases) {
        auto buffer = pipelineBuffer();
        std::uint64_t t = 0;
        for (const auto& p : c.before)
            buffer.insert(p, t += frame);
        buffer.insert(c.packet, t += frame);
        EXPECT_EQ(buffer.stats().recovered, c.recovered) << c.name;
        EXPECT_EQ(buffer.depth(), c.depth) << c.name;
    }
    // Never stored for a slot already played: 40 and 41 played, 42 arrives with a copy of 41.
    auto buffer = pipelineBuffer();
    feed(buffer, {40, 41});
    pullN(buffer, 2);
    buffer.insert(packet(42, 1, true), 42 * frame);
    EXPECT_EQ(buffer.stats().recovered, 0u);
    EXPECT_EQ(buffer.depth(), 1);
}

TEST(AudioJitterBuffer, ConcealsAtMostTheLimitThenRebuffers) {
    auto buffer = pipelineBuffer();
    feed(buffer, {0, 1});
    pullN(buffer, 2);
    const auto missing = pullN(buffer, 7);
    EXPECT_EQ(std::vector(missing.begin(), missing.begin() + 6), std::vector(6, MicPlayout::conceal()));
    EXPECT_EQ(missing[6], MicPlayout::silence());
    EXPECT_EQ(buffer.stats().concealed, 6u);
    // Buffering again: waits for the target.
    feed(buffer, {20});
    EXPECT_EQ(buffer.pull(), MicPlayout::silence());
    feed(buffer, {21});
    EXPECT_EQ(pullN(buffer, 2), (std::vector{played(20), played(21)}));
}

TEST(AudioJitterBuffer, APresentFrameOrAMutedOneEndsTheConcealmentRun) {
    auto buffer = pipelineBuffer();
    feed(buffer, {0, 1});
    buffer.insert(packet(6), 6 * frame);
    buffer.insert(packet(11, 1, false, false, true), 11 * frame);
    feed(buffer, {16});
    const auto out = pullN(buffer, 17);
    const std::vector<MicPlayout> expected = {
        played(0),
        played(1),
        MicPlayout::conceal(),
        MicPlayout::conceal(),
        MicPlayout::conceal(),
        MicPlayout::conceal(),
        played(6),
        MicPlayout::conceal(),
        MicPlayout::conceal(),
        MicPlayout::conceal(),
        MicPlayout::conceal(),
        MicPlayout::muted(),
        MicPlayout::conceal(),
        MicPlayout::conceal(),
        MicPlayout::conceal(),
        MicPlayout::conceal(),
        played(16),
    };
    EXPECT_EQ(out, expected);
    EXPECT_EQ(buffer.stats().concealed, 12u);
}

TEST(AudioJitterBuffer, CutsTheDepthBackToTheTarget) {
    auto buffer = pipelineBuffer();
    feed(buffer, {0, 1});
    pullN(buffer, 1);
    feed(buffer, {2, 3, 4, 5, 6, 7});    // 7 held: more than the maximum of 6
    EXPECT_EQ(buffer.pull(), played(6)); // 1 … 5 dropped down to the target of 2, then 6 plays
    EXPECT_EQ(buffer.stats().skipped, 5u);
    EXPECT_EQ(buffer.pull(), played(7));
    // With an extra delay, the limit and the target grow by it.
    buffer.setExtraDelayFrames(3);
    feed(buffer, {8, 9, 10, 11, 12, 13, 14, 15, 16});
    EXPECT_EQ(buffer.pull(), played(8)); // 9 held: exactly the maximum plus the extra delay
    feed(buffer, {17, 18});
    EXPECT_EQ(buffer.pull(), played(14)); // 10 held: cut to the target of 5, 9 … 13 dropped
    EXPECT_EQ(buffer.stats().skipped, 10u);
}

TEST(AudioJitterBuffer, HeldFramesAreCappedWhileNobodyPulls) {
    auto buffer = pipelineBuffer();
    EXPECT_EQ(buffer.heldLimit(), 24);
    std::uint32_t seq = 0;
    for (; seq < 100; ++seq)
        buffer.insert(packet(seq, 1, seq > 0), std::uint64_t{seq} * frame);
    EXPECT_EQ(buffer.depth(), 24);
    EXPECT_EQ(buffer.stats().skipped, 76u);
    // The reader is back: the first pull cuts to the target and plays the newest frames.
    EXPECT_EQ(pullN(buffer, 2), (std::vector{played(98), played(99)}));
    EXPECT_EQ(buffer.stats().skipped, 76u + 22u);
    buffer.setExtraDelayFrames(4);
    EXPECT_EQ(buffer.heldLimit(), 40);
}

TEST(AudioJitterBuffer, AFrameViewLastsUntilTheNextPull) {
    auto buffer = pipelineBuffer();
    auto big = packet(1);
    big.payload.assign(1000, 0x5A);
    buffer.insert(packet(0), 0);
    buffer.insert(big, frame);
    buffer.pull();
    const auto item = buffer.pull();
    // Later inserts reuse other buffers; the view stays intact.
    feed(buffer, {2, 3, 4});
    EXPECT_EQ(item, MicPlayout::frame(Bytes(1000, 0x5A)));
}
