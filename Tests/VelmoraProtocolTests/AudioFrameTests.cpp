/*
 * Pins the byte form of an audio frame in both directions: a fixed 20-byte head, the frame's
 * bytes, then a second block with its own 16-bit length, present exactly when the redundant flag
 * is set. Encoding is held to one known answer, to round trips and to a limit of 1204 bytes. The
 * decoding tests start from a head with fixed field values, vary its flags and length, append
 * bodies, and compare refusals by their exact reason text.
 */
#include "VelmoraProtocol/AudioFrame.h"

#include "FramingTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmora;
using velmora::testing::concat;
using velmora::testing::hexBytes;

namespace {

// The 20-byte head of an audio frame with the given flags and frame length.
Bytes head(std::uint8_t flags, std::uint16_t frameLength) {
    // Seven fixed bytes come first (sequence 9, epoch 2, codec 1), so the flags land at index 7.
    // Capture time 0x1234 and 960 samples (03C0) follow, and the length closes the head, high byte
    // first. The length is only announced: callers append the body, or leave it out to get a
    // truncated frame.
    return concat(
        {hexBytes("00000009 0002 01"), Bytes{flags}, hexBytes("0000000000001234 03C0"),
         Bytes{static_cast<std::uint8_t>(frameLength >> 8), static_cast<std::uint8_t>(frameLength)}});
}

std::string outcome(ByteView bytes) {
    const auto frame = AudioFrame::decode(bytes);
    return frame ? "ok" : frame.error().reason();
}

} // namespace

TEST(AudioFrame, ConstructorNormalisesTheRedundantBit) {
    // The bit follows whether a redundant block was given, whatever the caller passed: 0x02
    // without a block becomes 0x00.
    EXPECT_EQ(AudioFrame(1, 0, AudioFrameCodec::opus, 0x02, 0, 0, {}).flags(), 0x00);
    // With a block the bit is added: 0x05 | 0x02 = 0x07.
    EXPECT_EQ(AudioFrame(1, 0, AudioFrameCodec::opus, 0x05, 0, 0, {}, Bytes{1}).flags(), 0x07);
    // A present but empty block still counts as present, since it puts a zero length on the wire.
    EXPECT_EQ(AudioFrame(1, 0, AudioFrameCodec::opus, 0x00, 0, 0, {}, Bytes{}).flags(), 0x02);
    EXPECT_EQ(AudioFrame(1, 0, AudioFrameCodec::opus, 0xF5, 0, 0, {}).flags(), 0xF5); // other bits kept
}

TEST(AudioFrame, KnownAnswer) {
    // The redundant flag is not passed, yet the flags byte below is 03: discontinuity (01) plus
    // the bit the constructor adds for the block CC.
    const AudioFrame frame(9, 2, AudioFrameCodec::opus, AudioFlags::discontinuity, 0x1234, 960,
                           hexBytes("AABB"), hexBytes("CC"));
    const auto bytes = frame.encode();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, hexBytes("00000009 0002 01 03 0000000000001234 03C0 0002 AABB 0001 CC"));
    EXPECT_EQ(frame.size(), bytes->size());
    EXPECT_EQ(AudioFrame::decode(*bytes), frame);
}

TEST(AudioFrame, RoundTrips) {
    // The extremes matter here: an empty redundant block must not come back as an absent one, and
    // the last frame has its numeric fields at their maximum with 20 + 600 + 2 + 580 = 1202 bytes,
    // just inside the limit.
    const AudioFrame frames[] = {
        AudioFrame(0, 0, AudioFrameCodec::pcmS16LE, 0, 0, 0, {}),
        AudioFrame(1, 7, AudioFrameCodec::opus, AudioFlags::muted, 99, 480, Bytes(100, 0x11)),
        AudioFrame(2, 7, AudioFrameCodec::opus, AudioFlags::discontinuity, 99, 480, Bytes(50, 0x22), Bytes{}),
        AudioFrame(0xFFFFFFFF, 0xFFFF, 3, 0x07, ~0ull, 0xFFFF, Bytes(600, 1), Bytes(580, 2)),
    };
    for (const auto& frame : frames) {
        const auto bytes = frame.encode();
        ASSERT_TRUE(bytes);
        EXPECT_EQ(AudioFrame::decode(*bytes), frame);
    }
}

TEST(AudioFrame, SizeLimit) {
    const AudioFrame largest(1, 0, 1, 0, 0, 0, Bytes(1'184, 0));
    EXPECT_EQ(largest.size(), 1'204u);
    EXPECT_TRUE(largest.fits());
    EXPECT_TRUE(largest.encode());

    const AudioFrame tooLarge(1, 0, 1, 0, 0, 0, Bytes(1'185, 0));
    EXPECT_FALSE(tooLarge.fits());
    EXPECT_EQ(tooLarge.encode().error(), MalformedPacket("audio frame of 1205 bytes exceeds 1204"));

    // The redundant block's own length field counts too: 20 + 1000 + 2 + 183 = 1205.
    const AudioFrame withRedundant(1, 0, 1, 0, 0, 0, Bytes(1'000, 0), Bytes(183, 0));
    EXPECT_EQ(withRedundant.size(), 1'205u);
    EXPECT_FALSE(withRedundant.fits());

    // A frame too long for its 16-bit length field is refused by size, never truncated.
    const AudioFrame huge(1, 0, 1, 0, 0, 0, Bytes(70'000, 0));
    EXPECT_EQ(huge.encode().error(), MalformedPacket("audio frame of 70020 bytes exceeds 1204"));
}

TEST(AudioFrame, DecodeRefusals) {
    struct Case {
        Bytes bytes;
        std::string outcome;
    };
    // The body must match the announced lengths exactly. The same tail 0002 BBCC is a redundant
    // block when the flag is set, but four trailing bytes when it is clear.
    const Case cases[] = {
        {head(0, 0), "ok"},
        {head(0x07, 0), "audio frame truncated"}, // redundant flag without its block
        {concat({head(0x07, 0), hexBytes("0000")}), "ok"},
        {head(0x08, 0), "audio flags 8"},
        {head(0xFF, 0), "audio flags 255"},
        {Bytes(7, 0), "audio frame truncated"},
        {Bytes(8, 0), "audio frame truncated"},
        {{}, "audio frame truncated"},
        {Bytes(19, 0), "audio frame truncated"},
        {head(0, 3), "audio frame truncated"},
        {concat({head(0, 1), hexBytes("AA")}), "ok"},
        {concat({head(0x02, 1), hexBytes("AA 0002 BB")}), "audio frame truncated"},
        {concat({head(0, 1), hexBytes("AA 0002 BBCC")}), "audio frame has 4 trailing bytes"},
        {concat({head(0, 0), hexBytes("00")}), "audio frame has 1 trailing bytes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.bytes), c.outcome) << velmora::hex(c.bytes);
    // The flag check comes before a truncation later in the head.
    EXPECT_EQ(outcome(ByteView(head(0x09, 0)).first(8)), "audio flags 9");
}

TEST(AudioFrame, DecodedFieldsAndPresentEmptyRedundant) {
    const auto empty = AudioFrame::decode(head(0, 0));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->frame().empty());
    EXPECT_FALSE(empty->redundant().has_value());
    EXPECT_EQ(empty->seq(), 9u);
    EXPECT_EQ(empty->streamEpoch(), 2u);
    EXPECT_EQ(empty->codec(), AudioFrameCodec::opus);
    EXPECT_EQ(empty->captureTimeUs(), 0x1234u);
    EXPECT_EQ(empty->samples(), 960u);

    const auto withEmptyRedundant =
        AudioFrame::decode(concat({head(AudioFlags::redundant, 0), hexBytes("0000")}));
    ASSERT_TRUE(withEmptyRedundant);
    ASSERT_TRUE(withEmptyRedundant->redundant().has_value());
    EXPECT_TRUE(withEmptyRedundant->redundant()->empty());
    EXPECT_EQ(withEmptyRedundant->flags(), AudioFlags::redundant);

    // The codec byte is carried, not judged.
    auto codec3 = head(0, 0);
    // Index 6 is the codec, after four bytes of sequence and two of epoch.
    codec3[6] = 3;
    EXPECT_EQ(AudioFrame::decode(codec3)->codec(), 3);
}

TEST(AudioFrameView, ReadsInPlace) {
    // The frame starts right after the head at 20 and takes two bytes, the redundant length sits
    // at 22 and its single byte at 24. The input is a named variable because the view points into
    // it and must not outlive it.
    const auto bytes = concat({head(AudioFlags::redundant | AudioFlags::muted, 2), hexBytes("AABB 0001 CC")});
    const auto view = AudioFrameView::decode(bytes);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->seq, 9u);
    EXPECT_EQ(view->streamEpoch, 2u);
    EXPECT_EQ(view->flags, AudioFlags::redundant | AudioFlags::muted);
    EXPECT_EQ(view->captureTimeUs, 0x1234u);
    EXPECT_EQ(view->samples, 960u);
    // Views of the decoded bytes themselves, not copies.
    EXPECT_EQ(view->frame.data(), bytes.data() + 20);
    EXPECT_EQ(view->frame.size(), 2u);
    ASSERT_TRUE(view->redundant);
    EXPECT_EQ(view->redundant->data(), bytes.data() + 24);
    EXPECT_EQ(view->redundant->size(), 1u);
    // Cutting the last of the 25 bytes leaves a redundant length of 1 with nothing behind it.
    EXPECT_EQ(AudioFrameView::decode(ByteView(bytes).first(24)).error(),
              MalformedPacket("audio frame truncated"));
}
