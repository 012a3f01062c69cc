/*
 * Checks the codec for multiplexed frames, which have an eight-byte header of type, flags, channel
 * and big-endian length, followed by the payload. Single frames go through encode and decode,
 * where the tests fix the limits and the order of the refusals. The Decoder tests then feed raw
 * bytes and show which errors arise from the header alone and which wait for the payload. A failed
 * feed leaves its bytes in the decoder's buffer.
 */
#include "VelmoraProtocol/MuxFraming.h"

#include "FramingTestSupport.h"

#include <gtest/gtest.h>

using namespace velmora;
using velmora::testing::concat;
using velmora::testing::expectSplitInvariant;
using velmora::testing::hexBytes;

namespace {

using F = MuxFrame;

// Throws on a refused frame, so this helper suits frames that must encode; expected refusals go
// through encodeOutcome.
Bytes encoded(const MuxFrame& frame) {
    auto bytes = MuxFraming::encode(frame);
    if (!bytes) throw bytes.error();
    return *bytes;
}

std::string encodeOutcome(const MuxFrame& frame) {
    const auto bytes = MuxFraming::encode(frame);
    return bytes ? "ok" : bytes.error().message();
}

// A raw frame: the 8-byte header and `payload`.
Bytes rawFrame(std::uint8_t type, std::uint8_t flags, std::uint16_t channel, std::uint32_t length,
               const Bytes& payload = {}) {
    // The channel is written high byte first, so 0x0102 becomes 01 02. Flags and length are taken
    // as given, which allows headers that don't match their payload.
    const Bytes head{type, flags, static_cast<std::uint8_t>(channel >> 8),
                     static_cast<std::uint8_t>(channel)};
    return concat({head, BE::u32(length), payload});
}

// Starts from an empty decoder each time and reports the number of completed frames, so "ok 0"
// means more bytes are needed.
std::string feedOutcome(ByteView bytes) {
    MuxFraming::Decoder decoder;
    const auto frames = decoder.feed(bytes);
    return frames ? "ok " + std::to_string(frames->size()) : frames.error().message();
}

std::string decodeOutcome(std::uint8_t type, std::uint16_t channel, const Bytes& payload) {
    const auto frame = MuxFraming::decode(type, channel, payload);
    return frame ? "ok" : frame.error().message();
}

} // namespace

TEST(MuxFraming, KnownAnswers) {
    // The payload is 1, the role, then a 16-bit and a 32-bit number: 16384 is 40 00 and 262144 is
    // 00 04 00 00, eight bytes in all.
    EXPECT_EQ(encoded(F::Hello{1, MuxRole::mac, 16384, 262144}),
              hexBytes("01 00 00 00 00 00 00 08 01 01 40 00 00 04 00 00"));
    EXPECT_EQ(encoded(F::Credit{3, 65536}), hexBytes("04 00 00 03 00 00 00 04 00 01 00 00"));
    EXPECT_EQ(encoded(F::Open{0x0102}), hexBytes("02 00 01 02 00 00 00 00"));
    EXPECT_EQ(encoded(F::Close{9}), hexBytes("05 00 00 09 00 00 00 00"));
    EXPECT_EQ(encoded(F::Ping{1}), hexBytes("07 00 00 00 00 00 00 08 0000000000000001"));
    EXPECT_EQ(encoded(F::Datagram{{0xAA}}), hexBytes("06 00 00 00 00 00 00 01 AA"));
}

TEST(MuxFraming, EveryFrameRoundTrips) {
    // Covers the upper limits: channel 65535, a full payload, a full datagram, and a credit of
    // 2,147,483,647, the largest the decoder accepts.
    const std::vector<MuxFrame> frames{
        F::Hello{1, MuxRole::phone, 0xFFFF, 0xFFFFFFFF},
        F::Open{1},
        F::Data{65535, Bytes(MuxFraming::maxPayload, 0x3C)},
        F::Data{2, {1}},
        F::Credit{4, 2'147'483'647},
        F::Close{65535},
        F::Datagram{Bytes(MuxFraming::maxDatagram, 9)},
        F::Ping{~0ull},
        F::Pong{0},
    };
    for (const auto& frame : frames) {
        const auto bytes = encoded(frame);
        const auto decoded =
            MuxFraming::decode(bytes[0], BE::readU16(bytes.data() + 2), ByteView(bytes).subspan(8));
        ASSERT_TRUE(decoded) << int(frame.type());
        EXPECT_EQ(*decoded, frame);
    }
}

TEST(MuxFraming, EncodeRefusalsInCheckOrder) {
    struct Case {
        MuxFrame frame;
        std::string outcome;
    };
    // Cases with two faults show which check comes first: empty data on channel 0 reports the
    // size, and a zero credit on channel 0 reports the credit. A Hello is encoded whatever its
    // numbers are.
    const Case cases[] = {
        {F::Open{0}, "stream on channel 0"},
        {F::Close{0}, "stream on channel 0"},
        {F::Data{0, {}}, "mux data of 0 bytes"},
        {F::Data{1, Bytes(16'385, 0)}, "mux data of 16385 bytes"},
        {F::Data{0, {1}}, "stream on channel 0"},
        {F::Credit{0, 0}, "zero credit"},
        {F::Credit{0, 1}, "stream on channel 0"},
        {F::Credit{1, 0x80000000}, "ok"}, // the encoder refuses only zero
        {F::Datagram{{}}, "datagram of 0 bytes"},
        {F::Datagram{Bytes(1'233, 0)}, "datagram of 1233 bytes"},
        {F::Datagram{Bytes(1'232, 0)}, "ok"},
        {F::Hello{9, MuxRole::mac, 0, 0}, "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeOutcome(c.frame), c.outcome) << int(c.frame.type());
}

TEST(MuxFraming, DecodeRefusals) {
    // A well-formed Hello payload, so that its refusal on channel 1 below can come only from the
    // channel.
    const auto hello = hexBytes("01 01 40 00 00 04 00 00");
    struct Case {
        std::uint8_t type;
        std::uint16_t channel;
        Bytes payload;
        std::string outcome;
    };
    // Credit must lie between 1 and 0x7FFFFFFF, so 0x80000000 is refused here although the encoder
    // writes it. Streams need a nonzero channel, while Hello, datagrams and types 7 and 8 need
    // channel 0. In a Hello the role must be known, but a first byte of 9 and zero limits pass.
    const Case cases[] = {
        {0, 0, {}, "unknown mux frame type 0"},
        {9, 0, {}, "unknown mux frame type 9"},
        {3, 0, Bytes(5, 0), "mux frame type 3 channel 0 (5 bytes)"},
        {3, 1, {}, "mux frame type 3 channel 1 (0 bytes)"},
        {2, 7, Bytes(1, 0), "mux frame type 2 channel 7 (1 bytes)"},
        {5, 0, {}, "mux frame type 5 channel 0 (0 bytes)"},
        {4, 1, hexBytes("00000000"), "mux frame type 4 channel 1 (4 bytes)"},
        {4, 1, hexBytes("80000000"), "mux frame type 4 channel 1 (4 bytes)"},
        {4, 1, hexBytes("7FFFFFFF"), "ok"},
        {4, 1, hexBytes("000001"), "mux frame type 4 channel 1 (3 bytes)"},
        {4, 0, hexBytes("00000001"), "mux frame type 4 channel 0 (4 bytes)"},
        {6, 0, Bytes(1'233, 0), "mux frame type 6 channel 0 (1233 bytes)"},
        {6, 0, Bytes(1'232, 0), "ok"},
        {6, 0, {}, "mux frame type 6 channel 0 (0 bytes)"},
        {6, 3, Bytes(1, 0), "mux frame type 6 channel 3 (1 bytes)"},
        {1, 0, hexBytes("01 03 40 00 00 04 00 00"), "unknown mux role"},
        {1, 1, hello, "mux frame type 1 channel 1 (8 bytes)"},
        {1, 0, hexBytes("09 02 00 00 00 00 00 00"), "ok"},
        {1, 0, hexBytes("01 01 40 00 00 04 00"), "mux frame type 1 channel 0 (7 bytes)"},
        {7, 2, Bytes(8, 0), "mux frame type 7 channel 2 (8 bytes)"},
        {8, 0, Bytes(9, 0), "mux frame type 8 channel 0 (9 bytes)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeOutcome(c.type, c.channel, c.payload), c.outcome)
            << int(c.type) << " " << c.channel << " " << c.payload.size();
}

TEST(MuxFramingDecoder, ResultDoesNotDependOnTheSplit) {
    const std::vector<MuxFrame> frames{F::Hello{1, MuxRole::phone, 16384, 262144},
                                       F::Open{1},
                                       F::Data{1, hexBytes("68656C6C6F")},
                                       F::Credit{1, 5},
                                       F::Datagram{{7, 8}},
                                       F::Close{1},
                                       F::Pong{42}};
    Bytes stream;
    for (const auto& f : frames) {
        const auto b = encoded(f);
        stream.insert(stream.end(), b.begin(), b.end());
    }
    stream.insert(stream.end(), {0x07, 0x00, 0x00, 0x00, 0x00}); // a partial header at the end
    // The last argument matches the five trailing bytes, which are too few for a header and
    // complete no frame.
    expectSplitInvariant<MuxFraming::Decoder>(stream, frames, 5);
}

TEST(MuxFramingDecoder, HeaderChecksComeBeforeThePayload) {
    EXPECT_EQ(feedOutcome(rawFrame(3, 1, 1, 5)), "mux flags must be 0");
    // Type, flags and length are all bad here, and the flags are reported, so they are checked
    // first.
    EXPECT_EQ(feedOutcome(rawFrame(0, 1, 0, 0xFFFFFFFF)), "mux flags must be 0");
    EXPECT_EQ(feedOutcome(ByteView(rawFrame(3, 1, 1, 5)).first(7)), "ok 0"); // header not complete yet
    // A length of exactly 16,384 is allowed, so the decoder waits for the payload; one more byte
    // is refused without waiting.
    EXPECT_EQ(feedOutcome(rawFrame(3, 0, 1, 16'384)), "ok 0");
    EXPECT_EQ(feedOutcome(rawFrame(3, 0, 1, 16'385)), "mux frame of 16385 bytes");
    // An unknown type isn't reported while one of its two payload bytes is outstanding, only once
    // both are there.
    EXPECT_EQ(feedOutcome(rawFrame(9, 0, 0, 2, Bytes(1, 0))), "ok 0");
    EXPECT_EQ(feedOutcome(rawFrame(9, 0, 0, 2, Bytes(2, 0))), "unknown mux frame type 9");
}

TEST(MuxFramingDecoder, FailureConsumesNothing) {
    MuxFraming::Decoder decoder;
    // A valid ping comes before one on channel 2, which is refused because type 7 belongs on
    // channel 0. Both take 8 + 8 bytes, so 32 stay buffered, and the call returns the error in
    // place of the first ping.
    const auto chunk = concat({encoded(F::Ping{1}), rawFrame(7, 0, 2, 8, Bytes(8, 0))});
    const auto result = decoder.feed(chunk);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "mux frame type 7 channel 2 (8 bytes)");
    EXPECT_EQ(decoder.buffered(), chunk.size());
}
