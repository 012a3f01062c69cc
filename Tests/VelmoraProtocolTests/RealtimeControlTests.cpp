/*
 * Pins the byte layouts of the small realtime control packets: acknowledgements, feedback,
 * missing-fragment lists, refresh requests, clock sync and the hello token. Integers are
 * big-endian, and known byte strings fix the layout, so encode() and decode() cannot drift
 * together unnoticed. A buffer that is too short gives the shared "truncated" error, and several
 * decoders are shown to ignore bytes after the packet. Some values decode as they are and are
 * judged in a separate step, such as an unlisted refresh reason or an oversized clock time.
 */
#include "VelmoraProtocol/RealtimeControl.h"

#include "FramingTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using namespace velmora;
using velmora::testing::concat;
using velmora::testing::hexBytes;

namespace {

// The error expected when a buffer ends before the fixed fields or before the announced number of
// entries.
const MalformedPacket truncated("truncated");

} // namespace

TEST(InputAck, KnownAnswerAndCoverage) {
    const InputAck ack{10, 5};
    EXPECT_EQ(ack.encode(), hexBytes("00 00 00 0A 00 00 00 05"));
    EXPECT_EQ(InputAck::decode(ack.encode()), ack);

    // Numbers up to the base 10 count as received. Bit n of the mask stands for 10 + 1 + n, and
    // the mask 5 has bits 0 and 2 set, so 11 and 13 are covered while 12 and 14 are not.
    for (std::uint32_t seq = 0; seq <= 11; ++seq)
        EXPECT_TRUE(ack.covers(seq)) << seq;
    EXPECT_FALSE(ack.covers(12));
    EXPECT_TRUE(ack.covers(13));
    EXPECT_FALSE(ack.covers(14));

    // Bit 31 is the last one and stands for 10 + 1 + 31 = 42. Anything further lies outside the
    // mask and must be refused, since shifting a 32-bit value by 32 or more is undefined.
    const InputAck withBit31{10, 5u | (1u << 31)};
    EXPECT_TRUE(withBit31.covers(42));
    EXPECT_FALSE(withBit31.covers(43));
    EXPECT_FALSE(withBit31.covers(std::numeric_limits<std::uint32_t>::max()));

    const InputAck none{0, 0};
    EXPECT_TRUE(none.covers(0));
    EXPECT_FALSE(none.covers(1));
    // With the largest base nothing lies above it, so computing base + 1 must not be allowed to
    // wrap and spoil the answer.
    const InputAck all{std::numeric_limits<std::uint32_t>::max(), 0};
    EXPECT_TRUE(all.covers(std::numeric_limits<std::uint32_t>::max()));
}

TEST(InputAck, DecodeLength) {
    // Seven of the eight bytes are too few, while a ninth byte in the next check is ignored.
    EXPECT_EQ(InputAck::decode(hexBytes("00000001 000000")).error(), truncated);
    EXPECT_EQ(InputAck::decode(hexBytes("00000001 00000002 FF")), (InputAck{1, 2}));
}

TEST(RtFeedback, KnownAnswer) {
    // The -250 is a signed field and travels in two's complement as FF FF FF 06. Reading it as
    // unsigned would turn a falling delay into a huge rising one, hence the separate check at the
    // end.
    const RtFeedback feedback{50, 123456, 12, 3, 2, -250, 1500, 1000, 998, 600};
    const auto bytes = feedback.encode();
    EXPECT_EQ(bytes,
              hexBytes("00 00 00 32 00 01 E2 40 00 0C 00 03 00 02 FF FF FF 06 00 00 05 DC 00 00 03 E8 00 00 "
                       "03 E6 02 58"));
    const auto decoded = RtFeedback::decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, feedback);
    EXPECT_EQ(decoded->owdGradientUs, -250);
}

TEST(Nack, KnownAnswersAndBounds) {
    // Four bytes of frame number, one byte of count, then two bytes per index. An empty list still
    // writes its count of 0.
    EXPECT_EQ(Nack({77, {0, 5, 9}}).encode(), hexBytes("00 00 00 4D 03 00 00 00 05 00 09"));
    EXPECT_EQ(Nack({77, {}}).encode(), hexBytes("00 00 00 4D 00"));

    Nack full{77, std::vector<std::uint16_t>(64)};
    for (std::uint16_t i = 0; i < 64; ++i)
        full.fragmentIndices[i] = i * 3;
    const auto fullBytes = full.encode();
    ASSERT_TRUE(fullBytes);
    // The largest list allowed: 4 + 1 + 64 * 2 = 133 bytes.
    EXPECT_EQ(fullBytes->size(), 133u);
    EXPECT_EQ(Nack::decode(*fullBytes), full);
}

TEST(Nack, EncodingMoreThan64IndicesIsRefused) {
    // 300 indices would wrap a one-byte count to 44 while 300 indices follow.
    for (const std::size_t count : {65u, 256u, 300u}) {
        // 256 is the worst count to let through: in one byte it would wrap to 0 and look like an
        // empty list. The error names the real count, not the wrapped one.
        const Nack tooMany{1, std::vector<std::uint16_t>(count, 1)};
        EXPECT_EQ(tooMany.encode().error(), MalformedPacket("nack n=" + std::to_string(count)));
    }
}

TEST(Nack, DecodeRefusals) {
    // 0x41 is 65 and all 130 index bytes are there, so the refusal comes from the limit of 64 and
    // not from missing data.
    const auto count65 = concat({hexBytes("0000004D 41"), Bytes(130, 0)});
    EXPECT_EQ(Nack::decode(count65).error(), MalformedPacket("nack n=65"));
    // No index bytes follow, yet the error names the count: the limit is checked before the
    // length.
    EXPECT_EQ(Nack::decode(hexBytes("0000004D FF")).error(), MalformedPacket("nack n=255"));
    // Three indices are announced but the bytes for two follow.
    EXPECT_EQ(Nack::decode(hexBytes("0000004D 03 0000 0005")).error(), truncated);
    EXPECT_EQ(Nack::decode(hexBytes("0000004D")).error(), truncated);
    EXPECT_EQ(Nack::decode(hexBytes("0000004D 01 0007 EEEE")), (Nack{77, {7}})); // trailing bytes ignored
}

TEST(RefreshRequest, KnownAnswerAndUncheckedReason) {
    const RefreshRequest request{41, static_cast<std::uint8_t>(RefreshReason::decoderError)};
    EXPECT_EQ(request.encode(), hexBytes("00 00 00 29 02"));
    // Decoding keeps reason 9 although it is not listed. Turning it into a RefreshReason is a
    // separate step that gives nullopt, so callers must handle that case.
    EXPECT_EQ(RefreshRequest::decode(hexBytes("00 00 00 29 09")), (RefreshRequest{41, 9}));
    EXPECT_EQ(RefreshRequest::decode(hexBytes("00 00 00 29")).error(), truncated);
    EXPECT_EQ(refreshReasonFromRaw(9), std::nullopt);
    EXPECT_EQ(refreshReasonFromRaw(3), RefreshReason::epochChange);
}

TEST(ClockSync, KnownAnswersAndRoundTrips) {
    EXPECT_EQ(ClockSyncPing{1234567}.encode(), hexBytes("00 00 00 00 00 12 D6 87"));
    EXPECT_EQ(ClockSyncPing::decode(hexBytes("00 00 00 00 00 12 D6 87")), ClockSyncPing{1234567});
    EXPECT_EQ(ClockSyncPing::decode(hexBytes("00 00 00 00 00 12 D6")).error(), truncated);

    const ClockSyncPong pong{1, 2, 3};
    EXPECT_EQ(pong.encode(), hexBytes("0000000000000001 0000000000000002 0000000000000003"));
    EXPECT_EQ(ClockSyncPong::decode(pong.encode()), pong);
    // A pong is three 8-byte times, so 23 bytes are one too few.
    EXPECT_EQ(ClockSyncPong::decode(Bytes(23, 0)).error(), truncated);
}

TEST(ClockSync, PongsBeyondSigned64BitDecodeButAreNotUsable) {
    // 2^63 is the first value that does not fit a signed 64-bit integer; limit - 1 is the last
    // that does.
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    struct Case {
        ClockSyncPong pong;
        bool usable;
    };
    // The failing rows put the oversized value in each of the three fields in turn, so a check
    // that skips one of them would be caught.
    const Case cases[] = {
        {{0, 0, 0}, true},
        {{limit - 1, limit - 1, limit - 1}, true},
        {{limit, 1, 1}, false},
        {{1, limit, 1}, false},
        {{1, 1, std::numeric_limits<std::uint64_t>::max()}, false},
    };
    for (const auto& c : cases) {
        const auto decoded = ClockSyncPong::decode(c.pong.encode());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, c.pong); // decoded unchanged
        EXPECT_EQ(decoded->isUsable(), c.usable);
    }
}

// The token is the whole packet, with no length in front. That is why 17 bytes are refused here,
// while other decoders in these tests ignore extra bytes.
TEST(RtHello, TokenMustBe16Bytes) {
    const auto token = hexBytes("000102030405060708090A0B0C0D0E0F");
    const auto hello = RtHello::make(token);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->encode(), token);
    EXPECT_EQ(RtHello::decode(token), hello);
    for (const std::size_t size : {0u, 15u, 17u}) {
        EXPECT_EQ(RtHello::make(Bytes(size, 1)).error(), MalformedPacket("token size")) << size;
        EXPECT_EQ(RtHello::decode(Bytes(size, 1)).error(), MalformedPacket("token size")) << size;
    }
}
