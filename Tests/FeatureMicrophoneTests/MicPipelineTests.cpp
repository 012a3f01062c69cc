#include "FeatureMicrophone/MicPipeline.h"
#include "FeatureMicrophone/PcmMicDecoder.h"
#include "FeatureMicrophone/SharedMicRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace velmora;

namespace {

constexpr std::uint64_t frameNanos = 10'000'000;

// An output that keeps everything written, accepts at most `room` frames at a time (all by
// default), reports `io` as the reader's period and may claim more than it took.
class FakeOutput final : public MicOutput {
public:
    explicit FakeOutput(int channels = 1) : channels_(channels) {}
    int queuedFrames() const override {
        return reportsEmpty ? 0 : static_cast<int>(written.size()) / channels_ - consumed;
    }
    int write(std::span<const float> samples) override {
        ++writes;
        const int offered = static_cast<int>(samples.size()) / channels_;
        const int n = std::min(offered, room);
        written.insert(written.end(), samples.begin(), samples.begin() + n * channels_);
        room -= n;
        return n + claimsExtra;
    }
    int readerIOFrames() const override { return io; }
    int channels() const override { return channels_; }
    // The reader takes `frames` and frees as much room.
    void consume(int frames) {
        consumed += frames;
        room += frames;
    }

    std::vector<float> written;
    int consumed = 0;
    int room = 1 << 30;
    int io = 0;
    int claimsExtra = 0;
    bool reportsEmpty = false;
    int writes = 0;

private:
    int channels_;
};

// A PCM frame of 480 samples per channel, every sample `value` (channel c gets `value` + c / 10).
Bytes pcmFrame(float value, int channels = 1) {
    Bytes out;
    for (int s = 0; s < 480; ++s)
        for (int c = 0; c < channels; ++c) {
            const auto v = static_cast<std::int16_t>(std::lround((value + c / 10.0f) * 32768.0f));
            out.push_back(static_cast<std::uint8_t>(v & 0xFF));
            out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        }
    return out;
}

MicPacket packet(std::uint32_t seq, Bytes payload) {
    MicPacket p;
    p.seq = seq;
    p.epoch = 1;
    p.payload = std::move(payload);
    return p;
}

MicPipeline pcmPipeline(int channels = 1, int minDelay = 2) {
    return MicPipeline(std::make_unique<PcmMicDecoder>(480, channels), channels, 480, 240, minDelay);
}

} // namespace

TEST(MicPipeline, WithNothingBufferedWritesSilenceUpToTheTarget) {
    auto pipeline = pcmPipeline();
    FakeOutput output;
    pipeline.pump(output);
    // One pass: 480 zeros in, 478 out (two frames of lookahead); 478 >= 240.
    EXPECT_EQ(output.written, std::vector<float>(478, 0.0f));
    EXPECT_EQ(pipeline.ratio(), 1.0);
    EXPECT_EQ(pipeline.level(), 0.0f);
    pipeline.pump(output); // still above the target: nothing
    EXPECT_EQ(output.written.size(), 478u);
    output.io = 480; // the reader published its period: the target becomes 480 + 96
    pipeline.pump(output);
    EXPECT_EQ(output.written.size(), 478u + 480u);
}

TEST(MicPipeline, PlaysBufferedFramesAndMeasuresTheLevel) {
    auto pipeline = pcmPipeline();
    FakeOutput output;
    pipeline.pump(output); // 478 frames of silence
    pipeline.receive(packet(0, pcmFrame(0.5f)), 0);
    pipeline.receive(packet(1, pcmFrame(0.5f)), frameNanos);
    pipeline.receive(packet(2, pcmFrame(0.5f)), 2 * frameNanos);
    output.io = 480;
    pipeline.pump(output); // one frame, faded in, behind the resampler's two frames of silence
    ASSERT_EQ(output.written.size(), 478u + 480u);
    EXPECT_NEAR(output.written[480], 0.0f, 1e-5); // the ratio is a little above 1 already
    EXPECT_NEAR(output.written[480 + 120], 0.25f, 1e-3);
    EXPECT_NEAR(output.written[480 + 300], 0.5f, 1e-4);
    EXPECT_EQ(pipeline.jitterDepth(), 2);
    EXPECT_GT(pipeline.ratio(), 1.0); // one frame more than the target of 1 is buffered
    output.consume(480);
    pipeline.pump(output); // the next frame, at full level
    EXPECT_FLOAT_EQ(pipeline.level(), 0.5f);
}

TEST(MicPipeline, AnOutputThatRanDryIsFilledWithSilenceFirst) {
    auto pipeline = pcmPipeline();
    FakeOutput output;
    output.io = 1024;
    pipeline.pump(output); // silence up to 1,120 frames
    for (std::uint32_t seq = 0; seq < 4; ++seq)
        pipeline.receive(packet(seq, pcmFrame(0.5f)), seq * frameNanos);
    output.consume(1024);
    pipeline.pump(output); // plays frames 0 and 1
    EXPECT_EQ(pipeline.jitterDepth(), 2);
    // The reader starts again: it discarded everything queued. Refilling from the jitter buffer
    // would take three frames at once; silence goes first, faded out from the sound.
    output.consume(output.queuedFrames());
    const auto before = output.written.size();
    pipeline.pump(output);
    EXPECT_EQ(pipeline.jitterDepth(), 2);
    EXPECT_EQ(pipeline.level(), 0.0f);
    EXPECT_GE(output.written.size() - before, 1120u);
    EXPECT_EQ(output.written.back(), 0.0f);
    // From then on the reader's pace takes frames again, faded in.
    output.consume(1024);
    pipeline.pump(output);
    EXPECT_EQ(pipeline.jitterDepth(), 0);
    EXPECT_FLOAT_EQ(pipeline.level(), 0.5f);
}

TEST(MicPipeline, ARefusedRemainderIsWrittenFirstNextTime) {
    auto pipeline = pcmPipeline();
    FakeOutput output;
    output.room = 100;
    pipeline.pump(output);
    EXPECT_EQ(output.written.size(), 100u);
    const int writes = output.writes;
    pipeline.pump(output); // still full: the backlog stays and nothing new is rendered
    EXPECT_EQ(output.writes, writes + 1);
    EXPECT_EQ(output.written.size(), 100u);
    output.consume(100);
    output.room = 1 << 30;
    pipeline.pump(output);
    // The 378 left over come first, then new frames until 240 are queued.
    EXPECT_EQ(output.written.size(), 478u);
}

TEST(MicPipeline, ExtraAndMinimumDelay) {
    auto pipeline = pcmPipeline();
    struct Case {
        double extra;
        double stored;
        int target;
    };
    for (const auto& c :
         {Case{-3, 0, 2}, Case{2.3, 2.3, 5}, Case{std::nan(""), 0, 2}, Case{1e300, 100, 102}}) {
        pipeline.setExtraDelay(c.extra);
        EXPECT_EQ(pipeline.extraDelay(), c.stored) << c.extra;
        EXPECT_EQ(pipeline.targetFrames(), c.target) << c.extra;
    }
    pipeline.setExtraDelay(0);
    pipeline.setMinDelay(0);
    EXPECT_EQ(pipeline.targetFrames(), 1);
    pipeline.setMinDelay(9);
    EXPECT_EQ(pipeline.targetFrames(), 6);
}

// A reader that takes two or more frames' worth at a time has the pump pull that many at once: the
// jitter buffer's minimum grows by the extra pulls, on top of what the receiver asks for.
TEST(MicPipeline, AReaderTakingSeveralFramesAtOnceDeepensTheMinimum) {
    struct Case {
        int io;
        int minDelay;
        int target;
    };
    for (const auto& c : {Case{0, 2, 2}, Case{480, 2, 2}, Case{959, 2, 2}, Case{960, 2, 3}, Case{1024, 2, 3},
                          Case{1024, 1, 2}, Case{2048, 2, 5}, Case{8192, 2, 6}}) {
        auto pipeline = pcmPipeline();
        pipeline.setMinDelay(c.minDelay);
        FakeOutput output;
        output.io = c.io;
        pipeline.pump(output);
        EXPECT_EQ(pipeline.targetFrames(), c.target) << c.io << " " << c.minDelay;
    }
    // The receiver's later change keeps the reader's part.
    auto pipeline = pcmPipeline();
    FakeOutput output;
    output.io = 1024;
    pipeline.pump(output);
    pipeline.setMinDelay(1);
    EXPECT_EQ(pipeline.targetFrames(), 2);
    output.io = 480;
    pipeline.pump(output);
    EXPECT_EQ(pipeline.targetFrames(), 1);
}

TEST(MicPipeline, ConvertsToTheOutputsChannelLayout) {
    struct Case {
        const char* name;
        int streamChannels, outputChannels;
        std::vector<float> frame; // one output frame in the steady part
    };
    const Case cases[] = {
        {"stereo stream, mono output: averaged", 2, 1, {0.55f}}, // (0.5 + 0.6) / 2
        {"mono stream, stereo output: copied", 1, 2, {0.5f, 0.5f}},
        {"same layout", 2, 2, {0.5f, 0.6f}},
    };
    for (const auto& c : cases) {
        auto pipeline = pcmPipeline(c.streamChannels);
        FakeOutput output(c.outputChannels);
        pipeline.pump(output); // 478 frames of silence
        for (std::uint32_t seq = 0; seq < 3; ++seq)
            pipeline.receive(packet(seq, pcmFrame(0.5f, c.streamChannels)), seq * frameNanos);
        output.io = 480;
        pipeline.pump(output);
        // Frames are counted in the output's layout: 478 + 480 written, none lost or doubled.
        ASSERT_EQ(output.written.size(), (478u + 480u) * static_cast<std::size_t>(c.outputChannels))
            << c.name;
        for (std::size_t ch = 0; ch < c.frame.size(); ++ch)
            EXPECT_NEAR(output.written[(480 + 300) * c.frame.size() + ch], c.frame[ch], 1e-4) << c.name;
    }
}

// Averaging to mono keeps the frames in their order: a stereo sawtooth (left rises over each frame,
// right holds) comes out as a sawtooth at half the slope, every step the same size.
TEST(MicPipeline, StereoToMonoKeepsEveryFrameInPlace) {
    Bytes ramp;
    for (int s = 0; s < 480; ++s)
        for (const int v : {s * 32, 3'000}) {
            ramp.push_back(static_cast<std::uint8_t>(v & 0xFF));
            ramp.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        }
    auto pipeline = pcmPipeline(2);
    FakeOutput output(1);
    pipeline.pump(output); // silence first, as for a reader that just started
    for (std::uint32_t seq = 0; seq < 6; ++seq)
        pipeline.receive(packet(seq, ramp), seq * frameNanos);
    output.io = 480;
    for (int read = 0; read < 3; ++read) {
        pipeline.pump(output);
        output.consumed = static_cast<int>(output.written.size()) - 10; // the reader keeps up
    }
    ASSERT_GE(output.written.size(), 4u * 480u);
    const float step = 32.0f / 32768.0f / 2; // half of the left channel's rise per frame
    const auto& w = output.written;
    // Each ramp's end falls back by nearly a frame's rise; the spline smooths the two samples on
    // either side of the fall, every other step is the slope's.
    std::vector<std::size_t> falls;
    for (std::size_t i = 960; i + 1 < w.size(); ++i)
        if (w[i + 1] - w[i] < -100 * step) falls.push_back(i);
    ASSERT_GE(falls.size(), 2u);
    // From the first fall on: the first ramp fades in.
    for (std::size_t i = falls[0]; i + 1 < w.size(); ++i) {
        const bool nearFall =
            std::ranges::any_of(falls, [&](std::size_t f) { return i + 3 > f && i < f + 3; });
        if (nearFall) continue;
        ASSERT_NEAR(w[i + 1] - w[i], step, 0.05f * step) << i;
    }
}

TEST(MicPipeline, PartialWritesInAnotherLayoutLoseNothing) {
    auto pipeline = pcmPipeline(2);
    for (std::uint32_t seq = 0; seq < 4; ++seq)
        pipeline.receive(packet(seq, pcmFrame(0.5f, 2)), seq * frameNanos);
    FakeOutput output(1);
    output.io = 480;
    output.room = 300;
    pipeline.pump(output);
    output.room = 1 << 30;
    pipeline.pump(output);
    // 478 + 480 frames rendered; the refused 178 were written next time, not twice and not lost.
    EXPECT_EQ(output.written.size(), 478u + 480u);
}

TEST(MicPipeline, AnOutputThatMisreportsCannotHoldThePump) {
    auto pipeline = pcmPipeline();
    FakeOutput output;
    output.claimsExtra = 10'000; // says it took more than it was offered
    output.reportsEmpty = true;  // and never seems to fill
    output.io = 480;
    pipeline.pump(output); // returns: a bounded number of frames rendered
    EXPECT_LE(output.written.size(), 4u * 480u);
    pipeline.pump(output);
    EXPECT_LE(output.written.size(), 8u * 480u);
}

TEST(SharedMicRing, IsTheProducersSideOfTheRing) {
    struct FreeBlock {
        void operator()(void* p) const { std::free(p); }
    };
    for (const std::uint32_t channels : {1u, 2u}) {
        const auto size = vl_mic_ring_size(1024, channels);
        std::unique_ptr<void, FreeBlock> block(std::aligned_alloc(128, (size + 127) / 128 * 128));
        ASSERT_TRUE(vl_mic_ring_format(block.get(), size, 1024, channels, 48'000));
        EXPECT_EQ(SharedMicRing::attach(block.get(), size - 1), nullptr);
        auto ring = SharedMicRing::attach(block.get(), size);
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(ring->channels(), static_cast<int>(channels));
        EXPECT_EQ(ring->sampleRate(), 48'000);
        // 481 samples: 481 mono frames, or 240 stereo frames (the odd sample is ignored).
        EXPECT_EQ(ring->write(std::vector<float>(481, 0.5f)), channels == 1 ? 481 : 240);
        EXPECT_EQ(ring->queuedFrames(), channels == 1 ? 481 : 240);
        vl_mic_ring reader{};
        ASSERT_TRUE(vl_mic_ring_attach(&reader, block.get(), size));
        EXPECT_FALSE(ring->isReading());
        vl_mic_ring_set_reading(&reader, true);
        vl_mic_ring_set_io_frames(&reader, 480);
        EXPECT_TRUE(ring->isReading());
        EXPECT_EQ(ring->readerIOFrames(), 480);
        EXPECT_EQ(ring->queuedFrames(), 0);
        std::vector<float> out(480 * channels);
        vl_mic_ring_read(&reader, out.data(), 480);
        EXPECT_EQ(ring->underrunFrames(), 480u);
    }
}
