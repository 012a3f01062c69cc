/*
 * Exercises the table that gives file nodes their inode numbers and counts the kernel's lookups. A
 * number starts from a hash of the node and moves upward past taken ones; each lookedUp adds one
 * to its count, forget takes some off, and at zero the number is free again. The root stands
 * outside this, fixed at 1 and uncounted. Replacing the hash lets the tests force collisions and
 * the wrap at the top.
 */
#include "VelmoraFUSE/FUSEInodes.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

using namespace velmora;

namespace {

// A hash that maps chosen nodes to chosen numbers (everything else to 1000).
FUSEInodes::Hash fixed(std::map<std::string, std::uint64_t> numbers) {
    return [numbers](const std::string& node) {
        const auto it = numbers.find(node);
        return it == numbers.end() ? std::uint64_t{1000} : it->second;
    };
}

} // namespace

TEST(FUSEInodes, TheRootIsInodeOneAndIsNeverCountedOrDropped) {
    FUSEInodes table;
    EXPECT_EQ(table.node(1), std::optional<std::string>(""));
    EXPECT_EQ(table.node(2), std::nullopt);
    EXPECT_EQ(table.node(0), std::nullopt);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(table.lookedUp(""), 1u);
    EXPECT_EQ(table.lookups(1), 0u);
    table.forget(1, 10);
    EXPECT_EQ(table.node(1), std::optional<std::string>(""));
}

TEST(FUSEInodes, ANodeKeepsItsNumberUntilEveryLookupIsForgotten) {
    FUSEInodes table;
    const auto ino = table.lookedUp("a");
    EXPECT_EQ(ino, NFSFileID::of("a"));
    EXPECT_EQ(table.lookedUp("a"), ino);
    EXPECT_EQ(table.lookups(ino), 2u);
    table.forget(ino, 1);
    EXPECT_EQ(table.node(ino), std::optional<std::string>("a"));
    table.forget(ino, 1);
    EXPECT_EQ(table.node(ino), std::nullopt);
    // After the drop the node starts anew: the same hash gives the same number, with the count
    // back at 1.
    EXPECT_EQ(table.lookedUp("a"), ino);
    EXPECT_EQ(table.lookups(ino), 1u);
}

TEST(FUSEInodes, ForgettingMoreThanCountedDropsAtOnceAndUnknownNumbersAreIgnored) {
    FUSEInodes table;
    const auto ino = table.lookedUp("a");
    table.lookedUp("a");
    // Five is more than the two counted; the count must stop at zero and not wrap around.
    table.forget(ino, 5);
    EXPECT_EQ(table.node(ino), std::nullopt);
    table.forget(ino, 1);    // already dropped
    table.forget(123456, 1); // never in use
    EXPECT_EQ(table.lookedUp("b"), NFSFileID::of("b"));
}

TEST(FUSEInodes, CollisionsProbeUpwardAndFreedNumbersAreGivenAgain) {
    FUSEInodes table(fixed({{"a", 7}, {"b", 7}, {"c", 7}}));
    EXPECT_EQ(table.lookedUp("a"), 7u);
    EXPECT_EQ(table.lookedUp("b"), 8u);
    // Freeing 7 leaves b at 8: a number in use does not move when a better one becomes free.
    table.forget(7, 1);
    EXPECT_EQ(table.lookedUp("c"), 7u);
    EXPECT_EQ(table.node(8), std::optional<std::string>("b"));
}

TEST(FUSEInodes, ZeroAndTheRootsNumberAreSkippedAndTheProbeWraps) {
    // With top taken, the probe goes on to 0 and 1, skips both, and settles on 2.
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::map<std::string, std::uint64_t> hashes;
        std::vector<std::string> order;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"zero", {{"z", 0}}, {"z"}, 2},
        {"zero with 2 taken", {{"y", 2}, {"z", 0}}, {"y", "z"}, 3},
        {"one is the root's", {{"z", 1}}, {"z"}, 2},
        {"wraps past the top", {{"t", top}, {"z", top}}, {"t", "z"}, 2},
    };
    for (const auto& c : cases) {
        FUSEInodes table(fixed(c.hashes));
        // Only the last node's number is compared; those before it just occupy theirs.
        std::uint64_t last = 0;
        for (const auto& node : c.order)
            last = table.lookedUp(node);
        EXPECT_EQ(last, c.expected) << c.name;
    }
}
