// The microphone receiver on its own: what it accepts of the datagrams the hub hands it, the clock
// offset it learns from clock-sync replies, the latency it measures from capture times, the lip-sync
// delay it derives from the video latency, and its statistics.

#include "FeatureMicrophone/MicReceiver.h"
#include "FeatureMicrophone/PcmMicDecoder.h"

#include "VelmoraProtocol/AudioFrame.h"
#include "VelmoraProtocol/RealtimeControl.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace velmora;

namespace {

constexpr std::int64_t phoneAheadUs = 5'000'000;

/// An output that holds whatever the test says and takes everything offered.
class FakeOutput final : public MicOutput {
public:
    int queuedFrames() const override { return queued; }
    int write(std::span<const float> samples) override {
        const auto frames = static_cast<int>(samples.size());
        queued += frames;
        return frames;
    }
    int readerIOFrames() const override { return 480; }
    int channels() const override { return 1; }

    int queued = 0;
};

MicStreamInfo pcmMono() {
    MicStreamInfo info;
    info.codec = MicCodec::pcm;
    info.sampleRate = 48'000;
    info.channels = 1;
    info.frameSamples = 480;
    return info;
}

struct Rig {
    std::uint64_t nowNanos = 10'000'000'000; // 10 s on the desktop's clock
    std::shared_ptr<FakeOutput> output = std::make_shared<FakeOutput>();
    MicReceiver receiver{pcmMono(), std::make_unique<PcmMicDecoder>(480, 1), output,
                         [this] { return nowNanos; }};

    std::uint64_t nowUs() const { return nowNanos / 1'000; }

    /// A reply to a ping sent just now, answered at once: the offset is exactly `phoneAheadUs`.
    void syncClock() {
        const auto phone = nowUs() + phoneAheadUs;
        receiver.receive(RtType::clockSyncPong, ClockSyncPong{nowUs(), phone, phone}.encode());
    }

    /// An audio frame captured `latencyUs` before now, by the phone's clock.
    Bytes frame(std::uint32_t seq, std::int64_t latencyUs, std::uint8_t codec = AudioFrameCodec::pcmS16LE,
                std::uint8_t flags = 0) const {
        const auto capture =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(nowUs()) + phoneAheadUs - latencyUs);
        return *AudioFrame(seq, 1, codec, flags, capture, 480, Bytes(960, 0)).encode();
    }
};

} // namespace

TEST(MicReceiver, RefusedFramesAreCountedAsMalformedAndGoNoFurther) {
    struct Case {
        const char* name;
        Bytes datagram;
    };
    Rig rig;
    auto trailing = rig.frame(0, 0);
    trailing.push_back(0);
    auto truncated = rig.frame(0, 0);
    truncated.resize(30);
    auto unknownFlag = rig.frame(0, 0);
    unknownFlag[7] = 0x08;
    const Case cases[] = {
        {"another codec", rig.frame(0, 0, AudioFrameCodec::opus)},
        {"truncated", truncated},
        {"trailing bytes", trailing},
        {"an unknown flag bit", unknownFlag},
        {"empty", {}},
    };
    std::uint64_t malformed = 0;
    for (const auto& c : cases) {
        rig.receiver.receive(RtType::audioFrame, c.datagram);
        EXPECT_EQ(rig.receiver.stats().malformed, ++malformed) << c.name;
        EXPECT_EQ(rig.receiver.stats().received, 0u) << c.name;
        EXPECT_EQ(rig.receiver.stats().bufferedFrames, 0) << c.name;
    }
    rig.receiver.receive(RtType::audioFrame, rig.frame(0, 0));
    EXPECT_EQ(rig.receiver.stats().received, 1u);
    EXPECT_EQ(rig.receiver.stats().bufferedFrames, 1);
    EXPECT_EQ(rig.receiver.stats().malformed, malformed);
}

TEST(MicReceiver, FlagsAndTheRedundantCopyReachTheJitterBuffer) {
    Rig rig;
    // Frame 1 lost; frame 2 carries it again.
    rig.receiver.receive(RtType::audioFrame, rig.frame(0, 0));
    // (Payloads too short to decode: the jitter buffer only holds them.)
    const auto withCopy =
        *AudioFrame(2, 1, AudioFrameCodec::pcmS16LE, 0, 0, 480, Bytes(100, 0), Bytes(100, 0)).encode();
    rig.receiver.receive(RtType::audioFrame, withCopy);
    EXPECT_EQ(rig.receiver.stats().jitter.recovered, 1u);
    EXPECT_EQ(rig.receiver.stats().bufferedFrames, 3);
    // A discontinuity restarts the buffer.
    rig.receiver.receive(RtType::audioFrame,
                         rig.frame(3, 0, AudioFrameCodec::pcmS16LE, AudioFlags::discontinuity));
    EXPECT_EQ(rig.receiver.stats().bufferedFrames, 1);
    // Other datagram types are no concern of the microphone.
    rig.receiver.receive(RtType::videoFragment, rig.frame(4, 0));
    rig.receiver.receive(RtType::inputAck, Bytes(8, 0));
    EXPECT_EQ(rig.receiver.stats().received, 3u);
    EXPECT_EQ(rig.receiver.stats().malformed, 0u);
}

TEST(MicReceiver, UnusableClockRepliesAreDroppedWithoutACount) {
    Rig rig;
    const auto phone = rig.nowUs() + phoneAheadUs;
    auto shortReply = ClockSyncPong{rig.nowUs(), phone, phone}.encode();
    shortReply.pop_back();
    rig.receiver.receive(RtType::clockSyncPong, shortReply);
    // Times beyond the signed range, and a reply answered before its ping was sent.
    rig.receiver.receive(RtType::clockSyncPong, ClockSyncPong{~0ull, phone, phone}.encode());
    rig.receiver.receive(RtType::clockSyncPong, ClockSyncPong{rig.nowUs() + 1, phone, phone}.encode());
    EXPECT_EQ(rig.receiver.clockOffsetUs(), std::nullopt);
    EXPECT_EQ(rig.receiver.stats(), MicReceiver::Stats{});
    rig.syncClock();
    EXPECT_EQ(rig.receiver.clockOffsetUs(), phoneAheadUs);
}

TEST(MicReceiver, WithoutAClockOffsetThereIsNoLatencyAndNoLipSync) {
    Rig rig;
    rig.receiver.receive(RtType::audioFrame, rig.frame(0, 40'000));
    EXPECT_EQ(rig.receiver.stats().latencyMs, std::nullopt);
    rig.receiver.setVideo(150'000, true);
    EXPECT_EQ(rig.receiver.stats().extraDelayFrames, 0);
    EXPECT_EQ(rig.receiver.pipeline().targetFrames(), 2);
}

TEST(MicReceiver, LatencySamplesAreAveragedAndImplausibleOnesIgnored) {
    Rig rig;
    rig.syncClock();
    struct Step {
        std::int64_t latencyUs;
        double expectedArrivalUs;
    };
    // First sample taken as it is, then an average with weight 1/32; a negative latency, and one of
    // 2 s or more, are ignored.
    const Step steps[] = {{-1, -1},         {2'000'000, -1},     {40'000, 40'000},
                          {72'000, 41'000}, {2'000'000, 41'000}, {-1, 41'000}};
    std::uint32_t seq = 0;
    for (const auto& step : steps) {
        rig.receiver.receive(RtType::audioFrame, rig.frame(seq++, step.latencyUs));
        const auto latency = rig.receiver.stats().latencyMs;
        if (step.expectedArrivalUs < 0) {
            EXPECT_EQ(latency, std::nullopt) << step.latencyUs;
            continue;
        }
        // The frames received wait in the jitter buffer (10 ms each); the fake output holds none.
        const double buffered = 10.0 * rig.receiver.stats().bufferedFrames;
        ASSERT_TRUE(latency) << step.latencyUs;
        EXPECT_DOUBLE_EQ(*latency, step.expectedArrivalUs / 1'000 + buffered) << step.latencyUs;
    }
    // The largest sample under 2 s is taken.
    Rig edge;
    edge.syncClock();
    edge.receiver.receive(RtType::audioFrame, edge.frame(0, 1'999'999));
    EXPECT_DOUBLE_EQ(*edge.receiver.stats().latencyMs, 1'999.999 + 10);
}

TEST(MicReceiver, CaptureTimesThatOverflowGiveNoSample) {
    Rig rig;
    rig.syncClock();
    for (const std::uint64_t capture : {~std::uint64_t{0}, std::uint64_t{1} << 63, std::uint64_t{0}}) {
        rig.receiver.receive(
            RtType::audioFrame,
            *AudioFrame(0, 1, AudioFrameCodec::pcmS16LE, 0, capture, 480, Bytes(960, 0)).encode());
        EXPECT_EQ(rig.receiver.stats().latencyMs, std::nullopt) << capture;
    }
    EXPECT_EQ(rig.receiver.stats().received, 3u);
}

TEST(MicReceiver, TotalLatencyAddsTheJitterBufferAndTheRing) {
    Rig rig;
    rig.syncClock();
    for (std::uint32_t seq = 0; seq < 3; ++seq)
        rig.receiver.receive(RtType::audioFrame, rig.frame(seq, 20'000));
    rig.output->queued = 480;
    const auto stats = rig.receiver.stats();
    EXPECT_EQ(stats.bufferedFrames, 3);
    ASSERT_TRUE(stats.latencyMs);
    EXPECT_DOUBLE_EQ(*stats.latencyMs, 20 + 30 + 10);
}

TEST(MicReceiver, LipSyncDelaysTheAudioToTheVideo) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> videoUs;
        bool keepInSync;
        double extraFrames;
        int target;
    };
    // The audio takes 20 ms to arrive and waits 10 ms in the jitter buffer: 30 ms in all.
    const Case cases[] = {
        {"video 75 ms behind", 105'000, true, 7.5, 2 + 8},
        {"in sync not wanted", 105'000, false, 0, 2},
        {"no video", std::nullopt, true, 0, 2},
        {"video faster", 10'000, true, 0, 2},
        {"video far behind: at most 200 ms", 900'000, true, 20, 2 + 20},
        {"an absurd video latency saturates", std::numeric_limits<std::uint64_t>::max(), true, 20, 2 + 20},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.syncClock();
        rig.receiver.receive(RtType::audioFrame, rig.frame(0, 20'000));
        rig.receiver.setVideo(c.videoUs, c.keepInSync);
        EXPECT_DOUBLE_EQ(rig.receiver.stats().extraDelayFrames, c.extraFrames) << c.name;
        EXPECT_EQ(rig.receiver.pipeline().targetFrames(), c.target) << c.name;
    }
}

TEST(MicReceiver, MinimumDelay) {
    Rig rig;
    EXPECT_EQ(rig.receiver.stats().minDelayFrames, 2);
    rig.receiver.setMinDelay(1);
    EXPECT_EQ(rig.receiver.stats().minDelayFrames, 1);
    EXPECT_EQ(rig.receiver.pipeline().targetFrames(), 1);
    rig.receiver.setMinDelay(2);
    EXPECT_EQ(rig.receiver.stats().minDelayFrames, 2);
    EXPECT_EQ(rig.receiver.pipeline().targetFrames(), 2);
}
