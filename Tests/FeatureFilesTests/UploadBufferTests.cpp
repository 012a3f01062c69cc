// The bytes of a file being written, between the writers and the upload's stream: held ranges that
// never overlap (newest bytes win), the stream taking what starts at its position, and rewrites of
// bytes already taken told harmless or not.

#include "FeatureFiles/UploadBuffer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace velmora;

namespace {

Bytes text(const std::string& s) {
    return toBytes(s);
}

// The result is an owned copy, so it outlives a temporary passed in, such as what take() returns.
std::string asString(const Bytes& bytes) {
    return std::string(asText(bytes));
}

/// Takes everything the stream can take now, as text.
std::string drain(UploadBuffer& buffer) {
    std::string out;
    // An empty piece ends the loop, and take() also gives one at a gap. Ranges held beyond a gap
    // therefore stay in the buffer and are missing from the result.
    for (auto piece = buffer.take(1u << 20); !piece.empty(); piece = buffer.take(1u << 20))
        out += asString(piece);
    return out;
}

} // namespace

TEST(UploadBuffer, BytesAheadOfTheStreamWaitForTheGapBeforeThem) {
    UploadBuffer buffer;
    buffer.hold(4, text("EFGH"));
    EXPECT_FALSE(buffer.readyAtStream());
    EXPECT_EQ(buffer.frontier(), 0u);
    EXPECT_TRUE(buffer.take(100).empty());
    buffer.hold(0, text("ABCD"));
    // The frontier is where the unbroken run from the stream's position ends, not how far the
    // stream has got: 0 while 0..3 is missing, 8 once it is filled, although nothing has been
    // taken yet.
    EXPECT_EQ(buffer.frontier(), 8u);
    EXPECT_EQ(drain(buffer), "ABCDEFGH");
    EXPECT_EQ(buffer.taken(), 8u);
    EXPECT_EQ(buffer.heldBytes(), 0u);
}

TEST(UploadBuffer, TakeJoinsFollowingRangesUpToTheLimitButAlwaysAWholeFirstRange) {
    UploadBuffer buffer;
    buffer.hold(0, text("aaaa"));
    buffer.hold(4, text("bb"));
    buffer.hold(6, text("cc"));
    buffer.hold(20, text("zz"));
    // The limit is checked before a range is joined, not after: 4 bytes are below 5, so "bb" is
    // added and the piece grows to 6; at 6 it stops, leaving "cc".
    EXPECT_EQ(asString(buffer.take(5)), "aaaabb"); // joined while below the limit
    EXPECT_EQ(asString(buffer.take(1)), "cc");     // a range is never split
    EXPECT_TRUE(buffer.take(100).empty());         // the gap before 20
    EXPECT_EQ(buffer.heldBytes(), 2u);
}

TEST(UploadBuffer, OverlappingWritesKeepTheNewestBytes) {
    struct Write {
        std::uint64_t offset;
        std::string bytes;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        std::string stream; // what the stream gets once the gap at 0 is filled with "_"
        std::size_t ranges; // held ranges before that
    };
    // Ranges that touch are not merged, which the counts rely on. "xx" at 3 inside 1..8 leaves
    // 1..2, 3..4 and 5..8, so three ranges; a write that covers a range completely removes it.
    const Case cases[] = {
        {"a shorter write at the same offset replaces the head", {{1, "AAAA"}, {1, "bb"}}, "_bbAA", 2},
        {"a longer write at the same offset replaces all", {{1, "AA"}, {1, "bbbb"}}, "_bbbb", 1},
        {"a write inside a held range", {{1, "AAAAAAAA"}, {3, "xx"}}, "_AAxxAAAA", 3},
        {"a write over the end of one range and the start of the next",
         {{1, "AAAA"}, {7, "BBBB"}, {3, "xxxxxx"}},
         "_AAxxxxxxBB",
         3},
        {"a write covering several ranges", {{2, "A"}, {4, "B"}, {6, "C"}, {1, "xxxxxxx"}}, "_xxxxxxx", 1},
        {"a write just touching a range leaves it whole", {{5, "BBB"}, {1, "xxxx"}}, "_xxxxBBB", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadBuffer buffer;
        std::size_t expectedBytes = 0;
        for (const auto& write : c.writes)
            buffer.hold(write.offset, text(write.bytes));
        EXPECT_EQ(buffer.heldRanges(), c.ranges);
        // One less for the "_" that is held only later. Each case fills everything from offset 1
        // without a gap, so an overlapped byte counted twice would show here.
        expectedBytes = c.stream.size() - 1;
        EXPECT_EQ(buffer.heldBytes(), expectedBytes);
        buffer.hold(0, text("_"));
        EXPECT_EQ(drain(buffer), c.stream);
    }
}

TEST(UploadBuffer, GrowthCountsOnlyBytesNotHeldYet) {
    UploadBuffer buffer;
    // Held are 10..19 and 30..34. A span of 20 from 15 covers 15..34, of which only 20..29 is new.
    buffer.hold(10, text("0123456789"));
    buffer.hold(30, text("abcde"));
    EXPECT_EQ(buffer.growth(10, 10), 0u);
    EXPECT_EQ(buffer.growth(12, 4), 0u);
    EXPECT_EQ(buffer.growth(5, 10), 5u);
    EXPECT_EQ(buffer.growth(15, 20), 10u); // 20..29 and 35..34+: 10 new of 20
    EXPECT_EQ(buffer.growth(40, 3), 3u);
}

TEST(UploadBuffer, RewritesOfTakenBytesAreHarmlessOnlyWhenTheyAreTheSame) {
    UploadBuffer buffer(8); // remembers at least the last 8 bytes taken
    buffer.hold(0, text("0123456789"));
    buffer.hold(10, text("abcdefghij"));
    EXPECT_EQ(drain(buffer), "0123456789abcdefghij");
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::string bytes;
        // True also when the old bytes are forgotten and can't be compared: sameness has to be
        // proven.
        bool rewrites;
        // Where the kept bytes start: "ijKL" at 18 matches on 18 and 19, so "KL" is left with key
        // 20.
        std::uint64_t key;
        std::string kept;
    };
    const Case cases[] = {
        {"the same bytes again", 12, "cdef", false, 20, ""},
        {"the same bytes, then new ones", 18, "ijKL", false, 20, "KL"},
        {"different bytes", 12, "cXef", true, 20, ""},
        {"bytes no longer remembered", 0, "0123", true, 20, ""},
        {"at the stream position", 20, "new", false, 20, "new"},
        {"beyond it", 25, "far", false, 25, "far"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = text(c.bytes);
        const auto trimmed = buffer.trim(c.offset, data);
        EXPECT_EQ(trimmed.rewrites, c.rewrites);
        // For a rewrite, the key and kept bytes in the table are only filler.
        if (c.rewrites) continue;
        EXPECT_EQ(trimmed.key, c.key);
        EXPECT_EQ(std::string(asText(trimmed.bytes)), c.kept);
    }
}

TEST(UploadBuffer, CutDropsHeldBytesAtOrBeyondTheSize) {
    UploadBuffer buffer;
    buffer.hold(10, text("0123456789"));
    buffer.hold(30, text("abcde"));
    // The cut falls inside the first range, which keeps 10..14; the one at 30 goes whole.
    buffer.cut(15);
    EXPECT_EQ(buffer.heldBytes(), 5u);
    EXPECT_EQ(buffer.end(), 15u);
    // A cut exactly at a range's start must leave no empty range behind.
    buffer.cut(10);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.heldBytes(), 0u);
}

TEST(UploadBuffer, ReadsServeTakenHeldAndUnwrittenBytesAsTheFileHoldsThem) {
    // "ABCDEFGH" taken with a window that remembers only the last 4 bytes, "KL" held after a gap.
    UploadBuffer buffer(4);
    buffer.hold(0, text("ABCD"));
    buffer.hold(4, text("EFGH"));
    ASSERT_EQ(drain(buffer), "ABCDEFGH");
    // The stream stands at 8, so 8..9 stays unwritten and reads as zeros.
    buffer.hold(10, text("KL"));
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::size_t count;
        std::uint64_t size;
        // No value means the buffer can't answer the read; an empty string is a valid answer with
        // no bytes.
        std::optional<std::string> bytes;
    };
    // Strings with zeros need an explicit length, or they would end at the first one. In the last
    // case 4..5 is remembered but 2..3 is not, and the whole read is refused rather than
    // shortened.
    const Case cases[] = {
        {"remembered taken bytes", 4, 4, 12, "EFGH"},
        {"taken, gap and held", 6, 6, 12, std::string("GH\0\0KL", 6)},
        {"held only", 10, 2, 12, "KL"},
        {"cut at the size", 10, 10, 12, "KL"},
        {"beyond the size", 20, 5, 12, ""},
        {"a size set beyond the bytes", 11, 4, 14, std::string("L\0\0", 3)},
        {"taken bytes no longer remembered", 2, 4, 12, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = buffer.read(c.offset, c.count, c.size);
        // Must be fatal: the comparison below dereferences the expected value whenever the read
        // has one.
        ASSERT_EQ(read.has_value(), c.bytes.has_value());
        if (read) {
            EXPECT_EQ(asString(*read), *c.bytes);
        }
    }
}
