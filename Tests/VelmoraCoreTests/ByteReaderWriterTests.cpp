/*
 * Pins down the byte order, bounds and failure behaviour of a reader and a writer for big-endian
 * integers and raw bytes. The reader works on its own copy of the data, optionally narrowed to a
 * window, and throws Truncated when a read asks for more than is left. The writer appends to a
 * growing buffer, which the last test feeds back to the reader.
 */
#include "VelmoraCore/ByteReader.h"
#include "VelmoraCore/ByteWriter.h"

#include <gtest/gtest.h>

#include <limits>

using namespace velmora;

TEST(ByteReader, EmptyBufferReadsNothingButZeroCounts) {
    ByteReader r(Bytes{});
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_THROW(r.u8(), ByteReader::Truncated);
    EXPECT_TRUE(r.bytes(0).empty());
    EXPECT_NO_THROW(r.skip(0));
    EXPECT_EQ(r.position(), 0u);
}

TEST(ByteReader, ShortReadConsumesNothingAndReaderStaysUsable) {
    ByteReader r(Bytes{0x12, 0x34, 0x56});
    EXPECT_EQ(r.u16(), 0x1234);
    // Two bytes are wanted and one is left. The failed read must not move the position, or the u8
    // below would miss 0x56.
    EXPECT_THROW(r.u16(), ByteReader::Truncated);
    EXPECT_EQ(r.position(), 2u);
    EXPECT_EQ(r.remaining(), 1u);
    EXPECT_EQ(r.u8(), 0x56);
}

TEST(ByteReader, IntegerKnownAnswers) {
    // 0xFFFE is 65534 unsigned; as a signed 16-bit value it is 65534 - 65536 = -2.
    EXPECT_EQ(ByteReader(Bytes{0xFF, 0xFE}).i16(), -2);
    EXPECT_EQ(ByteReader(Bytes{0xFF, 0xFE}).u16(), 65534);
    EXPECT_EQ(ByteReader(Bytes{0x80, 0, 0, 0}).i32(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(ByteReader(Bytes{0, 0, 0, 0, 0, 0, 1, 2}).u64(), 258u);
    EXPECT_EQ(ByteReader(Bytes(8, 0xFF)).u64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(ByteReader(Bytes{0xDE, 0xAD, 0xBE, 0xEF}).u32(), 0xDEADBEEFu);
}

// The position counts from the start of the data, not of the window, so it begins at 2. The byte 5
// exists in the buffer but lies past the window's end.
TEST(ByteReader, WindowHidesBytesOutsideIt) {
    ByteReader r(Bytes{0, 1, 2, 3, 4, 5}, 2, 3);
    EXPECT_EQ(r.position(), 2u);
    EXPECT_EQ(r.remaining(), 3u);
    EXPECT_EQ(r.bytes(3), (Bytes{2, 3, 4}));
    EXPECT_THROW(r.u8(), ByteReader::Truncated);
}

TEST(ByteReader, CopiesItsInput) {
    Bytes input{1, 2};
    ByteReader r(input);
    input[0] = 9;
    EXPECT_EQ(r.u8(), 1);
}

TEST(ByteReader, WindowsOutsideTheDataNeverReadOutside) {
    struct Case {
        std::ptrdiff_t offset;
        std::optional<std::ptrdiff_t> length;
        std::size_t remaining;
    };
    // Out-of-range windows are clamped, not rejected: offset -5 becomes 0 and leaves 4 bytes, 9
    // becomes the end, length -3 counts as 0, and length 100 from offset 2 leaves 4 - 2 = 2.
    const Case cases[] = {{-5, {}, 4}, {9, {}, 0}, {1, -3, 0}, {2, 100, 2}, {4, 0, 0}};
    for (const auto& c : cases) {
        ByteReader r(Bytes{1, 2, 3, 4}, c.offset, c.length);
        EXPECT_EQ(r.remaining(), c.remaining) << c.offset;
        // For the window at offset 1 with length -3 this asks for one byte; three follow in the
        // data, yet it must throw.
        EXPECT_THROW(r.bytes(static_cast<std::ptrdiff_t>(c.remaining) + 1), ByteReader::Truncated);
        EXPECT_THROW(r.bytes(-1), ByteReader::Truncated);
        EXPECT_THROW(r.skip(-1), ByteReader::Truncated);
    }
}

TEST(ByteWriter, AppendsBigEndian) {
    ByteWriter w;
    w.u16(0x1234);
    w.i16(-2);
    w.u32(1);
    w.u64(1);
    w.i32(-1);
    w.u8(7);
    w.bytes(Bytes{0xAA, 0xBB});
    EXPECT_EQ(w.data(), (Bytes{0x12, 0x34, 0xFF, 0xFE, 0,    0,    0,    1,    0, 0,    0,   0,
                               0,    0,    0,    1,    0xFF, 0xFF, 0xFF, 0xFF, 7, 0xAA, 0xBB}));
}

TEST(ByteWriter, RoundTripsThroughReader) {
    ByteWriter w;
    w.u64(0x0102030405060708);
    // Negative values show that the sign survives: -300 is written as 0xFE 0xD4 and must not come
    // back as 65236.
    w.i32(-123456);
    w.i16(-300);
    ByteReader r(w.data());
    EXPECT_EQ(r.u64(), 0x0102030405060708u);
    EXPECT_EQ(r.i32(), -123456);
    EXPECT_EQ(r.i16(), -300);
    EXPECT_EQ(r.remaining(), 0u);
}
