// The simulated phone's microphone: its frames are what a phone sends, and its clock is what the
// tests take it for.

#include "Support/SimulatedPhoneMicrophone.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velmora;
using namespace velmora::test;

TEST(SimulatedPhoneMicrophone, PcmFramesCarryTheSignal) {
    SimulatedPhoneMicrophone phone({.codec = AudioFrameCodec::pcmS16LE, .firstSeq = 4294967295u});
    phone.next();
    const auto frame = phone.next();
    const auto audio = AudioFrame::decode(frame.payload);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->seq(), 0u); // wrapped
    EXPECT_EQ(audio->codec(), AudioFrameCodec::pcmS16LE);
    EXPECT_EQ(audio->samples(), 480);
    EXPECT_FALSE(audio->redundant()); // two mono PCM frames do not fit one payload
    ASSERT_EQ(audio->frame().size(), 960u);
    for (int i = 0; i < 480; ++i) {
        const auto v = static_cast<std::int16_t>(audio->frame()[2 * i] | audio->frame()[2 * i + 1] << 8);
        ASSERT_NEAR(v / 32768.0, MicTestSignal::sample(480 + i, 0), 1.0 / 32768) << i;
    }
}

TEST(SimulatedPhoneMicrophone, OpusFramesCarryTheirPredecessorAndTheFlags) {
    SimulatedPhoneMicrophone phone({.codec = AudioFrameCodec::opus, .channels = 2, .epoch = 7});
    const auto first = AudioFrame::decode(phone.next().payload);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->redundant());
    const auto second = AudioFrame::decode(phone.next().payload);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->redundant(), first->frame());
    EXPECT_EQ(second->streamEpoch(), 7);

    phone.setMuted(true);
    phone.markDiscontinuity();
    const auto muted = AudioFrame::decode(phone.next().payload);
    ASSERT_TRUE(muted);
    EXPECT_EQ(muted->flags() & (AudioFlags::muted | AudioFlags::discontinuity),
              AudioFlags::muted | AudioFlags::discontinuity);
    EXPECT_FALSE(muted->redundant()); // nothing from before the break

    phone.setMuted(false);
    phone.changeEpoch(100);
    const auto restarted = AudioFrame::decode(phone.next().payload);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->seq(), 100u);
    EXPECT_EQ(restarted->streamEpoch(), 8);
    EXPECT_EQ(restarted->flags(), 0);
}

TEST(SimulatedPhoneMicrophone, ClockOffsetAndDrift) {
    constexpr std::uint64_t start = 5'000'000'000;
    for (const double ppm : {-1000.0, -300.0, 0.0, 300.0, 1000.0}) {
        SimulatedPhoneMicrophone phone({.clockOffsetUs = 123'456'789, .driftPPM = ppm}, start);
        // 100 frames (1 s of the phone's audio) leave the phone over 1 s of its own clock.
        std::uint64_t lastSent = 0;
        std::uint64_t lastCapture = 0;
        for (int i = 0; i < 101; ++i) {
            const auto frame = phone.next();
            lastSent = frame.sentAtNanos;
            lastCapture = AudioFrame::decode(frame.payload)->captureTimeUs();
        }
        EXPECT_EQ(lastCapture - static_cast<std::uint64_t>(phone.phoneMicros(start)), 1'000'000u) << ppm;
        const double desktopSeconds =
            static_cast<double>(lastSent - start - 10'000'000 / (1 + ppm * 1e-6)) / 1e9;
        EXPECT_NEAR(desktopSeconds, 1.0 / (1 + ppm * 1e-6), 1e-8) << ppm;
        // The phone's clock at a sample's capture time is that sample's capture time.
        EXPECT_NEAR(
            static_cast<double>(phone.phoneMicros(static_cast<std::uint64_t>(phone.captureNanos(48'000)))),
            static_cast<double>(phone.phoneMicros(start)) + 1e6, 1.0)
            << ppm;
    }
}
