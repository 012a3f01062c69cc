// A folder listing's compact items: every field comes back as it went in, at the extremes of its
// range too, present or left out; the first item of a name stays; ids and names are found among
// many; long texts and a cleared listing keep nothing of what came before.

#include "FeatureFiles/ListedItems.h"

#include <gtest/gtest.h>

#include <limits>

using namespace velmora;

namespace {

struct Held {
    std::string name;
    std::string id;
    bool isDir = false;
    std::uint64_t size = 0;
    std::int64_t mtimeMs = 0;
    std::string parent;
    std::string contentVersion;
    std::string metadataVersion;
    std::uint64_t at = 0;

    ListedItems::Fields fields() const {
        return {isDir, size, mtimeMs, parent, contentVersion, metadataVersion, at};
    }
};

void expectItem(const ListedItems::Item& item, const Held& held) {
    EXPECT_EQ(item.name, held.name);
    EXPECT_EQ(item.id, held.id);
    EXPECT_EQ(item.fields.isDir, held.isDir);
    EXPECT_EQ(item.fields.size, held.size);
    EXPECT_EQ(item.fields.mtimeMs, held.mtimeMs);
    EXPECT_EQ(item.fields.parent, held.parent);
    EXPECT_EQ(item.fields.contentVersion, held.contentVersion);
    EXPECT_EQ(item.fields.metadataVersion, held.metadataVersion);
    EXPECT_EQ(item.fields.at, held.at);
}

} // namespace

TEST(ListedItems, EveryFieldComesBackAsItWentIn) {
    constexpr auto maxInt = std::numeric_limits<std::int64_t>::max();
    constexpr auto minInt = std::numeric_limits<std::int64_t>::min();
    const std::string binary("\0\x01\xff\x80", 4);
    const Held cases[] = {
        {"plain.jpg", "id-1", false, 1'000, 1'700'000'000'000, "folder", "", "", 5},
        {"a folder", "id-2", true, 0, 0, "folder", "", "", 5},
        {"largest", "id-3", false, std::numeric_limits<std::uint64_t>::max(), maxInt, "folder", "", "", 6},
        {"before 1970", "id-4", false, 127, -1, "folder", "", "", 6},
        {"earliest", "id-5", false, 128, minInt, "folder", "", "", 6},
        {"elsewhere", "id-6", false, 1, 2, "another folder", "", "", 7},
        {"no parent", "id-7", false, 1, 2, "", "", "", 7},
        {"versions", "id-8", false, 1, 2, "folder", binary, "m" + binary, 8},
        {"long", std::string(40'000, 'i'), false, 3, 4, std::string(300, 'p'), std::string(20'000, 'c'),
         std::string(70'000, 'm'), 9},
        {std::string(255, 'n'), "id-9", false, 16'384, -16'384, "folder", "", "", 9},
        // Names and ids either side of the length that a shared length byte still holds, each with
        // only some of the fields an item may lack.
        {std::string(15, 'a'), std::string(15, 'b'), false, 0, 0, "folder", "c", "", 10},
        {std::string(16, 'a'), "b", true, 0, 5, "", "", "m", 10},
        {"a", std::string(16, 'b'), false, 7, 0, "other", "", "", 10},
    };
    ListedItems items("folder");
    for (const auto& c : cases)
        ASSERT_TRUE(items.add(c.name, c.id, c.fields())) << c.name;
    ASSERT_EQ(items.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name.substr(0, 20));
        expectItem(items[i], cases[i]);
        EXPECT_EQ(items.findName(cases[i].name), i);
        EXPECT_EQ(items.findID(cases[i].id), i);
    }
}

TEST(ListedItems, TheFirstItemOfANameStaysAndAnIdIsFoundAtItsFirstItem) {
    ListedItems items("folder");
    EXPECT_TRUE(items.add("a", "1", {.size = 1}));
    EXPECT_FALSE(items.add("a", "2", {.size = 2}));
    EXPECT_TRUE(items.add("b", "1", {.size = 3}));
    EXPECT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].fields.size, 1u);
    EXPECT_EQ(items.findID("1"), 0u);
    EXPECT_EQ(items.findID("2"), std::nullopt);
    EXPECT_EQ(items.findName("c"), std::nullopt);
}

TEST(ListedItems, ManyItemsAreAllFoundByNameAndByIdAndAClearedListingHoldsNone) {
    constexpr std::size_t count = 50'000; // the tables grow many times over
    ListedItems items("folder");
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_TRUE(items.add("name-" + std::to_string(i), std::to_string(i), {.size = i, .at = i / 500}));
    for (std::size_t i = 0; i < count; i += 7) {
        EXPECT_EQ(items.findName("name-" + std::to_string(i)), i);
        EXPECT_EQ(items.findID(std::to_string(i)), i);
        EXPECT_EQ(items[i].fields.at, i / 500);
    }
    EXPECT_EQ(items.findID(std::to_string(count)), std::nullopt);
    items.clear();
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(items.findName("name-1"), std::nullopt);
    EXPECT_TRUE(items.add("name-1", "x", {}));
    EXPECT_EQ(items.findID("x"), 0u);
}
