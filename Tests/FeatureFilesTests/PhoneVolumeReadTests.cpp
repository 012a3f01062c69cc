// The phone volume source's read side over the scripted phone on a manual clock: attributes and the
// freshness of cached metadata, lookups, paged listings shared between callers, refreshes, reads
// through the chunk cache, free space, and what it makes of a phone that answers badly.

#include "VolumeTesting.h"

#include "Support/HeapUsage.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

struct PhoneVolumeRead : ::testing::Test, VolumeRig {};

VLItem itemRecord(const std::string& id, const std::string& parent, const std::string& name, bool isDir,
                  std::uint64_t size, std::int64_t mtimeMs) {
    VLItem item;
    item.set_item_id(id);
    item.set_parent_id(parent);
    item.set_name(name);
    item.set_is_dir(isDir);
    item.set_size(size);
    item.set_mtime_ms(mtimeMs);
    return item;
}

} // namespace

TEST_F(PhoneVolumeRead, TheTopLevelIsAnEmptyFolderAnsweredWithoutThePhone) {
    const auto a = attributes("");
    EXPECT_EQ(a, (NFSAttributes{true, 0, 0, NFSFileID::of("")}));
    EXPECT_EQ(value([this] { return source->parent(""); }), "");
    EXPECT_TRUE(phone->log().empty());
}

TEST_F(PhoneVolumeRead, AttributesFromItemRecords) {
    struct Case {
        const char* name;
        bool isDir;
        std::uint64_t size;
        std::int64_t mtimeMs;
        NFSAttributes expected;
    };
    const Case cases[] = {
        {"a file's time in whole seconds", false, 10, 1'500, {false, 10, 1, 0}},
        {"a time before 1970", false, 10, -5, {false, 10, 0, 0}},
        {"a time beyond 32 bits", false, 10, 4'294'967'296'000, {false, 10, 4'294'967'295, 0}},
        {"the last time that fits", false, 10, 4'294'967'295'999, {false, 10, 4'294'967'295, 0}},
        {"a folder's size is 0", true, 4'096, 2'000, {true, 0, 2, 0}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = "x" + std::to_string(++n);
        phone->putItem(itemRecord(id, root, id, c.isDir, c.size, c.mtimeMs));
        auto expected = c.expected;
        expected.fileid = NFSFileID::of(id);
        EXPECT_EQ(attributes(id), expected);
    }
}

TEST_F(PhoneVolumeRead, CachedMetadataIsFreshForExactlyThirtySeconds) {
    const auto file = phone->addFile(root, "a.txt", bytesOf("hello"));
    attributes(file);
    EXPECT_EQ(phone->calls(Call::stat), 1u);
    h.advance(30s);
    attributes(file); // at t + 30 s: from the cache
    EXPECT_EQ(phone->calls(Call::stat), 1u);
    h.advance(1ns);
    attributes(file); // at t + 30 s + 1 ns: asked again
    EXPECT_EQ(phone->calls(Call::stat), 2u);
}

TEST_F(PhoneVolumeRead, AStaleItemStartsOneRefreshOfItsFolderAndLaterCallsWaitForIt) {
    const auto dir = phone->addFolder(root, "Docs");
    const auto a = phone->addFile(dir, "a", bytesOf("1"));
    const auto b = phone->addFile(dir, "b", bytesOf("2"));
    list(dir, 0, 10); // both remembered, the folder listed
    h.advance(31s);
    phone->resetCounts();
    phone->hold(Call::list);
    auto first = start([&] { return source->attributes(a); }); // stale: one stat, one refresh started
    EXPECT_TRUE(first->succeeded());
    EXPECT_EQ(phone->calls(Call::stat), 1u);
    EXPECT_EQ(phone->calls(Call::list), 1u);
    auto second = start([&] { return source->attributes(b); }); // waits for the refresh under way
    EXPECT_FALSE(second->done);
    phone->release(Call::list);
    h.run();
    EXPECT_TRUE(second->succeeded());
    EXPECT_EQ(phone->calls(Call::stat), 1u); // b came fresh from the refresh
    EXPECT_EQ(phone->calls(Call::list), 1u);
}

TEST_F(PhoneVolumeRead, PhoneErrorsReachTheFileSystemThroughOneMapping) {
    struct Case {
        const char* name;
        FilesError error;
        NFSSourceError expected;
    };
    const Case cases[] = {
        {"not found", FilesError::notFound(), NFSSourceError::noEntry},
        {"invalid argument", FilesError::invalidName("bad"), NFSSourceError::notSupported},
        {"conflict", FilesError::conflict("taken"), NFSSourceError::exists},
        {"busy or unavailable", FilesError::unreachable(), NFSSourceError::io},
        {"permission", FilesError::permission(), NFSSourceError::io},
        {"a failed integrity check", FilesError::integrity(), NFSSourceError::io},
        {"anything else", FilesError::other("internal"), NFSSourceError::io},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phone->failNext(Call::stat, c.error);
        EXPECT_EQ(failure([this] { return source->attributes("unknown"); }), c.expected);
    }
    // An error that is not a files error at all (a time-out, a closed session) is io too.
    phone->failNext(Call::stat, std::make_exception_ptr(std::runtime_error("timed out")));
    EXPECT_EQ(failure([this] { return source->attributes("unknown"); }), NFSSourceError::io);
}

TEST_F(PhoneVolumeRead, ParentsComeFromTheCacheOrOneStat) {
    const auto dir = phone->addFolder(root, "Docs");
    const auto file = phone->addFile(dir, "a", bytesOf("1"));
    EXPECT_EQ(value([&] { return source->parent(file); }), dir); // never seen: asks once
    EXPECT_EQ(phone->calls(Call::stat), 1u);
    h.advance(1h);
    EXPECT_EQ(value([&] { return source->parent(file); }), dir); // whatever its age
    EXPECT_EQ(phone->calls(Call::stat), 1u);
    list("", 0, 1);
    EXPECT_EQ(value([&] { return source->parent(root); }), ""); // a root's parent is the top level
}

TEST_F(PhoneVolumeRead, TheTopLevelListsTheRootsOnceWithNumberedRepeatedNames) {
    phone->addRoot("Internal", 0, 0);
    phone->addRoot("Internal", 100, 50);
    phone->addRoot("Card", 7, 3);
    const auto page = list("", 0, 1);
    EXPECT_TRUE(page.complete);
    std::vector<std::string> names;
    for (const auto& entry : page.entries) {
        names.push_back(entry.name);
        EXPECT_TRUE(entry.attributes.isDir);
        EXPECT_EQ(entry.attributes.fileid, NFSFileID::of(entry.node));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Internal", "Internal 2", "Internal 3", "Card"}));
    EXPECT_EQ(phone->calls(Call::roots), 1u);
    EXPECT_EQ(value([&] { return source->parent("r2"); }), "");
    EXPECT_EQ(lookup("", "Internal 2").node, "r2");
    EXPECT_EQ(phone->calls(Call::roots), 1u);
}

TEST_F(PhoneVolumeRead, LookupsAnswerFromMemoryWheneverTheyCan) {
    const auto dir = phone->addFolder(root, "Docs");
    phone->addFile(dir, "a.txt", bytesOf("1"));
    list(dir, 0, 10);
    h.advance(1h);
    phone->resetCounts();
    EXPECT_EQ(lookup(dir, "a.txt").name, "a.txt"); // a listed name, whatever the listing's age
    EXPECT_EQ(failure([&] { return source->lookup(dir, ".DS_Store"); }), NFSSourceError::noEntry);
    EXPECT_TRUE(phone->log().empty()); // neither reached the phone
    EXPECT_EQ(failure([&] { return source->lookup(dir, "b.txt"); }), NFSSourceError::noEntry);
    EXPECT_EQ(phone->calls(Call::lookup), 1u); // an ordinary name on an old listing is asked for
    list(dir, 0, 10);
    phone->resetCounts();
    EXPECT_EQ(failure([&] { return source->lookup(dir, "b.txt"); }), NFSSourceError::noEntry);
    EXPECT_TRUE(phone->log().empty()); // a fresh complete listing says it is not there
}

TEST_F(PhoneVolumeRead, APhoneThatCannotLookUpIsPagedUntilTheNameShows) {
    phone->setSupportsLookup(false);
    phone->setPageSize(2);
    const auto dir = phone->addFolder(root, "Docs");
    for (int i = 0; i < 7; ++i)
        phone->addFile(dir, "f" + std::to_string(i), bytesOf("x"));
    EXPECT_EQ(lookup(dir, "f3").name, "f3");
    EXPECT_EQ(phone->calls(Call::list), 2u); // pages f0 f1 and f2 f3; later pages not fetched
    EXPECT_EQ(phone->calls(Call::lookup), 0u);
    EXPECT_EQ(failure([&] { return source->lookup(dir, "nope"); }), NFSSourceError::noEntry);
    EXPECT_EQ(phone->calls(Call::list), 4u);
}

TEST_F(PhoneVolumeRead, AFolderIsListedLazilyPageByPage) {
    const auto dir = phone->addFolder(root, "Big");
    for (int i = 0; i < 1'200; ++i)
        phone->addFile(dir, "f" + std::to_string(i), {});
    auto page = list(dir, 0, 100);
    EXPECT_EQ(page.entries.size(), 500u);
    EXPECT_FALSE(page.complete);
    EXPECT_EQ(phone->calls(Call::list), 1u);
    page = list(dir, 500, 100);
    EXPECT_EQ(page.entries.size(), 500u);
    EXPECT_EQ(page.entries.front().name, "f500");
    EXPECT_EQ(phone->calls(Call::list), 2u);
    page = list(dir, 1'200, 1);
    EXPECT_TRUE(page.entries.empty());
    EXPECT_TRUE(page.complete);
    EXPECT_EQ(phone->calls(Call::list), 3u);
    // Listed items are fresh: their attributes cost nothing.
    attributes(phone->children(dir)[700]);
    EXPECT_EQ(phone->calls(Call::stat), 0u);
}

TEST_F(PhoneVolumeRead, AnOldListingStartsOverOnlyFromTheFirstEntry) {
    const auto dir = phone->addFolder(root, "Big");
    for (int i = 0; i < 1'200; ++i)
        phone->addFile(dir, "f" + std::to_string(i), {});
    list(dir, 0, 100);
    h.advance(31s);
    list(dir, 500, 100); // keeps the old listing: its second page
    EXPECT_EQ(phone->log(Call::list).back().page, "500");
    list(dir, 0, 100); // starts again
    EXPECT_EQ(phone->log(Call::list).back().page, "");
}

TEST_F(PhoneVolumeRead, ConcurrentListingsShareOnePageRequestAndItsError) {
    const auto dir = phone->addFolder(root, "Docs");
    phone->addFile(dir, "a", {});
    phone->hold(Call::list);
    auto one = start([&] { return source->list(dir, 0, 1); });
    auto two = start([&] { return source->list(dir, 0, 1); });
    EXPECT_EQ(phone->calls(Call::list), 1u);
    phone->release(Call::list);
    h.run();
    EXPECT_TRUE(one->succeeded() && two->succeeded());
    EXPECT_EQ(phone->calls(Call::list), 1u);

    const auto other = phone->addFolder(root, "Other");
    phone->hold(Call::list);
    phone->failNext(Call::list, FilesError::unreachable());
    auto three = start([&] { return source->list(other, 0, 1); });
    auto four = start([&] { return source->lookup(other, "x"); });
    phone->setSupportsLookup(false);
    phone->release(Call::list);
    h.run();
    EXPECT_EQ(sourceError(three), NFSSourceError::io);
    EXPECT_EQ(phone->calls(Call::list), 2u);
    // The failed page is asked for again by the next caller, with the same token.
    phone->addFile(other, "x", {});
    EXPECT_EQ(list(other, 0, 1).entries.size(), 1u);
    EXPECT_EQ(phone->log(Call::list).back().page, "");
}

TEST_F(PhoneVolumeRead, UploadsInProgressEndACompleteListingOnce) {
    const auto dir = phone->addFolder(root, "Docs");
    phone->addFile(dir, "b.txt", {});
    const auto upload = create(dir, "a.txt");
    const auto existing = create(dir, "b.txt"); // the phone's own b.txt: no second entry
    EXPECT_EQ(existing.node, phone->childNamed(dir, "b.txt"));
    const auto page = list(dir, 0, 10);
    ASSERT_EQ(page.entries.size(), 2u);
    EXPECT_EQ(page.entries[0].name, "b.txt");
    EXPECT_EQ(page.entries[1].name, "a.txt");
    EXPECT_EQ(page.entries[1].node, upload.node);
    EXPECT_EQ(list(dir, 1, 10).entries.size(), 1u);
    EXPECT_EQ(list(dir, 2, 10).entries.size(), 0u);
}

TEST_F(PhoneVolumeRead, AVanishedFolderIsNoEntryOrNotDirAndItsListingIsDropped) {
    const auto dir = phone->addFolder(root, "Gone");
    list(dir, 0, 1);
    h.advance(31s);
    phone->erase(dir);
    EXPECT_EQ(failure([&] { return source->list(dir, 0, 1); }), NFSSourceError::noEntry);

    VLItem file = itemRecord("now-a-file", root, "x", false, 3, 0);
    phone->putItem(file);
    phone->scriptPages("now-a-file",
                       [](const std::string&) -> PhoneFolderPage { throw FilesError::notFound(); });
    EXPECT_EQ(failure([&] { return source->list("now-a-file", 0, 1); }), NFSSourceError::notDir);
}

TEST_F(PhoneVolumeRead, NamesTheKernelCannotTakeAndIdsThatNameNothingAreLeftOut) {
    const auto dir = phone->addFolder(root, "Docs");
    phone->scriptPages(dir, [dir](const std::string&) {
        PhoneFolderPage page;
        for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
                 {"ok", "fine.txt"},
                 {"dot", "."},
                 {"dotdot", ".."},
                 {"slash", "a/b"},
                 {"nul", std::string("a\0b", 3)},
                 {"empty", ""},
                 {"", "no id"},
                 {std::string("\0w1", 3), "temporary-looking id"},
                 {"long", std::string(256, 'x')}}) {
            VLItem item = itemRecord(id, dir, name, false, 1, 0);
            page.items.push_back(item);
        }
        return page;
    });
    const auto page = list(dir, 0, 100);
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].name, "fine.txt");
    EXPECT_TRUE(page.complete);
}

TEST_F(PhoneVolumeRead, ARepeatedNameInAListingKeepsItsFirstItem) {
    const auto dir = phone->addFolder(root, "Docs");
    phone->setSupportsLookup(false);
    phone->scriptPages(dir, [dir](const std::string& token) {
        PhoneFolderPage page;
        if (token.empty()) {
            page.items = {itemRecord("a1", dir, "a", false, 1, 0), itemRecord("b", dir, "b", false, 2, 0),
                          itemRecord("a2", dir, "a", false, 3, 0)};
            page.nextPage = "second";
        } else {
            page.items = {itemRecord("a3", dir, "a", true, 0, 0), itemRecord("c", dir, "c", false, 4, 0)};
        }
        return page;
    });
    const auto page = list(dir, 0, 100);
    std::vector<std::string> shown;
    for (const auto& entry : page.entries)
        shown.push_back(entry.name + "=" + entry.node);
    EXPECT_EQ(shown, (std::vector<std::string>{"a=a1", "b=b", "c=c"}));
    EXPECT_TRUE(page.complete);
    EXPECT_EQ(lookup(dir, "a").node, "a1");
    EXPECT_EQ(lookup(dir, "a").attributes.size, 1u);
}

TEST_F(PhoneVolumeRead, EmptyPagesThatPromiseMoreAreFollowed) {
    const auto dir = phone->addFolder(root, "Sparse");
    const auto last = FolderPaging::maxEmptyPages - 1; // the most empty pages in a row that may come
    phone->scriptPages(dir, [dir, last](const std::string& token) {
        const auto number = token.empty() ? 0 : std::stoul(token);
        PhoneFolderPage page;
        if (number == last) {
            page.items.push_back(itemRecord("late", dir, "late.txt", false, 1, 0));
        } else {
            page.nextPage = std::to_string(number + 1);
        }
        return page;
    });
    const auto page = list(dir, 0, 100);
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].name, "late.txt");
    EXPECT_TRUE(page.complete);
    EXPECT_EQ(phone->calls(Call::list), last + 1);
}

TEST_F(PhoneVolumeRead, PagingThatTheComputerCouldFollowForeverStopsWithIo) {
    struct Case {
        const char* name;
        std::function<PhoneFolderPage(const std::string&)> pages;
        std::size_t requests;
    };
    auto oneItem = [](const std::string& id) {
        PhoneFolderPage page;
        page.items.push_back(itemRecord(id, "loop", id, false, 1, 0));
        return page;
    };
    const Case cases[] = {
        {"the same token again",
         [&](const std::string&) {
             auto page = oneItem("a");
             page.nextPage = "t";
             return page;
         },
         2},
        {"empty pages that keep promising more",
         [](const std::string& token) {
             PhoneFolderPage page;
             page.nextPage = token + "x";
             return page;
         },
         FolderPaging::maxEmptyPages},
        {"tokens going round",
         [&](const std::string& token) {
             auto page = oneItem("i" + token);
             page.nextPage = token == "a" ? "b" : "a";
             return page;
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeRig rig;
        rig.phone->addFolder(rig.root, "loop");
        rig.phone->scriptPages("loop", c.pages);
        auto emptyFill = [&] { return rig.source->list("loop", 0, 1'000'000); };
        EXPECT_EQ(rig.failure(emptyFill), NFSSourceError::io);
        EXPECT_EQ(rig.phone->calls(Call::list), c.requests);
    }
}

TEST_F(PhoneVolumeRead, ReadsOfSideFilesPhoneFilesAndUploads) {
    const auto dir = phone->addFolder(root, "Docs");
    const auto file = phone->addFile(dir, "a.bin", patterned(100));
    const auto side = create(dir, "._a.bin");
    write(side.node, 0, bytesOf("0123456789"));
    struct Case {
        const char* name;
        std::string node;
        std::uint64_t offset;
        std::uint32_t count;
        std::size_t length;
        bool eof;
    };
    const Case cases[] = {
        {"a side file's tail", side.node, 8, 5, 2, true},
        {"past a side file's end", side.node, 20, 5, 0, true},
        {"inside a phone file", file, 10, 20, 20, false},
        {"a phone file up to its end", file, 90, 20, 10, true},
        {"at a phone file's end", file, 100, 5, 0, true},
        {"no bytes asked for", file, 50, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = value([&] { return source->read(c.node, c.offset, c.count); });
        EXPECT_EQ(result.bytes().size(), c.length);
        EXPECT_EQ(result.eof, c.eof);
    }
    const auto middle = value([&] { return source->read(file, 10, 5); });
    const auto contents = patterned(100);
    EXPECT_EQ(Bytes(middle.bytes().begin(), middle.bytes().end()),
              Bytes(contents.begin() + 10, contents.begin() + 15));
    const auto upload = create(dir, "new.txt");
    const auto empty = value([&] { return source->read(upload.node, 0, 10); });
    EXPECT_TRUE(empty.bytes().empty());
    EXPECT_TRUE(empty.eof);
    EXPECT_EQ(failure([&] { return source->read("unknown", 0, 10); }), NFSSourceError::noEntry);
}

TEST_F(PhoneVolumeRead, AFileChangedOnThePhoneIsNeverReadFromOldChunks) {
    const auto file = phone->addFile(root, "a.bin", bytesOf("AAAAAAAAAA"));
    auto read = [&] {
        const auto result = value([&] { return source->read(file, 0, 100); });
        return std::string(asText(result.bytes()));
    };
    EXPECT_EQ(read(), "AAAAAAAAAA");
    phone->setContents(file, bytesOf("BBBBBBBBBB")); // same size, new content version
    EXPECT_EQ(read(), "AAAAAAAAAA");                 // metadata still fresh: nothing says it changed
    h.advance(31s);
    EXPECT_EQ(read(), "BBBBBBBBBB"); // the new record names new content
    EXPECT_EQ(phone->calls(Call::read), 2u);
}

TEST_F(PhoneVolumeRead, SpaceIsThatOfTheFirstRootAboveWithAKnownTotal) {
    const auto zero = phone->addRoot("Zero", 0, 0);
    const auto dir = phone->addFolder(root, "Docs");
    const auto file = phone->addFile(dir, "a", {});
    const auto inZero = phone->addFile(zero, "b", {});
    auto space = [&](const std::string& node) { return value([&] { return source->space(node); }); };
    EXPECT_EQ(space(file), (NFSSpace{64ull << 30, 10ull << 30}));
    EXPECT_EQ(phone->calls(Call::roots), 1u); // the roots were listed first
    EXPECT_EQ(space(inZero), std::nullopt);
    EXPECT_EQ(space(""), std::nullopt);
    const auto upload = create(dir, "new");
    EXPECT_EQ(space(upload.node), (NFSSpace{64ull << 30, 10ull << 30}));
    phone->failNext(Call::stat, FilesError::unreachable());
    EXPECT_EQ(space("unknown"), std::nullopt); // a parent that cannot be found answers nothing
}

// A phone that names item after item in one folder: the listing stops at its cap, and what is kept of
// the folder stays within a bound however many items the phone offers.
TEST(PhoneVolumeBounds, AFolderOfTensOfThousandsOfItemsIsListedUpToTheCapInBoundedMemory) {
    constexpr std::size_t cap = 2'000;
    constexpr std::size_t offered = 50'000; // 100 pages of 500
    VolumeRig rig(64u << 20, 1u << 20, [](PhoneVolumeSource::Options& options) {
        options.maxListingItems = cap;
        options.maxRecords = cap;
    });
    const auto dir = rig.phone->addFolder(rig.root, "Flood");
    rig.phone->scriptPages(dir, [dir](const std::string& token) {
        const auto number = token.empty() ? 0 : std::stoul(token);
        PhoneFolderPage page;
        for (std::size_t i = 0; i < 500; ++i) {
            const auto id = "flood-" + std::to_string(number * 500 + i);
            page.items.push_back(itemRecord(id, dir, id + ".jpg", false, 1'000, 0));
        }
        if ((number + 1) * 500 < offered) page.nextPage = std::to_string(number + 1);
        return page;
    });
    rig.phone->keepLog(false);
    const auto before = heapInUse();
    const auto page = rig.list(dir, 0, offered);
    const auto grown = static_cast<std::int64_t>(heapInUse()) - static_cast<std::int64_t>(before);
    EXPECT_TRUE(page.complete);
    EXPECT_EQ(page.entries.size(), cap);
    EXPECT_EQ(rig.phone->calls(Call::list), cap / 500 + 1) << "no page asked for beyond the cap";
    // The page handed back is part of what was measured: about 2,000 entries of the listing and
    // the page, and 2,000 records, far less than what 50,000 would hold.
    EXPECT_LT(grown, 4 << 20) << offered << " items offered";
}

// A folder of hundreds of thousands of items offered, read the way the kernel reads a folder, a page at
// a time, twice (the second walk reads the listing complete by then), with the production caps: the
// peak heap growth stays within a small multiple of the bytes the phone sent (it sends only until
// the listing's cap), and the items listed are answered from memory. Items as a phone lists photos
// (an id, its folder, a name, a size) and the cheapest items a phone can send (an id and a name of a
// few bytes, nothing else, where what an item's place in the listing costs weighs most) both stay
// within twice their bytes.
TEST(PhoneVolumeBounds, AFolderOfHundredsOfThousandsOfItemsCostsAFewTimesTheBytesSent) {
    struct Case {
        const char* name;
        void (*fill)(VLItem&, std::size_t number, const std::string& dir);
        std::size_t wireAtMost; // bytes an item takes on the wire
        double ratio;
    };
    const Case cases[] = {
        {"photos",
         [](VLItem& item, std::size_t number, const std::string& dir) {
             item.set_item_id("flood-" + std::to_string(number));
             item.set_parent_id(dir);
             item.set_name(item.item_id() + ".jpg");
             item.set_size(1'000);
         },
         48, 2.0},
        {"the cheapest",
         [](VLItem& item, std::size_t number, const std::string&) {
             item.set_item_id(std::to_string(number));
             item.set_name(item.item_id());
         },
         18, 2.0},
    };
    constexpr std::size_t offered = 300'000; // 600 pages of 500
    const auto cap = PhoneVolumeSource::Options{}.maxListingItems;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeRig rig;
        const auto dir = rig.phone->addFolder(rig.root, "Flood");
        rig.phone->keepLog(false);
        std::size_t sent = 0;
        std::size_t peak = 0;
        std::size_t before = 0;
        auto sample = [&] {
            const auto now = heapInUse();
            peak = std::max(peak, now > before ? now - before : 0);
        };
        rig.phone->scriptPages(dir, [&](const std::string& token) {
            sample();
            const auto number = token.empty() ? 0 : std::stoul(token);
            VLListDirReply reply;
            for (std::size_t i = 0; i < filesPageSize; ++i)
                c.fill(*reply.add_items(), number * filesPageSize + i, dir);
            if ((number + 1) * filesPageSize < offered) reply.set_next_page_token(std::to_string(number + 1));
            sent += reply.ByteSizeLong();
            PhoneFolderPage page;
            page.items.assign(reply.items().begin(), reply.items().end());
            page.nextPage = reply.next_page_token();
            return page;
        });
        auto walk = [&](std::uint64_t batch) {
            std::size_t listed = 0;
            for (bool complete = false; !complete;) {
                const auto page = rig.list(dir, listed, batch);
                listed += page.entries.size();
                complete = page.complete || page.entries.empty();
                sample();
            }
            return listed;
        };
        before = heapInUse();
        EXPECT_EQ(walk(4'096), cap);
        EXPECT_EQ(walk(200), cap);
        ::testing::Test::RecordProperty(std::string(c.name) + " sent", std::to_string(sent));
        ::testing::Test::RecordProperty(std::string(c.name) + " peak", std::to_string(peak));
        EXPECT_LE(sent, (cap + filesPageSize) * c.wireAtMost) << "the items were as cheap as meant";
        EXPECT_LE(static_cast<double>(peak), c.ratio * static_cast<double>(sent))
            << "sent " << sent << ", peak " << peak;

        VLItem listed;
        c.fill(listed, 12'345, dir);
        const auto stats = rig.phone->calls(Call::stat);
        EXPECT_EQ(rig.attributes(listed.item_id()),
                  (NFSAttributes{false, listed.size(), 0, NFSFileID::of(listed.item_id())}));
        EXPECT_EQ(rig.value([&] { return rig.source->parent(listed.item_id()); }), listed.parent_id());
        EXPECT_EQ(rig.lookup(dir, listed.name()).node, listed.item_id());
        EXPECT_EQ(rig.phone->calls(Call::stat), stats) << "listed items are answered from memory";
    }
}

// Item records are kept by use: stat after stat of new items keeps at most the cap, the least
// recently used going first; one that went costs one stat again when it is next needed.
TEST(PhoneVolumeBounds, ItemRecordsAreKeptByUseUpToTheirCap) {
    constexpr std::size_t cap = 1'000;
    constexpr std::size_t files = 20'000;
    VolumeRig rig(64u << 20, 1u << 20, [](PhoneVolumeSource::Options& options) { options.maxRecords = cap; });
    std::vector<std::string> ids;
    ids.reserve(files);
    for (std::size_t i = 0; i < files; ++i)
        ids.push_back(rig.phone->addFile(rig.root, "f" + std::to_string(i), Bytes{1}));
    rig.phone->keepLog(false);
    const auto before = heapInUse();
    // One task for all of them: the harness keeps every task it started.
    auto statAll = [&]() -> Awaitable<void> {
        for (const auto& id : ids)
            co_await rig.source->attributes(id);
    };
    EXPECT_TRUE(rig.start(std::move(statAll))->succeeded());
    const auto grown = static_cast<std::int64_t>(heapInUse()) - static_cast<std::int64_t>(before);
    EXPECT_LT(grown, 1 << 20) << files << " items looked at";

    const auto stats = rig.phone->calls(Call::stat);
    rig.attributes(ids.back()); // among the most recent: answered from memory
    EXPECT_EQ(rig.phone->calls(Call::stat), stats);
    rig.attributes(ids.front()); // long gone: asked for again
    EXPECT_EQ(rig.phone->calls(Call::stat), stats + 1);
}
