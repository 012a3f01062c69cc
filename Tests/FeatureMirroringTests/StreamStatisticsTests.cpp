// Receiver feedback, latency histograms and the newest-frame mailbox, on explicit times.

#include "FeatureMirroring/FeedbackBuilder.h"
#include "FeatureMirroring/LatencyHistogram.h"
#include "FeatureMirroring/NewestFramePresenter.h"

#include <gtest/gtest.h>

#include <limits>

using namespace velmora;

TEST(FeedbackBuilder, WindowLossAndClamps) {
    FeedbackBuilder b;
    b.packet(1'200, 1'000);
    auto r = b.flush(1'400);
    EXPECT_EQ(r.windowMs, 1u); // 400 µs, at least 1
    EXPECT_EQ(r.lossPermille, 0);
    EXPECT_EQ(r.receivedBytes, 1'200u);

    // The arguments after the frame number are packets announced and packets received: 3 of 10 are
    // lost here and none of the next 4, so 3 × 1000 / 14 gives 214. The second frame is marked
    // incomplete, which leaves 7 as the last complete one.
    b.frameDone(7, 10, 7, std::nullopt, true, 2'000);
    b.frameDone(8, 4, 9, std::nullopt, false, 2'000); // more received than announced counts as 4
    b.nacked(70'000);
    b.recovered(3);
    b.packet(std::uint64_t{1} << 32 | 5, 2'000); // only the low 32 bits are reported
    // The window runs from the previous flush at 1'400 µs, so 50'000 µs make 50 ms. Bytes restart
    // there too, otherwise the sum would be 1'205.
    r = b.flush(51'400);
    EXPECT_EQ(r.windowMs, 50u);
    EXPECT_EQ(r.lossPermille, 214); // 3 of 14
    EXPECT_EQ(r.nacksSent, 65'535);
    EXPECT_EQ(r.fecRecovered, 3);
    EXPECT_EQ(r.receivedBytes, 5u);
    EXPECT_EQ(r.lastCompleteFrameID, 7u);

    // The window's counts start again; what describes the stream carries over.
    r = b.flush(60'000);
    EXPECT_EQ(r.lossPermille, 0);
    EXPECT_EQ(r.nacksSent, 0);
    EXPECT_EQ(r.lastCompleteFrameID, 7u);

    FeedbackBuilder exact;
    exact.frameDone(1, 10, 7, std::nullopt, true, 0);
    EXPECT_EQ(exact.flush(1'000).lossPermille, 300);
}

TEST(FeedbackBuilder, PresentationRateIsOneSecondOfFrames) {
    FeedbackBuilder b;
    std::uint64_t t = 5'000'000;
    for (int i = 0; i < 100; ++i, t += 16'700)
        b.presented(static_cast<std::uint32_t>(i), t);
    // The second is counted back from the last presentation at 6'653'300 µs: 59 gaps of 16.7 ms
    // fit into it, so 60 frames count and are reported as 600 tenths.
    const auto r = b.flush(t);
    EXPECT_EQ(r.presentedFpsX10, 600);
    EXPECT_EQ(r.lastPresentedFrameID, 99u);
    // Nothing presented since: the list is pruned only by a presentation, so the rate repeats.
    EXPECT_EQ(b.flush(t + 5'000'000).presentedFpsX10, 600);
}

TEST(FeedbackBuilder, JitterAndGradient) {
    FeedbackBuilder b;
    // The first delay only sets the reference. The second differs by 100 µs, and a sixteenth of
    // that is added to a jitter of zero: 6.25, reported as 6.
    b.frameDone(1, 1, 1, 1'000, true, 100'000);
    b.frameDone(2, 1, 1, 1'100, true, 101'000);
    EXPECT_DOUBLE_EQ(b.jitterUs, 6.25);
    EXPECT_EQ(b.flush(102'000).jitterUs, 6u);

    using S = FeedbackBuilder::OwdSample;
    // A slope needs two different times. One sample, or two at the same time, must give 0 instead
    // of a division by zero.
    EXPECT_EQ(FeedbackBuilder::trend({S{5, 100}}), 0);
    EXPECT_EQ(FeedbackBuilder::trend({S{5, 100}, S{5, 900}}), 0);
    // Delay growing by 1 µs per 1 ms is 50 µs per 50 ms.
    std::vector<S> growing;
    for (std::uint64_t i = 0; i < 20; ++i)
        growing.push_back({1'000'000 + i * 1'000, static_cast<std::int64_t>(2'000 + i)});
    EXPECT_EQ(FeedbackBuilder::trend(growing), 50);
    // Samples older than 300 ms leave the gradient at the flush.
    FeedbackBuilder window;
    window.frameDone(1, 1, 1, 0, true, 0);
    window.frameDone(2, 1, 1, 1'000'000, true, 100'000);
    // At the flush only samples from 500'000 µs on remain, both with a delay of 10. The spike at
    // 100'000 µs would otherwise tilt the slope downwards.
    window.frameDone(3, 1, 1, 10, true, 700'000);
    window.frameDone(4, 1, 1, 10, true, 800'000);
    EXPECT_EQ(window.flush(800'000).owdGradientUs, 0);
}

TEST(FeedbackBuilder, ExtremeDelaysAreClampedNotOverflowed) {
    FeedbackBuilder b;
    const auto big = std::numeric_limits<std::int64_t>::max();
    // The difference of these two delays does not fit in 64 signed bits, so it must not be
    // computed as a plain signed subtraction.
    b.frameDone(1, 1, 1, -big, true, 1'000);
    b.frameDone(2, 1, 1, big, true, 1'001);
    const auto r = b.flush(2'000);
    EXPECT_EQ(r.jitterUs, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(r.owdGradientUs, std::numeric_limits<std::int32_t>::max());
}

TEST(LatencyHistogram, QuantilesAreBucketUpperEdges) {
    LatencyHistogram h;
    EXPECT_EQ(h.quantile(0.5), std::nullopt);
    for (const std::uint64_t us : {100u, 700u, 300'000u})
        h.record(us);
    // Edges are 500 µs apart: 100 reports 500 and 700 reports 1'000. 300'000 lies past the regular
    // range and reports the last edge, 250'500. A NaN quantile is taken as 0.
    EXPECT_EQ(h.quantile(0.5), 1'000u);
    EXPECT_EQ(h.quantile(0.95), 250'500u);
    EXPECT_EQ(h.quantile(0), 500u);
    EXPECT_EQ(h.quantile(std::numeric_limits<double>::quiet_NaN()), 500u);
    EXPECT_EQ(h.total(), 3u);
}

TEST(RollingLatency, KeepsTwoWindowsAndTheLast60Samples) {
    RollingLatency r;
    // Each record 3 s after the last opens a new window, so the third pushes the first sample out.
    // The quantiles cover both remaining windows, and 3'000, being on an edge, counts in the
    // bucket ending at 3'500.
    r.record(1'000, 0);
    r.record(3'000, 3'000'000);
    r.record(6'000, 6'000'000);
    EXPECT_EQ(r.previous().total(), 1u);
    EXPECT_EQ(r.current().total(), 1u);
    EXPECT_EQ(r.p50(), 3'500u);
    EXPECT_EQ(r.p95(), 6'500u);

    RollingLatency many;
    for (std::uint64_t i = 1; i <= 100; ++i)
        many.record(i, i);
    const auto recent = many.recent();
    ASSERT_EQ(recent.size(), 60u);
    EXPECT_EQ(recent.front(), 41u);
    EXPECT_EQ(recent.back(), 100u);
}

TEST(NewestFramePresenter, KeepsOnlyTheNewest) {
    NewestFramePresenter<int> p;
    for (int i = 1; i <= 3; ++i)
        p.submit(i);
    EXPECT_EQ(p.pendingCount(), 1);
    EXPECT_EQ(p.take(), 3);
    EXPECT_EQ(p.take(), std::nullopt);
    // Only replaced frames count as dropped: 1 and 2. With the one taken they add up to the 3
    // submitted, and the empty take changes nothing.
    EXPECT_EQ(p.dropped(), 2);
    EXPECT_EQ(p.submitted(), 3);
}
