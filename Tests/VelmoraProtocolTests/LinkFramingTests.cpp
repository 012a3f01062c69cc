/*
 * Checks the link frame codec in both directions, first frame by frame and then as a byte stream.
 * A frame is one type byte, a four-byte big-endian length and the payload, and the tests hold
 * encode and decode to exact bytes and exact error messages. The Decoder is fed whole, split and
 * broken streams, because it keeps unfinished bytes between calls and must give the same frames
 * wherever the stream is cut.
 */
#include "VelmoraProtocol/LinkFraming.h"

#include "FramingTestSupport.h"

#include <gtest/gtest.h>

using namespace velmora;
using velmora::testing::concat;
using velmora::testing::expectSplitInvariant;
using velmora::testing::hexBytes;

namespace {

using F = LinkFrame;

// Throws the encoder's error instead of dereferencing an empty result, so a frame that can't be
// encoded fails the calling test.
Bytes encoded(const LinkFrame& frame) {
    auto bytes = LinkFraming::encode(frame);
    if (!bytes) throw bytes.error();
    return *bytes;
}

// A raw frame: type, a 4-byte length and `payloadLength` bytes of 0x11.
Bytes rawFrame(std::uint8_t type, std::uint32_t length, std::size_t payloadLength) {
    return concat({Bytes{type}, BE::u32(length), Bytes(payloadLength, 0x11)});
}

// Uses a new decoder per call, so no bytes carry over between expectations. "ok 0" means the bytes
// were accepted but completed no frame.
std::string feedOutcome(ByteView bytes) {
    LinkFraming::Decoder decoder;
    const auto frames = decoder.feed(bytes);
    return frames ? "ok " + std::to_string(frames->size()) : frames.error().message();
}

} // namespace

TEST(LinkFraming, KnownAnswers) {
    EXPECT_EQ(encoded(F::Ack{1}), hexBytes("02 00 00 00 08 00 00 00 00 00 00 00 01"));
    EXPECT_EQ(encoded(F::Data{5, {0x41}}), hexBytes("01 00 00 00 09 00 00 00 00 00 00 00 05 41"));
    // The length counts the eight-byte number as well as the data: 3 data bytes give 8 + 3 = 11,
    // written 0B, and 258 ends the header as 01 02.
    const auto header = LinkFraming::dataHeader(258, 3);
    EXPECT_EQ(Bytes(header.begin(), header.end()), hexBytes("01 00 00 00 0B 00 00 00 00 00 00 01 02"));
    EXPECT_EQ(BE::u32(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(BE::u64(0x0102030405060708), (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(LinkFraming, EveryFrameRoundTrips) {
    const std::vector<LinkFrame> frames{
        F::Data{0, Bytes(1, 0)},
        F::Data{~0ull, Bytes(LinkFraming::maxDataBytes, 0x7E)},
        F::Ack{2},
        F::Activate{3},
        F::Activated{4},
        F::Fin{5},
        F::Probe{~0ull},
        F::ProbeAck{0},
    };
    for (const auto& frame : frames) {
        const auto bytes = encoded(frame);
        EXPECT_EQ(bytes[0], frame.type());
        const auto decoded = LinkFraming::decode(bytes[0], ByteView(bytes).subspan(LinkFraming::headerBytes));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, frame);
    }
    EXPECT_EQ(encoded(F::Data{0, Bytes(LinkFraming::maxDataBytes, 0)})[2],
              0x01); // length 65,544 = 0x00010008
}

TEST(LinkFraming, EncodeRefusesDataSizes) {
    EXPECT_EQ(LinkFraming::encode(F::Data{0, {}}).error(),
              LinkProtocolError::malformed("data frame of 0 bytes"));
    // One byte over the limit of 65,536 data bytes, which the round-trip test above encodes
    // successfully.
    EXPECT_EQ(LinkFraming::encode(F::Data{0, Bytes(65'537, 0)}).error(),
              LinkProtocolError::malformed("data frame of 65537 bytes"));
}

TEST(LinkFraming, DecodeRefusals) {
    struct Case {
        std::uint8_t type;
        std::size_t length;
        std::string message;
    };
    // An empty message stands for success. A data frame needs its eight-byte number plus at least
    // one byte, so 8 bytes are refused and 9 pass.
    const Case cases[] = {
        {1, 8, "empty data frame"},          {1, 3, "empty data frame"},
        {1, 0, "empty data frame"},          {1, 9, ""},
        {2, 7, "link frame 2 with 7 bytes"}, {7, 0, "link frame 7 with 0 bytes"},
        {5, 9, "link frame 5 with 9 bytes"}, {0, 8, "unknown link frame type 0"},
        {8, 3, "unknown link frame type 8"}, {255, 0, "unknown link frame type 255"},
    };
    for (const auto& c : cases) {
        const Bytes payload(c.length, 0);
        const auto frame = LinkFraming::decode(c.type, payload);
        EXPECT_EQ(frame ? "" : frame.error().message(), c.message) << int(c.type) << " " << c.length;
    }
    EXPECT_EQ(LinkFraming::decode(1, Bytes(9, 0)), LinkFrame(F::Data{0, {0}}));
}

TEST(LinkFramingDecoder, ResultDoesNotDependOnTheSplit) {
    const std::vector<LinkFrame> frames{F::Data{7, hexBytes("414243")}, F::Ack{1}, F::Probe{0xDEADBEEF},
                                        F::Data{10, Bytes(20, 0x55)}, F::Fin{30}};
    Bytes stream;
    for (const auto& f : frames) {
        const auto b = encoded(f);
        stream.insert(stream.end(), b.begin(), b.end());
    }
    stream.insert(stream.end(), {0x02, 0x00, 0x00}); // a partial header at the end
    // The last argument equals the three bytes of the partial header, which complete no frame.
    expectSplitInvariant<LinkFraming::Decoder>(stream, frames, 3);
}

TEST(LinkFramingDecoder, HeaderLimitIsCheckedBeforeThePayload) {
    // The largest length allowed is 8 + 65,536 = 65,544. With no payload present the decoder just
    // waits, while one more byte is refused from the header alone.
    EXPECT_EQ(feedOutcome(rawFrame(1, 65'544, 0)), "ok 0");
    EXPECT_EQ(feedOutcome(rawFrame(1, 65'545, 0)), "link frame of 65545 bytes");
    // The length limit comes before the type check: type 9 is unknown too, yet the error names the
    // length.
    EXPECT_EQ(feedOutcome(rawFrame(9, 0xFFFFFFFF, 0)), "link frame of 4294967295 bytes");
    // Unknown types fail only once their payload has arrived.
    EXPECT_EQ(feedOutcome(rawFrame(0, 8, 7)), "ok 0");
    EXPECT_EQ(feedOutcome(rawFrame(0, 8, 8)), "unknown link frame type 0");
    EXPECT_EQ(feedOutcome(rawFrame(8, 8, 8)), "unknown link frame type 8");
    EXPECT_EQ(feedOutcome(rawFrame(2, 7, 7)), "link frame 2 with 7 bytes");
}

TEST(LinkFramingDecoder, FailureConsumesNothingAndDropsTheCallsFrames) {
    for (const bool buffered : {false, true}) {
        LinkFraming::Decoder decoder;
        const auto partial = hexBytes("06 00 00");
        if (buffered) {
            ASSERT_TRUE(decoder.feed(partial));
        }
        // When three bytes are already buffered, the chunk begins with the rest of that frame, so
        // both runs present two good frames followed by a bad one.
        const auto chunk = concat({buffered ? hexBytes("00 08 0000000000000001") : encoded(F::Probe{1}),
                                   encoded(F::Ack{2}), rawFrame(3, 2, 2)});
        const auto result = decoder.feed(chunk);
        ASSERT_FALSE(result) << buffered;
        EXPECT_EQ(result.error().message(), "link frame 3 with 2 bytes");
        // The good frames stay buffered along with the bad one. In the buffered run that is 3 + 10
        // + 13 + 7 = 33 bytes: the earlier part, its remainder, the Ack and the broken frame.
        EXPECT_EQ(decoder.buffered(), (buffered ? partial.size() : 0) + chunk.size()) << buffered;
    }
}
