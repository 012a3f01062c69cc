// The renderer with its fades, the drift corrector, the resampler and lip sync.

#include "FeatureMicrophone/DriftCorrector.h"
#include "FeatureMicrophone/LipSync.h"
#include "FeatureMicrophone/MicRenderer.h"
#include "FeatureMicrophone/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

using namespace velmora;

namespace {

// Decodes every payload to a frame of a constant (the payload's first byte / 100); a payload
// starting with 0xFF fails. Concealment is a frame of 0.25; both are recorded.
class FakeDecoder final : public MicDecoder {
public:
    FakeDecoder(int frameSamples, int channels) : frameSamples_(frameSamples), channels_(channels) {}
    int frameSamples() const override { return frameSamples_; }
    int channels() const override { return channels_; }
    bool decode(ByteView payload, std::vector<float>& out) override {
        if (payload.empty() || payload[0] == 0xFF) return false;
        out.insert(out.end(), static_cast<std::size_t>(frameSamples_ * channels_), payload[0] / 100.0f);
        return true;
    }
    void conceal(std::vector<float>& out) override {
        ++concealments;
        out.insert(out.end(), static_cast<std::size_t>(frameSamples_ * channels_), 0.25f);
    }
    void reset() override { ++resets; }
    int concealments = 0;
    int resets = 0;

private:
    int frameSamples_;
    int channels_;
};

const Bytes half{50};
const Bytes broken{0xFF};

} // namespace

TEST(MicRenderer, FadesInAfterSilence) {
    FakeDecoder decoder(480, 2);
    MicRenderer renderer(480, 2, 240);
    std::vector<float> out = {7};
    renderer.render(MicPlayout::frame(half), decoder, out);
    ASSERT_EQ(out.size(), 1u + 960u);
    EXPECT_EQ(out[0], 7); // what was there stays untouched
    for (std::size_t k = 0; k < 480; ++k) {
        const float gain = k < 240 ? static_cast<float>(k) / 240.0f : 1.0f;
        ASSERT_FLOAT_EQ(out[1 + 2 * k], 0.5f * gain) << k;
        ASSERT_FLOAT_EQ(out[2 + 2 * k], 0.5f * gain) << k;
    }
    EXPECT_TRUE(renderer.audible());
    out.clear();
    renderer.render(MicPlayout::frame(half), decoder, out); // already audible: no fade
    EXPECT_EQ(out, std::vector<float>(960, 0.5f));
}

TEST(MicRenderer, AnUndecodableFrameIsConcealedAndStillCountsAsSound) {
    FakeDecoder decoder(4, 1);
    MicRenderer renderer(4, 1, 240);
    EXPECT_EQ(renderer.fadeFrames(), 4);
    std::vector<float> out;
    renderer.render(MicPlayout::frame(broken), decoder, out);
    EXPECT_EQ(decoder.concealments, 1);
    EXPECT_EQ(out, (std::vector<float>{0, 0.25f * 0.25f, 0.25f * 0.5f, 0.25f * 0.75f})); // faded in
    EXPECT_TRUE(renderer.audible());
}

TEST(MicRenderer, SilenceAndMutedFadeOutOnceThenStaySilent) {
    for (const auto& quiet : {MicPlayout::silence(), MicPlayout::muted()}) {
        FakeDecoder decoder(480, 1);
        MicRenderer renderer(480, 1, 240);
        std::vector<float> out;
        renderer.render(MicPlayout::conceal(), decoder, out);
        out.clear();
        renderer.render(quiet, decoder, out);
        ASSERT_EQ(out.size(), 480u);
        for (std::size_t k = 0; k < 480; ++k) {
            const float gain = k < 240 ? 1.0f - static_cast<float>(k + 1) / 240.0f : 0.0f;
            ASSERT_FLOAT_EQ(out[k], 0.25f * gain) << k;
        }
        EXPECT_EQ(out[239], 0.0f); // the fade's last frame is silent
        EXPECT_EQ(decoder.resets, 1);
        EXPECT_FALSE(renderer.audible());
        out.clear();
        renderer.render(quiet, decoder, out);
        EXPECT_EQ(out, std::vector<float>(480, 0.0f));
        EXPECT_EQ(decoder.concealments, 2); // the first concealment and the fade-out frame
        EXPECT_EQ(decoder.resets, 1);
    }
}

TEST(MicRenderer, FadeSpansAShortFrame) {
    FakeDecoder decoder(2, 1);
    MicRenderer renderer(2, 1, 240);
    std::vector<float> out;
    renderer.render(MicPlayout::frame(half), decoder, out);
    EXPECT_EQ(out, (std::vector<float>{0, 0.25f}));
}

TEST(DriftCorrector, FirstUpdateTakesTheRawErrorThenSmooths) {
    struct Case {
        double depth, target, ratio;
    };
    for (const auto& c : {Case{3, 2, 1.0005}, Case{12, 2, 1.001}, Case{0, 10, 0.999}, Case{2, 2, 1.0}}) {
        DriftCorrector drift(500, 1'000, 0.002);
        EXPECT_DOUBLE_EQ(drift.update(c.depth, c.target), c.ratio) << c.depth << " vs " << c.target;
    }
    DriftCorrector drift(500, 1'000, 0.002);
    drift.update(3, 2);                                       // error 1
    EXPECT_DOUBLE_EQ(drift.update(2, 2), 1 + 0.998 * 0.0005); // error 1 + (0 - 1) * 0.002
    EXPECT_DOUBLE_EQ(*drift.error(), 0.998);
}

TEST(Resampler, RatioOneReturnsTheInputTwoFramesLate) {
    Resampler resampler(2);
    EXPECT_DOUBLE_EQ(resampler.heldFrames(), 0);
    std::vector<float> out;
    resampler.process(std::vector<float>{1, -1, 2, -2}, 1.0, out); // two frames: not enough yet
    EXPECT_TRUE(out.empty());
    EXPECT_DOUBLE_EQ(resampler.heldFrames(), 2);
    resampler.process(std::vector<float>{3, -3, 4, -4, 5, -5}, 1.0, out);
    EXPECT_EQ(out, (std::vector<float>{1, -1, 2, -2, 3, -3}));
    EXPECT_DOUBLE_EQ(resampler.heldFrames(), 2);
}

TEST(Resampler, FollowsTheRatioWithCatmullRomInterpolation) {
    // A straight line stays a straight line: the spline through collinear points is the line.
    Resampler resampler(1);
    std::vector<float> in;
    for (int i = 0; i < 100; ++i)
        in.push_back(static_cast<float>(i));
    std::vector<float> out;
    resampler.process(in, 1.25, out);
    // Output j reads input position j * 1.25 (the first input frame sits at position 0).
    ASSERT_EQ(out.size(), 79u); // positions 0 … 97.5 with two frames of lookahead after 97
    for (std::size_t j = 0; j < out.size(); ++j)
        ASSERT_NEAR(out[j], 1.25 * static_cast<double>(j), 1e-4) << j;
    // Values between the points follow the spline through the four neighbours.
    Resampler curve(1);
    out.clear();
    curve.process(std::vector<float>{0, 1, 0, 1, 0, 1}, 0.5, out);
    // Position 1.5 (between 1 and 0, neighbours 0 and 1): p1 + 0.5 t (…) with t = 0.5.
    const float p0 = 0, p1 = 1, p2 = 0, p3 = 1, t = 0.5f;
    const float expected =
        p1 + 0.5f * t * ((p2 - p0) + t * ((2 * p0 - 5 * p1 + 4 * p2 - p3) + t * (3 * (p1 - p2) + p3 - p0)));
    EXPECT_FLOAT_EQ(out[3], expected);
}

TEST(Resampler, EachChannelFollowsItsOwnLineAcrossBlocksOfAnySize) {
    // Channel c of input frame f is (c + 1) * f, negated on odd channels: a line per channel that
    // the spline reproduces, so every output sample shows which channel and position it was read
    // from. Uneven blocks (one frame, an odd count, more than the resampler gathers at once) cross
    // every boundary between its groups of frames.
    const std::vector<std::size_t> blocks{1, 7, 480, 3, 961, 2};
    for (const int channels : {1, 2, 3})
        for (const double ratio : {1.0, 0.999, 1.0007, 1.25, 0.5}) {
            const auto ch = static_cast<std::size_t>(channels);
            Resampler resampler(channels);
            std::vector<float> out;
            std::size_t next = 0;
            for (const auto frames : blocks) {
                std::vector<float> in;
                for (std::size_t f = next; f < next + frames; ++f)
                    for (std::size_t c = 0; c < ch; ++c)
                        in.push_back(static_cast<float>(f * (c + 1)) * (c % 2 == 0 ? 1.0f : -1.0f));
                next += frames;
                resampler.process(in, ratio, out);
            }
            ASSERT_EQ(out.size() % ch, 0u);
            const auto produced = out.size() / ch;
            // Output j reads input position j * ratio; all but the last two frames (the lookahead)
            // and what the ratio leaves over are read.
            ASSERT_NEAR(static_cast<double>(produced), static_cast<double>(next - 2) / ratio, 2.0)
                << channels << " " << ratio;
            // The frame before the first is the resampler's silent history, not on the line: the
            // check starts where the four neighbours are all input.
            double position = 0;
            for (std::size_t j = 0; j < produced; ++j, position += ratio)
                for (std::size_t c = 0; c < ch && position >= 1; ++c) {
                    const double expected = position * static_cast<double>(c + 1) * (c % 2 == 0 ? 1 : -1);
                    ASSERT_NEAR(out[j * ch + c], expected, 1e-3 * (1 + std::abs(expected)))
                        << channels << " channels, ratio " << ratio << ", frame " << j << ", channel " << c;
                }
        }
}

TEST(Resampler, UnusableRatiosFallBackToOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double ratio : {nan, inf, -inf, 0.0, -1.0, 0.49, 2.01, 1e9}) {
        Resampler resampler(1);
        std::vector<float> out;
        resampler.process(std::vector<float>{1, 2, 3, 4, 5}, ratio, out);
        EXPECT_EQ(out, (std::vector<float>{1, 2, 3})) << ratio; // as at ratio 1: it terminates
        EXPECT_DOUBLE_EQ(Resampler::usableRatio(ratio), 1.0) << ratio;
    }
    EXPECT_DOUBLE_EQ(Resampler::usableRatio(1.001), 1.001);
}

TEST(LipSync, FollowsTheVideoInStepsOfTheHysteresis) {
    constexpr std::uint64_t ms = 1'000'000;
    LipSync sync(10 * ms, 200 * ms, 10 * ms);
    struct Step {
        std::uint64_t audio;
        std::optional<std::uint64_t> video;
        bool enabled;
        double frames;
    };
    const Step steps[] = {
        {40 * ms, 150 * ms, true, 11.0},    // 110 ms
        {40 * ms, 155 * ms, true, 11.0},    // 115 ms: within the hysteresis
        {40 * ms, 161 * ms, true, 12.1},    // 121 ms
        {40 * ms, 340 * ms, true, 20.0},    // 300 ms: capped at exactly 200
        {40 * ms, 235 * ms, true, 20.0},    // 195 ms: within 10 ms of the 200 applied, which stays
        {100 * ms, 50 * ms, true, 0.0},     // video faster than audio: exactly 0
        {40 * ms, 150 * ms, false, 0.0},    // switched off
        {40 * ms, std::nullopt, true, 0.0}, // no video latency known
    };
    for (const auto& s : steps)
        EXPECT_NEAR(sync.update(s.audio, s.video, s.enabled), s.frames, 1e-9)
            << s.audio << " " << s.video.value_or(0) << " " << s.enabled;
}
