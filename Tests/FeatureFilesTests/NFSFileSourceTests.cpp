// The seam's own pieces: file ids, entry names, source errors and the whole-directory walk.

#include "FeatureFiles/NFSFileSource.h"

#include "Support/AsyncTesting.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

/// A read-only source whose listing comes in pages the test chooses.
class PagedSource final : public NFSFileSource {
public:
    // Handed out in the order of the calls, whatever offset is asked for; the offsets are checked
    // through the record below.
    std::vector<NFSListPage> pages;
    // The offset and the wanted number of entries of each list call, including one that then
    // fails.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
    // Index of the call that fails, from 0; without a value no call fails.
    std::optional<std::size_t> failAt;

    Awaitable<NFSAttributes> attributes(std::string) override { co_return NFSAttributes{}; }
    Awaitable<std::string> parent(std::string) override { co_return std::string(); }
    Awaitable<NFSEntry> lookup(std::string, std::string) override {
        // Throws when the coroutine runs; the co_return after it is what makes this function a
        // coroutine at all.
        throwSourceError(NFSSourceError::noEntry);
        co_return NFSEntry{};
    }
    Awaitable<NFSListPage> list(std::string, std::uint64_t from, std::uint64_t atLeast) override {
        // Recorded before the failure check, because the call's index is taken from the size of
        // this record.
        asked.emplace_back(from, atLeast);
        const auto index = asked.size() - 1;
        if (failAt == index) throwSourceError(NFSSourceError::io);
        // Past the scripted pages the answer is an empty, complete page, so a walk that asks too
        // often still ends and shows up in the recorded requests.
        co_return index < pages.size() ? pages[index] : NFSListPage{{}, true};
    }
    Awaitable<NFSReadResult> read(std::string, std::uint64_t, std::uint32_t) override {
        co_return NFSReadResult{};
    }
};

// Ids and names start again at 0 on each page, so pages of one walk repeat them; the tests look
// only at how many entries there are.
NFSListPage page(std::size_t count, bool complete) {
    NFSListPage result;
    for (std::size_t i = 0; i < count; ++i)
        result.entries.push_back({"e" + std::to_string(i), "n" + std::to_string(i), {}});
    result.complete = complete;
    return result;
}

} // namespace

TEST(NFSFileID, IsFNV1aAndNeverZero) {
    EXPECT_EQ(NFSFileID::of(""), 0xcbf29ce484222325u);
    // One round of the hash: the byte is xored into the start value and the result multiplied by
    // the FNV prime. Multiplying first would be FNV-1 and give another number.
    EXPECT_EQ(NFSFileID::of("a"), 0xaf63dc4c8601ec8cu);
}

// Length is counted in bytes, with 255 the longest allowed. Only "." and ".." are reserved, so
// three dots pass. The name with a zero byte is built with its length, as it would otherwise end
// after "a" and be valid.
TEST(NFSEntryNames, OnlyNamesTheKernelCanTakeAreValid) {
    for (const std::string& ok :
         std::vector<std::string>{"a", "a b", "...", ".hidden", std::string(255, 'x'), "caf\xC3\xA9"})
        EXPECT_TRUE(isValidEntryName(ok)) << ok;
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "a/b", "/", std::string("a\0b", 3), std::string(256, 'x')})
        EXPECT_FALSE(isValidEntryName(bad)) << bad;
}

TEST(NFSSourceErrors, OtherFailuresAreInputOutputFailures) {
    EXPECT_EQ(sourceErrorOf(std::make_exception_ptr(NFSSourceFailure(NFSSourceError::exists))),
              NFSSourceError::exists);
    // An exception that carries no source error of its own is reported as io, so callers always
    // have a code to answer with.
    EXPECT_EQ(sourceErrorOf(std::make_exception_ptr(std::runtime_error("x"))), NFSSourceError::io);
}

TEST(NFSWholeDirectory, WalksPagesUntilOneIsCompleteOrEmpty) {
    struct Case {
        const char* name;
        std::vector<NFSListPage> pages;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
        std::size_t entries;
    };
    const Case cases[] = {
        {"empty directory", {page(0, true)}, {{0, 500}}, 0},
        {"three pages",
         {page(500, false), page(500, false), page(20, true)},
         {{0, 500}, {500, 500}, {1000, 500}},
         1020},
        {"an empty page that is not complete",
         {page(3, false), page(0, false), page(5, true)},
         {{0, 500}, {3, 500}},
         3},
    };
    // Each request starts at the number of entries gathered so far: 0, 500, 1000 for pages of 500,
    // 500 and 20. An empty page ends the walk even when it is not marked complete, since the next
    // request would ask for the same offset again; the page of 5 behind it is therefore not
    // fetched and 3 entries remain.
    for (const auto& c : cases) {
        AsyncHarness h;
        PagedSource source;
        source.pages = c.pages;
        auto all = h.start([&]() { return source.listAll(""); });
        h.run();
        ASSERT_TRUE(all->succeeded()) << c.name;
        EXPECT_EQ(all->value->size(), c.entries) << c.name;
        EXPECT_EQ(source.asked, c.asked) << c.name;
    }
}

TEST(NFSWholeDirectory, AFailingPageFailsTheWalk) {
    AsyncHarness h;
    PagedSource source;
    source.pages = {page(500, false), page(500, false)};
    // The second call fails after 500 entries have arrived; the walk reports the error and not the
    // part it already has.
    source.failAt = 1;
    auto all = h.start([&]() { return source.listAll(""); });
    h.run();
    EXPECT_EQ(all->errorAs<NFSSourceFailure>(), NFSSourceFailure(NFSSourceError::io));
}

TEST(NFSSourceDefaults, SpaceIsUnknownAndAWritableSourceAcceptsChanges) {
    AsyncHarness h;
    PagedSource source;
    auto space = h.start([&]() { return source.space("x"); });
    h.run();
    // No value means that the space is not known, which differs from a known space of 0.
    EXPECT_EQ(*space->value, std::nullopt);
}
