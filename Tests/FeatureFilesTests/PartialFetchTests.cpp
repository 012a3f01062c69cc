// The range a read is widened to before the phone is asked: the worked examples, the ends of the
// file, and arguments whose sums would pass 2^64.

#include "FeatureFiles/PartialFetch.h"

#include <gtest/gtest.h>

#include <limits>

using namespace velmora;

namespace {

// Tests PartialFetch::range, which turns a wanted offset and length into the start and count to
// fetch. A table pins exact results, including those where a plain sum would wrap around, and a
// sweep over sizes, offsets, lengths and alignments checks the bounds that hold for any result.
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

struct Case {
    const char* name;
    // All in bytes, in the order range() takes them; the next two fields are the expected result.
    std::uint64_t offset, length, alignment, fileSize, readAhead;
    std::uint64_t start, count;
};

} // namespace

TEST(PartialFetch, WidensReadsToAlignedRangesClippedToTheFile) {
    const Case cases[] = {
        {"aligned down, read-ahead from the aligned start", 5'000, 100, 4'096, 10'485'760, 4'194'304, 4'096,
         4'194'304},
        {"alignment 0 counts as 1", 5'000, 100, 0, 10'485'760, 4'194'304, 5'000, 4'194'304},
        {"clipped at the end of the file", 10'000'000, 1'000'000, 4'096, 10'485'760, 4'194'304, 9'998'336,
         487'424},
        {"a request longer than the read-ahead is fetched whole", 0, 8'388'608, 1'048'576, 104'857'600,
         4'194'304, 0, 8'388'608},
        {"an offset at the end", 100, 10, 1, 100, 4'194'304, 100, 0},
        {"an offset beyond the end", 1'000, 10, 16, 100, 4'194'304, 100, 0},
        {"an empty file", 0, 10, 4'096, 0, 4'194'304, 0, 0},
        {"no read-ahead: exactly the aligned request", 4'100, 10, 4'096, 1'000'000, 0, 4'096, 4'096},
        {"the default read-ahead", 0, 1, 1, max64, PartialFetch::readAhead, 0, 4'194'304},
        {"offset and length summing past 2^64", max64 - 10, 100, 1, max64, 4'194'304, max64 - 10, 10},
        {"read-ahead past 2^64", 1'000, 1, 4'096, max64, max64, 0, max64},
        {"rounding up near 2^64", max64 - 5, 2, 4'096, max64, 1, max64 - 5 - (max64 - 5) % 4'096,
         max64 - (max64 - 5 - (max64 - 5) % 4'096)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The start is rounded down to the alignment, and the end is the further of the aligned
        // request end and the read-ahead, cut at the file size. Offset 10,000,000 goes down to
        // 9,998,336, and 10,485,760 minus that leaves 487,424. Without read-ahead, bytes 4,100 to
        // 4,110 become 4,096 to 8,192. Near the top of the range the rounded-up end would be 2^64
        // itself, which does not fit, so the file size takes its place.
        const auto [start, count] =
            PartialFetch::range(c.offset, c.length, c.alignment, c.fileSize, c.readAhead);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(count, c.count);
    }
}

TEST(PartialFetch, AlwaysCoversTheRequestedBytesInsideTheFile) {
    for (const std::uint64_t size : {0ull, 1ull, 4'095ull, 4'096ull, 10'000'000ull})
        for (const std::uint64_t offset : {0ull, 1ull, 4'095ull, 4'096ull, 9'999'999ull})
            for (const std::uint64_t length : {0ull, 1ull, 5'000ull, 20'000'000ull})
                for (const std::uint64_t alignment : {0ull, 1ull, 4'096ull, 1'048'576ull}) {
                    const auto [start, count] = PartialFetch::range(offset, length, alignment, size, 65'536);
                    // The values swept here are small enough for this sum not to wrap; the table
                    // above covers those that would.
                    const auto wantEnd = std::min(offset + length, size);
                    // For an offset beyond the end the start may not pass the file size.
                    EXPECT_LE(start, std::min(offset, size));
                    EXPECT_LE(start + count, size);
                    // With no length, or an offset at or past the end, there is no byte that must
                    // be covered, so only the upper bounds apply.
                    if (offset < size && length > 0) {
                        EXPECT_GE(start + count, wantEnd);
                    }
                }
}
