/*
 * Checks how 16-bit PCM payloads become float samples and how a missing frame is bridged by
 * replaying the previous one more quietly. The concealer tests pin down frame normalisation and
 * the falling gain; the decoder tests expect the same behaviour after a successful decode, and
 * silence after a reset. The last test compares a decode with ffmpeg's own conversion and is
 * skipped when either command fails.
 */
#include "FeatureMicrophone/PcmMicDecoder.h"
#include "FeatureMicrophone/RepeatConcealer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace velmora;

TEST(RepeatConcealer, NormalisesEveryFrameToOneFrame) {
    struct Case {
        const char* name;
        std::vector<float> frame;
        std::vector<float> appended;
    };
    const Case cases[] = {
        {"exact", {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"short: zeros in front", {5, 6}, {0, 0, 5, 6}},
        {"long: keeps the end", {1, 2, 3, 4, 5, 6}, {3, 4, 5, 6}},
        {"empty: silence", {}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        RepeatConcealer frames(2, 2);
        // The 9 already in the output must survive: append adds behind existing samples.
        std::vector<float> out = {9};
        frames.append(c.frame, out);
        std::vector<float> expected = {9};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(out, expected) << c.name;
        // The normalised frame is remembered, not the raw input, so a later concealment has full
        // length too.
        EXPECT_EQ(std::vector<float>(frames.last().begin(), frames.last().end()), c.appended) << c.name;
    }
}

TEST(RepeatConcealer, ConcealmentRepeatsTheLastFrameAtFallingGain) {
    RepeatConcealer frames(2, 1);
    std::vector<float> out;
    frames.conceal(out); // nothing remembered: silence
    EXPECT_EQ(out, (std::vector<float>{0, 0}));
    frames.append(std::vector<float>{0.8f, -0.4f}, out);
    out.clear();
    frames.conceal(out);
    frames.conceal(out);
    frames.conceal(out);
    // The gain halves with each call: 0.8 becomes 0.4, 0.2, then 0.1. Halving is exact in binary
    // floats, so plain equality works.
    EXPECT_EQ(out, (std::vector<float>{0.4f, -0.2f, 0.2f, -0.1f, 0.1f, -0.05f}));
    frames.reset();
    out.clear();
    frames.conceal(out);
    EXPECT_EQ(out, (std::vector<float>{0, 0}));
}

TEST(PcmMicDecoder, DecodesLittleEndianSixteenBitSamples) {
    PcmMicDecoder decoder(3, 1);
    EXPECT_EQ(decoder.frameSamples(), 3);
    EXPECT_EQ(decoder.channels(), 1);
    std::vector<float> out;
    // Low byte first: 00 80 is -32768, FF 7F is 32767 and 00 40 is 16384, each divided by 32768.
    ASSERT_TRUE(decoder.decode(Bytes{0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40}, out));
    EXPECT_EQ(out, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.5f}));
}

TEST(PcmMicDecoder, RefusesAPayloadOfTheWrongLength) {
    PcmMicDecoder decoder(2, 2); // 8 bytes a frame
    // 16 bytes would be two whole frames, yet they are refused as well: one payload is exactly one
    // frame.
    for (const std::size_t length : {0u, 7u, 9u, 16u}) {
        std::vector<float> out = {1};
        EXPECT_FALSE(decoder.decode(Bytes(length, 0x11), out)) << length;
        EXPECT_EQ(out, std::vector<float>{1}) << length;
    }
}

TEST(PcmMicDecoder, ConcealsWithTheLastFrameUntilReset) {
    PcmMicDecoder decoder(2, 1);
    std::vector<float> out;
    ASSERT_TRUE(decoder.decode(Bytes{0x00, 0x40, 0x00, 0xC0}, out)); // 0.5, -0.5
    out.clear();
    decoder.conceal(out);
    EXPECT_EQ(out, (std::vector<float>{0.25f, -0.25f}));
    decoder.reset();
    out.clear();
    decoder.conceal(out);
    EXPECT_EQ(out, (std::vector<float>{0, 0}));
}

namespace {

// Standard output of a command, or nothing when it cannot run.
std::optional<Bytes> outputOf(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    Bytes out;
    std::uint8_t buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.insert(out.end(), buffer, buffer + n);
    // A missing program still gives a valid pipe, because popen starts a shell; only the exit
    // status shows the failure. For a pipeline that is normally the status of its last command.
    if (pclose(pipe) != 0) return std::nullopt;
    return out;
}

} // namespace

TEST(PcmMicDecoder, AgreesWithFFmpegsConversion) {
    // ffmpeg makes 10 ms of a stereo tone as 16-bit PCM, and converts that PCM to float.
    const std::string tone = "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi "
                             "-i sine=frequency=997:sample_rate=48000:duration=0.01 -ac 2 -f s16le -";
    const auto pcm = outputOf(tone);
    const auto floats =
        outputOf(tone + " | ffmpeg -hide_banner -loglevel error -f s16le -ar 48000 -ac 2 -i - "
                        "-f f32le -");
    if (!pcm || !floats) GTEST_SKIP() << "the ffmpeg tool is not installed";
    // 0.01 s at 48 kHz is 480 samples per channel, times 2 channels, times 2 bytes.
    ASSERT_EQ(pcm->size(), 480u * 2 * 2);
    ASSERT_EQ(floats->size(), 480u * 2 * 4);
    std::vector<float> expected(480 * 2);
    std::memcpy(expected.data(), floats->data(), floats->size());

    PcmMicDecoder decoder(480, 2);
    std::vector<float> out;
    ASSERT_TRUE(decoder.decode(*pcm, out));
    // A 16-bit integer over 32768 fits a float exactly, so no tolerance is needed.
    EXPECT_EQ(out, expected);
}
