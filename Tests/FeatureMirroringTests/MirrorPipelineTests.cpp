// The receive pipeline on a test-driven queue and clock: what it sends when (pings, feedback, NACKs,
// refresh requests), how it accounts loss and latency, and how it drives its decoder.

#include "FeatureMirroring/MirrorPipeline.h"
#include "VideoPackets.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <mutex>

using namespace velmora;
using namespace velmora::test;

namespace {

// A decoder the test plays by hand: it decodes nothing, and its stored callbacks let a test
// deliver frames or errors as a real decoder would. The log holds decodes and resets in one
// sequence, which is what tests of their relative order need.
class FakeDecoder final : public VideoDecoding {
public:
    explicit FakeDecoder(CodecKind c, VideoDecoderCallbacks cb) : codec(c), callbacks(std::move(cb)) {}
    void decode(AccessUnit unit) override {
        // The id is read before the unit is moved away on the next line.
        log.push_back("decode " + std::to_string(unit.frameID));
        units.push_back(std::move(unit));
    }
    void reset() override { log.push_back("reset"); }

    CodecKind codec;
    VideoDecoderCallbacks callbacks;
    std::vector<AccessUnit> units;
    std::vector<std::string> log;
};

// Stands in for the screen and keeps just the ids of the frames it is handed, in order of arrival.
class Recorder final : public FramePresenting {
public:
    void submit(DecodedFrame frame) override {
        std::lock_guard lock(mutex);
        frames.push_back(frame.frameID);
    }
    std::mutex mutex;
    std::vector<std::uint32_t> frames;
};

// The context is declared first and so destroyed last, after the pipeline and the decoders that
// may still refer to its executor. Time is a plain number that moves only when a test changes it;
// it starts at 50 s, so a capture time such as now - 1'000 does not wrap below zero.
struct Rig {
    asio::io_context context;
    std::uint64_t now = 50'000'000;
    std::vector<std::pair<RtType, Bytes>> sent;
    std::vector<std::shared_ptr<FakeDecoder>> decoders;
    std::shared_ptr<Recorder> presenter = std::make_shared<Recorder>();
    std::shared_ptr<MirrorPipeline> pipeline;

    explicit Rig(MirrorPipeline::Timing timing = {}) {
        auto config = FrameDepacketizer::Config::make(1'500, 100'000, 500'000, true);
        config.nackRetryUs = 30'000;
        pipeline = MirrorPipeline::create(
            CodecKind::h264, context.get_executor(), presenter,
            [this](RtType type, ByteView payload) {
                // The view only refers to the payload, so the bytes are copied to be readable
                // after the send call has returned.
                sent.emplace_back(type, Bytes(payload.begin(), payload.end()));
            },
            [this] { return now; }, config, timing,
            [this](CodecKind codec, VideoDecoderCallbacks callbacks) -> std::shared_ptr<VideoDecoding> {
                auto decoder = std::make_shared<FakeDecoder>(codec, std::move(callbacks));
                // The rig shares ownership, so the log of a decoder that the pipeline has replaced
                // stays readable.
                decoders.push_back(decoder);
                return decoder;
            });
    }

    // Runs what has been posted to the queue. An io_context that has run out of work counts as
    // stopped, and without restart() a later poll() would return at once and leave new work
    // undone.
    void run() {
        context.restart();
        context.poll();
    }
    // Hands the packet in directly on the test's thread, which plays the link's queue, so its
    // effects are visible without run(). With the default size a packet has 24 + 100 = 124 bytes.
    void fragment(FragmentSpec spec, std::size_t size = 100) {
        pipeline->receive(RtType::videoFragment,
                          videoPacket(spec, fragmentPayload(spec.frameID, spec.index, size)));
    }
    std::vector<RtType> sentTypes() const {
        std::vector<RtType> types;
        for (const auto& [t, p] : sent)
            types.push_back(t);
        return types;
    }
    std::size_t count(RtType type) const {
        return static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [&](auto& s) { return s.first == type; }));
    }
    // t0 is when the ping left by this side's clock; t1 and t2 are when the phone received it and
    // answered, by the phone's clock.
    void pong(std::uint64_t t0, std::uint64_t t1, std::uint64_t t2) {
        pipeline->receive(RtType::clockSyncPong, ClockSyncPong{t0, t1, t2}.encode());
    }
};

} // namespace

TEST(MirrorPipeline, TheFirstTickPingsAndPublishesButFeedbackWaits) {
    Rig rig;
    rig.pipeline->tick();
    EXPECT_EQ(rig.sentTypes(), std::vector<RtType>{RtType::clockSyncPing});
    EXPECT_EQ(*ClockSyncPing::decode(rig.sent[0].second), ClockSyncPing{rig.now});
    EXPECT_EQ(rig.pipeline->stats(), MirrorStats{});
    rig.sent.clear();
    // One microsecond short of the 50 ms feedback window, so nothing may be reported yet; the next
    // step of 1 us completes it.
    rig.now += 49'999;
    rig.pipeline->tick();
    EXPECT_EQ(rig.count(RtType::rtFeedback), 0u);
    rig.now += 1;
    rig.pipeline->tick();
    ASSERT_EQ(rig.count(RtType::rtFeedback), 1u);
    // The feedback is the last packet sent, as the next ping is not due before 100 ms.
    const auto report = RtFeedback::decode(rig.sent.back().second);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->windowMs, 50u);
}

TEST(MirrorPipeline, EightFastPingsThenOneEveryTwoSeconds) {
    Rig rig;
    std::vector<std::uint64_t> pings;
    const auto start = rig.now;
    // 1'500 steps of 2 ms cover just under 3 s. That is long enough for the ninth ping at 2.7 s
    // but not for a tenth at 4.7 s, and 2 ms divides 100 ms evenly, so ticks fall exactly on the
    // due times.
    for (int i = 0; i < 1'500; ++i, rig.now += 2'000) {
        // Cleared on each pass, so that the count tells whether this very tick sent a ping.
        rig.sent.clear();
        rig.pipeline->tick();
        if (rig.count(RtType::clockSyncPing)) pings.push_back(rig.now - start);
    }
    ASSERT_GE(pings.size(), 9u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(pings[i], i * 100'000);
    // The eighth ping goes out at 700 ms, and the slow interval of 2 s counts from there.
    EXPECT_EQ(pings[8], 700'000u + 2'000'000u);
}

TEST(MirrorPipeline, LossCountsFragmentsThatDidNotArriveAsFirstTransmissions) {
    Rig rig;
    rig.pipeline->tick();
    // Frame 1 whole; frame 2 only through retransmissions.
    rig.fragment({.frameID = 1, .index = 0, .count = 2, .flags = VideoFlags::sync});
    rig.fragment({.frameID = 1, .index = 1, .count = 2});
    rig.fragment({.frameID = 2, .index = 0, .count = 2, .flags = VideoFlags::retransmission});
    rig.fragment({.frameID = 2, .index = 1, .count = 2, .flags = VideoFlags::retransmission});
    rig.now += 250'000;
    rig.pipeline->tick();
    const auto stats = rig.pipeline->stats();
    // Two frames of two fragments make 4 expected. Only the 2 of frame 1 came as first
    // transmissions, so loss is 2 of 4, or 50 percent.
    EXPECT_DOUBLE_EQ(stats.lossPercent, 50.0);
    // 4 packets of 24 + 100 bytes over 250 ms.
    EXPECT_DOUBLE_EQ(stats.bitrateKbps, 4 * 124 * 8.0 / 250'000 * 1'000);
    ASSERT_EQ(rig.decoders.size(), 1u);
    // Frame 2 counts as lost on the way and is decoded all the same; loss describes the network,
    // not the picture.
    EXPECT_EQ(rig.decoders[0]->units.size(), 2u);
}

TEST(MirrorPipeline, FramesThatNeverCompleteCountAsLostAfterTheirAccountingTime) {
    Rig rig;
    rig.pipeline->tick();
    const auto start = rig.now;
    rig.fragment({.frameID = 1, .index = 0, .count = 4, .flags = VideoFlags::sync});
    // The ticks fall on both sides of 100'000 us after the fragment's arrival, and a last one at
    // 250'000 us publishes the statistics.
    rig.now = start + 100'000;
    rig.pipeline->tick();
    rig.now = start + 100'001;
    rig.pipeline->tick();
    rig.now = start + 250'000;
    rig.pipeline->tick();
    // One of the frame's 4 fragments arrived, so 3 of 4 are missing, which is 75 percent.
    EXPECT_DOUBLE_EQ(rig.pipeline->stats().lossPercent, 75.0);
}

TEST(MirrorPipeline, NacksAndRefreshesGoToThePhone) {
    Rig rig;
    rig.pipeline->tick();
    rig.fragment({.frameID = 1, .index = 0, .count = 80, .flags = VideoFlags::sync});
    // The last fragment reveals the gap: indices 1 to 78 are missing, 78 in all.
    rig.fragment({.frameID = 1, .index = 79, .count = 80});
    rig.sent.clear();
    rig.now += 1'500;
    rig.pipeline->tick();
    ASSERT_EQ(rig.count(RtType::nack), 1u);
    // The first packet must be the NACK, because the list was just cleared and neither a ping nor
    // feedback is due after 1.5 ms.
    const auto nack = Nack::decode(rig.sent[0].second);
    ASSERT_TRUE(nack);
    EXPECT_EQ(nack->frameID, 1u);
    // One NACK names at most 64 fragments, so 14 of the 78 missing ones are left out of it.
    EXPECT_EQ(nack->fragmentIndices.size(), 64u);

    // The frame is given up at twice its deadline (it is the newest): a refresh for loss.
    rig.sent.clear();
    rig.now += 250'000;
    rig.pipeline->tick();
    ASSERT_EQ(rig.count(RtType::refreshRequest), 1u);
    // Searched for by type, since the same tick has pings and feedback to send as well.
    const auto it = std::find_if(rig.sent.begin(), rig.sent.end(),
                                 [](auto& s) { return s.first == RtType::refreshRequest; });
    EXPECT_EQ(it->second, (Bytes{0, 0, 0, 0, 1}));
    EXPECT_TRUE(rig.pipeline->stats().recovering);
    // A presented frame ends "recovering".
    rig.pipeline->presented(9, 0, rig.now);
    // The report is only posted to the queue, so it has to run before the next snapshot, which is
    // due 250 ms after the previous one.
    rig.run();
    rig.now += 250'000;
    rig.pipeline->tick();
    EXPECT_FALSE(rig.pipeline->stats().recovering);
    EXPECT_EQ(rig.pipeline->stats().framesPresented, 1);
}

TEST(MirrorPipeline, ANewEpochResetsTheDecoderBeforeItsFirstUnit) {
    Rig rig;
    rig.fragment({.frameID = 1, .index = 0, .count = 1, .flags = VideoFlags::sync, .epoch = 1});
    rig.fragment({.frameID = 2, .index = 0, .count = 1, .epoch = 1});
    // Frame ids start over with the epoch. This second frame 1 must not be taken for a late
    // duplicate, and the decoder must drop the state of the old stream before it gets the unit.
    rig.fragment({.frameID = 1, .index = 0, .count = 1, .flags = VideoFlags::sync, .epoch = 2});
    EXPECT_EQ(rig.decoders[0]->log, (std::vector<std::string>{"decode 1", "decode 2", "reset", "decode 1"}));
}

TEST(MirrorPipeline, DecoderErrorsAskForARefreshAndPresentableFramesReachThePresenter) {
    Rig rig;
    rig.fragment({.frameID = 1, .index = 0, .count = 1, .flags = VideoFlags::sync});
    // A reference into the fake decoder, which the rig keeps alive, so the callbacks can still be
    // called after shutdown() below.
    auto& callbacks = rig.decoders[0]->callbacks;
    callbacks.frame(DecodedFrame{nullptr, 1, 0, true});
    // The last field is false, so this frame is decoded but must not reach the presenter.
    callbacks.frame(DecodedFrame{nullptr, 2, 0, false});
    EXPECT_EQ(rig.presenter->frames, std::vector<std::uint32_t>{1});
    callbacks.error(1);
    rig.run();
    ASSERT_EQ(rig.count(RtType::refreshRequest), 1u);
    EXPECT_EQ(rig.sent.back().second, (Bytes{0, 0, 0, 1, 2}));

    // After shutdown nothing is decoded and late frames are not presented.
    rig.pipeline->shutdown();
    rig.run();
    callbacks.frame(DecodedFrame{nullptr, 3, 0, true});
    EXPECT_EQ(rig.presenter->frames, std::vector<std::uint32_t>{1});
    // A complete sync frame, which would be decoded at once if the pipeline were still running.
    rig.fragment({.frameID = 2, .index = 0, .count = 1, .flags = VideoFlags::sync});
    EXPECT_EQ(rig.decoders[0]->units.size(), 1u);
    EXPECT_EQ(rig.decoders[0]->log.back(), "reset");
}

// The queue is the link's and goes with it, on whichever thread lets go of the link last. What comes
// from other threads afterwards (the presenter's reports, a decoder error, the feature's commands)
// must not reach it: under AddressSanitizer a post into the freed queue is a use after free.
TEST(MirrorPipeline, WorkFromOtherThreadsReachesTheQueueOnlyWhileItsOwnerLives) {
    // Owns the queue the way a link does: when the last reference goes, the context goes with it.
    // The pipeline is given this object as its last argument, next to the executor, because an
    // executor does not keep its context alive.
    struct LinkQueue {
        asio::io_context context;
    };
    auto link = std::make_shared<LinkQueue>();
    std::vector<std::shared_ptr<FakeDecoder>> decoders;
    auto pipeline = MirrorPipeline::create(
        CodecKind::h264, link->context.get_executor(), std::make_shared<Recorder>(), [](RtType, ByteView) {},
        [] { return std::uint64_t{50'000'000}; }, FrameDepacketizer::Config{}, {},
        [&](CodecKind codec, VideoDecoderCallbacks callbacks) -> std::shared_ptr<VideoDecoding> {
            decoders.push_back(std::make_shared<FakeDecoder>(codec, std::move(callbacks)));
            return decoders.back();
        },
        link);
    // The entries look up the pipeline and the decoders when they are called, so the same list can
    // be run before and after the queue is gone. Shutdown comes last, so the others meet a working
    // pipeline in the first round.
    const std::vector<std::pair<const char*, std::function<void()>>> fromOtherThreads{
        {"presented", [&] { pipeline->presented(1, 0, 1); }},
        {"dropped as stale", [&] { pipeline->frameDroppedStale(); }},
        {"decoder error", [&] { decoders.front()->callbacks.error(1); }},
        {"reconfigure", [&] { pipeline->reconfigure(CodecKind::hevc); }},
        {"shutdown", [&] { pipeline->shutdown(); }},
    };
    for (const auto& [name, work] : fromOtherThreads) {
        work();
        link->context.restart();
        // poll() returns how many handlers it ran, so exactly one piece of work must have been
        // posted by each call.
        EXPECT_EQ(link->context.poll(), 1u) << name;
    }
    // One decoder from the creation and one from the change to HEVC.
    ASSERT_EQ(decoders.size(), 2u);

    // Destroys the queue while the pipeline lives on. The second round has nothing to poll; what
    // counts is that no call touches the freed context and that reconfigure builds no third
    // decoder.
    link.reset();
    for (const auto& [name, work] : fromOtherThreads)
        work();
    EXPECT_EQ(decoders.size(), 2u);
}

TEST(MirrorPipeline, ReconfigureKeepsReassemblyAndFeedsTheNewDecoder) {
    Rig rig;
    rig.fragment({.frameID = 1, .index = 0, .count = 1, .flags = VideoFlags::sync});
    // Half of frame 2 arrives before the change and half after it. The new decoder gets the whole
    // frame only if the fragments collected so far survive.
    rig.fragment({.frameID = 2, .index = 0, .count = 2});
    rig.pipeline->reconfigure(CodecKind::hevc);
    rig.run();
    ASSERT_EQ(rig.decoders.size(), 2u);
    EXPECT_EQ(rig.decoders[1]->codec, CodecKind::hevc);
    EXPECT_EQ(rig.decoders[0]->log.back(), "reset");
    rig.fragment({.frameID = 2, .index = 1, .count = 2});
    EXPECT_EQ(rig.decoders[1]->units.size(), 1u);
    EXPECT_EQ(rig.decoders[1]->units[0].frameID, 2u);
    EXPECT_TRUE(rig.decoders[1]->units[0].presentable);
}

TEST(MirrorPipeline, LatencyNeedsTheClockOffsetAndAPlausibleCaptureTime) {
    Rig rig;
    // No offset yet: counted, no latency.
    rig.pipeline->presented(1, 1'000, rig.now);
    rig.run();
    rig.pipeline->tick();
    EXPECT_EQ(rig.pipeline->stats().framesPresented, 1);
    EXPECT_EQ(rig.pipeline->stats().latencyP50Ms, std::nullopt);
    EXPECT_FALSE(rig.pipeline->stats().clockSynced);

    // Unusable pongs are skipped; a good one puts the phone 1 s ahead.
    rig.pong(std::uint64_t{1} << 63, 1, 2);
    rig.pong(rig.now + 5'000, rig.now + 2'000'000, rig.now + 2'000'000); // answered before it was asked
    // The round trip takes 1'000 us, so its middle lies at now - 500. The phone stamped now +
    // 1'000'000 - 500 there, and the difference is an offset of exactly 1'000'000 us.
    rig.now += 1'000;
    rig.pong(rig.now - 1'000, rig.now + 1'000'000 - 500, rig.now + 1'000'000 - 500);
    const auto phoneNow = rig.now + 1'000'000;
    // Captured 20 ms before presentation on the phone's clock.
    rig.pipeline->presented(2, phoneNow - 20'000, rig.now);
    // Captured after presentation: nothing recorded.
    rig.pipeline->presented(3, phoneNow + 50'000, rig.now);
    // A capture time beyond the signed range: skipped, no overflow.
    rig.pipeline->presented(4, std::numeric_limits<std::uint64_t>::max(), rig.now);
    rig.run();
    rig.now += 250'000;
    rig.pipeline->tick();
    const auto stats = rig.pipeline->stats();
    EXPECT_TRUE(stats.clockSynced);
    // Each presented frame counts, the one before the offset was known and the two without a
    // usable capture time included; only frame 2 gives a latency.
    EXPECT_EQ(stats.framesPresented, 4);
    // A single sample of 20 ms reads as 20.5 in the percentile, while the sparkline below keeps
    // the exact 20.0.
    EXPECT_EQ(stats.latencyP50Ms, 20.5);
    EXPECT_EQ(stats.latencySparklineMs, std::vector<double>{20.0});
}

TEST(MirrorPipeline, AZeroStatsIntervalDividesByOne) {
    MirrorPipeline::Timing timing;
    // With no interval each tick publishes, even when the clock has not moved since the one
    // before.
    timing.statsIntervalUs = 0;
    Rig rig(timing);
    rig.pipeline->tick();
    EXPECT_EQ(rig.pipeline->stats().bitrateKbps, 0.0); // the first snapshot
    rig.fragment({.frameID = 1, .index = 0, .count = 1, .flags = VideoFlags::sync}, 1);
    rig.pipeline->tick(); // same microsecond
    // One packet of 24 + 1 = 25 bytes is 200 bits. The elapsed time of 0 us is taken as 1 us,
    // which gives 200 bits per microsecond, or 200'000 kbps.
    EXPECT_DOUBLE_EQ(rig.pipeline->stats().bitrateKbps, 25 * 8.0 * 1'000);
    rig.pipeline->frameDroppedStale();
    rig.run();
    rig.pipeline->tick();
    EXPECT_EQ(rig.pipeline->stats().droppedStale, 1);
}

TEST(MirrorPipeline, CaptureTimesBeyondTheSignedRangeGiveNoDelaySample) {
    Rig rig;
    rig.pipeline->tick();
    // The first and third capture times do not fit a signed 64-bit value, so no delay can be
    // computed from them. The frames themselves are complete and still count, which is why the
    // last complete id is 3.
    rig.fragment({.frameID = 1, .index = 0, .count = 1, .flags = VideoFlags::sync, .captureUs = UINT64_MAX});
    rig.fragment({.frameID = 2, .index = 0, .count = 1, .captureUs = rig.now - 1'000});
    rig.fragment({.frameID = 3, .index = 0, .count = 1, .captureUs = (std::uint64_t{1} << 63) + 5});
    rig.now += 50'000;
    // Removes what the first tick sent, so the feedback counted below comes from the tick at 50
    // ms.
    rig.sent.clear();
    rig.pipeline->tick();
    ASSERT_EQ(rig.count(RtType::rtFeedback), 1u);
    const auto it =
        std::find_if(rig.sent.begin(), rig.sent.end(), [](auto& s) { return s.first == RtType::rtFeedback; });
    const auto report = RtFeedback::decode(it->second);
    ASSERT_TRUE(report);
    // Only frame 2 had a usable delay: no jitter from a pair, no gradient from one sample.
    EXPECT_EQ(report->jitterUs, 0u);
    EXPECT_EQ(report->owdGradientUs, 0);
    EXPECT_EQ(report->lastCompleteFrameID, 3u);
}
