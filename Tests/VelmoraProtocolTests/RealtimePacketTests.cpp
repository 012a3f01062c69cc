/*
 * Pins the outer header that starts a realtime datagram and the video header that follows it in
 * video fragments. The outer header is 12 bytes: magic, type, two flag bytes and a 64-bit counter,
 * all big-endian. Writing accepts a stream for any type, while parsing is the strict side and
 * refuses in a fixed order: length, magic, type, reserved flags, then a stream flag on a type that
 * has no stream. The video header decodes without judging its fields, so its users must check
 * them.
 */
#include "VelmoraProtocol/RealtimePacket.h"
#include "VelmoraProtocol/VideoHeader.h"

#include "FramingTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

using namespace velmora;
using velmora::testing::hexBytes;

namespace {

// A datagram of `length` bytes whose header is `header` (or a valid mirror videoFragment header).
Bytes datagram(std::size_t length, std::uint8_t magic = 0xD1, std::uint8_t type = 0x01,
               std::uint16_t flags = 0) {
    // Starts from filler and overwrites at most the first four bytes, so the counter and the
    // payload hold 0xAB. Lengths below 4 stay in bounds because the copy stops at the shorter of
    // the two.
    Bytes d(length, 0xAB);
    const std::uint8_t head[] = {magic, type, static_cast<std::uint8_t>(flags >> 8),
                                 static_cast<std::uint8_t>(flags)};
    for (std::size_t i = 0; i < std::min<std::size_t>(4, length); ++i)
        d[i] = head[i];
    return d;
}

// Turns a parse result into one word or reason, so the table can compare successes and failures
// alike.
std::string reasonOf(ByteView d) {
    const auto parsed = RtOuterHeader::parse(d);
    return parsed ? "ok" : parsed.error().reason();
}

} // namespace

TEST(RtType, CodesRoundTripAndUnknownBytesGiveNone) {
    const std::uint8_t codes[] = {0x01, 0x02, 0x03, 0x10, 0x11, 0x20, 0x21,
                                  0x22, 0x30, 0x31, 0x40, 0x41, 0x50};
    // Catches a type added to allRtTypes without its code here, and keeps the loop below from
    // reading past the codes.
    ASSERT_EQ(std::size(codes), allRtTypes.size());
    for (std::size_t i = 0; i < allRtTypes.size(); ++i) {
        EXPECT_EQ(static_cast<std::uint8_t>(allRtTypes[i]), codes[i]);
        EXPECT_EQ(rtTypeFromRaw(codes[i]), allRtTypes[i]);
    }
    // Values in the gaps next to used codes, plus both ends of the byte range.
    for (const int raw : {0x00, 0x04, 0x12, 0x23, 0x51, 0xFF})
        EXPECT_EQ(rtTypeFromRaw(static_cast<std::uint8_t>(raw)), std::nullopt) << raw;
}

// The camera stream sets the lowest flag bit, giving flags 00 01, and the counter 258 = 0x0102
// fills the last two of its eight bytes.
TEST(RtOuterHeader, WriteKnownAnswer) {
    EXPECT_EQ(RtOuterHeader::write(RtType::videoFragment, 258, RtStream::camera),
              hexBytes("D1 01 00 01 00 00 00 00 00 00 01 02"));
    // In place at the start of a whole datagram; what follows is left alone.
    Bytes datagram(14, 0xEE);
    RtOuterHeader::writeTo(datagram, RtType::rtHello, 0x0102030405060708, RtStream::mirror);
    EXPECT_EQ(datagram, hexBytes("D1 40 00 00 01 02 03 04 05 06 07 08 EE EE"));
    // One byte less than the 12-byte header. Writing must throw instead of running past the
    // buffer.
    Bytes tooShort(11);
    EXPECT_THROW(RtOuterHeader::writeTo(tooShort, RtType::rtHello, 1, RtStream::mirror),
                 std::invalid_argument);
}

TEST(RtOuterHeader, ParseRefusesInCheckOrder) {
    struct Case {
        Bytes datagram;
        std::string reason;
    };
    // Lengths from 28 to 1,232 pass. Rows with two faults fix the order: flags 3 on type 0x30 hold
    // a reserved bit and the stream bit, and the reserved bit is reported. Flags 2 and 256 show
    // that both flag bytes are checked.
    const Case cases[] = {
        {datagram(28), "ok"},
        {datagram(27), "too short"},
        {datagram(1'232), "ok"},
        {datagram(1'233), "too long"},
        {datagram(10, 0x00), "too short"}, // length before magic
        {datagram(28, 0xD0), "bad magic"},
        {datagram(28, 0xD1, 0x00), "unknown type"},
        {datagram(28, 0xD1, 0x04), "unknown type"},
        {datagram(28, 0xD1, 0x12), "unknown type"},
        {datagram(28, 0xD1, 0x23), "unknown type"},
        {datagram(28, 0xD1, 0x51), "unknown type"},
        {datagram(28, 0xD1, 0xFF), "unknown type"},
        {datagram(28, 0xD1, 0x77, 5), "unknown type"}, // type before flags
        {datagram(28, 0xD1, 0x01, 2), "reserved flags"},
        {datagram(28, 0xD1, 0x01, 256), "reserved flags"},
        {datagram(28, 0xD1, 0x30, 3), "reserved flags"},
        {datagram(28, 0xD1, 0x30, 1), "stream flag on a shared type"},
    };
    // The failure message prints the first four bytes, so a row added here needs a datagram of at
    // least that length; the shortest now has 10.
    for (const auto& c : cases)
        EXPECT_EQ(reasonOf(c.datagram), c.reason)
            << velmora::hex(ByteView(c.datagram).first(4)) << " length " << c.datagram.size();
}

TEST(RtOuterHeader, StreamFlagOnlyOnStreamTypes) {
    for (const auto type : allRtTypes) {
        // write() does not refuse the camera flag on a shared type. The rule is enforced by
        // parse(), so a sender has to choose the stream correctly itself.
        auto d = RtOuterHeader::write(type, 7, RtStream::camera);
        // A bare 12-byte header would be refused as too short before its flags were looked at.
        d.resize(RtOuterHeader::minDatagram);
        const auto parsed = RtOuterHeader::parse(d);
        if (isStreamType(type)) {
            ASSERT_TRUE(parsed) << static_cast<int>(type);
            EXPECT_EQ(*parsed, (RtOuterHeader{type, 7, RtStream::camera}));
        } else {
            ASSERT_FALSE(parsed) << static_cast<int>(type);
            EXPECT_EQ(parsed.error().reason(), "stream flag on a shared type");
        }
    }
}

TEST(RtOuterHeader, EveryTypeAndCounterRoundTripsOnTheMirrorStream) {
    for (const auto type : allRtTypes)
        for (const std::uint64_t counter :
             {std::uint64_t{0}, std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()}) {
            // The largest counter shows that all 64 bits survive, not just the lower part.
            auto d = RtOuterHeader::write(type, counter, RtStream::mirror);
            ASSERT_EQ(d.size(), RtOuterHeader::size);
            d.resize(100, 0x5C);
            EXPECT_EQ(RtOuterHeader::parse(d), (RtOuterHeader{type, counter, RtStream::mirror}));
        }
}

TEST(VideoHeader, KnownAnswerAndRoundTrip) {
    // Both flags together give 03. The fields take 4 + 2 + 2 + 1 + 1 + 2 + 8 + 4 = 24 bytes, and
    // the final 5,000 is written as 00001388.
    const VideoHeader header{
        258, 3, 5, VideoFlags::sync | VideoFlags::parameterSets, 2, 0xBEEF, 0x0102030405060708, 5'000};
    const auto bytes = header.encode();
    EXPECT_EQ(bytes, hexBytes("00000102 0003 0005 03 02 BEEF 0102030405060708 00001388"));
    EXPECT_EQ(VideoHeader::decode(bytes), header);
}

TEST(VideoHeader, DecodeReadsOnlyTheFirst24Bytes) {
    // Every field has a different value, so two fields swapped in encode() or decode() alone would
    // show up.
    const VideoHeader header{1, 2, 3, 4, 5, 6, 7, 8};
    auto bytes = header.encode();
    EXPECT_EQ(VideoHeader::decode(ByteView(bytes).first(23)).error(),
              MalformedPacket("video header truncated"));
    EXPECT_EQ(VideoHeader::decode({}).error(), MalformedPacket("video header truncated"));
    // What follows the header belongs to the fragment and must not affect the decoded fields.
    bytes.resize(30, 0xFF);
    EXPECT_EQ(VideoHeader::decode(bytes), header);
}

TEST(VideoHeader, FieldsAreNotJudged) {
    // Index beyond count, fecK 0 and any flags decode as they are.
    const VideoHeader odd{std::numeric_limits<std::uint32_t>::max(), 9, 1, 0xFF, 0, 0, 0, 0};
    // Since such a header decodes, code that uses the index or the count must check them against
    // each other first.
    EXPECT_EQ(VideoHeader::decode(odd.encode()), odd);
}

TEST(RealtimePacket, SizeBudget) {
    // 1,232 bytes at most, less the 28 of the smallest accepted datagram, leave 1,204. The video
    // header takes 24 of those, leaving 1,180, and fragment data stops 2 bytes below that at
    // 1,178. A change to one of these sizes has to be carried through the others.
    EXPECT_EQ(RtOuterHeader::maxPayload, 1'204u);
    EXPECT_EQ(RtOuterHeader::maxPayload - VideoHeader::size, VideoHeader::maxPayload);
    EXPECT_EQ(VideoHeader::maxPayload - 2, VideoHeader::maxFragmentData);
}
