// The top level of the mounted phone folder from a list of roots: names, ids and sizes.

#include "FeatureFiles/FilesRootList.h"

#include "Support/AsyncTesting.h"

#include <gtest/gtest.h>

#include <set>

using namespace velmora;
using namespace velmora::test;

namespace {

VLRoot root(const std::string& id, const std::string& name, std::uint64_t total = 0, std::uint64_t free = 0) {
    VLRoot r;
    r.set_item_id(id);
    r.set_display_name(name);
    r.set_total_bytes(total);
    r.set_free_bytes(free);
    return r;
}

std::vector<std::string> namesOf(const std::vector<VLRoot>& roots) {
    std::vector<std::string> names;
    for (const auto& entry : FilesRootList::of(roots).entries)
        names.push_back(entry.name);
    return names;
}

} // namespace

TEST(FilesRootList, RepeatedNamesTakeNumbersThatNoRootIsCalled) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"repeats", {"Phone", "Card", "Phone", "Phone"}, {"Phone", "Card", "Phone 2", "Phone 3"}},
        {"a real root called like a suffix, later",
         {"Phone", "Phone", "Phone 2"},
         {"Phone", "Phone 3", "Phone 2"}},
        {"a real root called like a suffix, first",
         {"Phone 2", "Phone", "Phone"},
         {"Phone 2", "Phone", "Phone 3"}},
        {"suffix of a suffix", {"A", "A", "A 2"}, {"A", "A 3", "A 2"}},
        {"unusable names are left out", {"ok", "a/b", "", "..", "ok"}, {"ok", "ok 2"}},
    };
    for (const auto& c : cases) {
        std::vector<VLRoot> roots;
        for (std::size_t i = 0; i < c.names.size(); ++i)
            roots.push_back(root("r" + std::to_string(i), c.names[i]));
        EXPECT_EQ(namesOf(roots), c.shown) << c.name;
    }
    const auto list = FilesRootList::of(std::vector<VLRoot>{root("a", "x/y"), root("b", "fine")});
    EXPECT_EQ(list.refusedNames, 1u);
    EXPECT_EQ(list.rootIDs, (std::vector<std::string>{"a", "b"})); // the refused root is still a root
}

namespace {

/// The naming rule as the header states it, done the plain way (counting up from 2 for every
/// repeat): the reference the list's own naming must agree with.
std::vector<std::string> namedPlainly(const std::vector<std::string>& names) {
    std::set<std::string> real(names.begin(), names.end());
    std::set<std::string> used;
    std::vector<std::string> shown;
    for (const auto& display : names) {
        if (!isValidEntryName(display)) continue;
        auto name = display;
        for (int number = 2; used.contains(name) || (name != display && real.contains(name)); ++number)
            name = display + " " + std::to_string(number);
        if (!isValidEntryName(name)) continue;
        used.insert(name);
        shown.push_back(name);
    }
    return shown;
}

std::vector<VLRoot> rootsNamed(const std::vector<std::string>& names) {
    std::vector<VLRoot> roots;
    for (std::size_t i = 0; i < names.size(); ++i)
        roots.push_back(root("r" + std::to_string(i), names[i]));
    return roots;
}

} // namespace

TEST(FilesRootList, NamesAgreeWithThePlainRuleForManyRepeats) {
    // Names that collide with each other's numbers, in many orders.
    const std::vector<std::string> alphabet = {"A", "A 2", "A 3", "A 2 2", "B", "A 02", "A 10", ""};
    std::uint32_t state = 12345;
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> names(1 + next() % 40);
        for (auto& name : names)
            name = alphabet[(next() >> 8) % alphabet.size()];
        ASSERT_EQ(namesOf(rootsNamed(names)), namedPlainly(names)) << "round " << round;
    }
    // As many roots of one name as a list takes: one folder each, numbered in order.
    const std::vector<std::string> same(FilesRootList::maxRoots, "a");
    const auto shown = namesOf(rootsNamed(same));
    ASSERT_EQ(shown.size(), same.size());
    EXPECT_EQ(shown.front(), "a");
    EXPECT_EQ(shown[1], "a 2");
    EXPECT_EQ(shown.back(), "a " + std::to_string(FilesRootList::maxRoots));
    // A name too long to take a number leaves each repeat out, as before.
    const std::string longest(255, 'x');
    EXPECT_EQ(namesOf(rootsNamed({longest, longest, longest})), std::vector<std::string>{longest});
}

TEST(FilesRootList, OneListTakesAtMostItsLimitOfRoots) {
    std::vector<std::string> names(FilesRootList::maxRoots + 5, "a");
    names.back() = "last";
    const auto list = FilesRootList::of(rootsNamed(names));
    EXPECT_EQ(list.entries.size(), FilesRootList::maxRoots);
    EXPECT_EQ(list.rootIDs.size(), FilesRootList::maxRoots);
    EXPECT_EQ(list.space.size(), FilesRootList::maxRoots);
    EXPECT_EQ(list.droppedRoots, 5u);
    EXPECT_EQ(list.entries.back().itemID, "r" + std::to_string(FilesRootList::maxRoots - 1));
    EXPECT_EQ(FilesRootList::of(rootsNamed({"a", "b"})).droppedRoots, 0u);
}

TEST(FilesRootList, TheFirstOfTwoRootsWithOneIdKeepsItsSizes) {
    const auto list =
        FilesRootList::of(std::vector<VLRoot>{root("r", "A", 100, 10), root("r", "B", 200, 20)});
    EXPECT_EQ(list.space.at("r"), (NFSSpace{100, 10}));
}

TEST(FilesRootList, SpaceWalksUpToTheFirstRootThatKnowsItsSize) {
    // r1 (64 GB) <- d1 <- f1;  r0 (total 0) <- f0;  a chain of 70 folders below r1.
    std::map<std::string, std::string> parents{
        {"f1", "d1"}, {"d1", "r1"}, {"r1", ""}, {"f0", "r0"}, {"r0", ""}};
    std::string below = "r1";
    for (int i = 0; i < 70; ++i) {
        parents["c" + std::to_string(i)] = below;
        below = "c" + std::to_string(i);
    }
    const std::map<std::string, NFSSpace> space{{"r1", {64ull << 30, 5ull << 30}}, {"r0", {0, 7}}};
    FilesRootList::ParentOf parentOf = [&](std::string node) -> Awaitable<std::optional<std::string>> {
        const auto it = parents.find(node);
        if (it == parents.end()) co_return std::nullopt;
        co_return it->second;
    };
    struct Case {
        std::string node;
        std::optional<NFSSpace> expected;
    };
    const Case cases[] = {
        {"f1", NFSSpace{64ull << 30, 5ull << 30}},
        {"r1", NFSSpace{64ull << 30, 5ull << 30}},
        {"f0", std::nullopt},                       // its root's total is 0
        {"", std::nullopt},                         // the top level
        {"unknown", std::nullopt},                  // no parent to be found
        {"c62", NFSSpace{64ull << 30, 5ull << 30}}, // 63 parents up
        {"c63", std::nullopt},                      // 64 would be needed
    };
    for (const auto& c : cases) {
        AsyncHarness h;
        auto found = h.start([&]() { return FilesRootList::spaceOf(c.node, space, parentOf); });
        h.run();
        ASSERT_TRUE(found->succeeded());
        EXPECT_EQ(*found->value, c.expected) << c.node;
    }
}
