// The volume decorator over the in-memory source, AppleDouble Finder information and page-aligned
// transfer ranges.

#include "NFSTesting.h"

#include "Support/AsyncTesting.h"
#include "VelmoraNFS/VolumeDecor.h"
#include "VelmoraProtocol/NFSFileID.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// Checks a decorator that lays a few files of its own over another file source, along with the
// Finder information bytes and the transfer range arithmetic. The fixture stacks the decorator on
// a recording probe over four in-memory files. Tests run each asynchronous call to its end through
// the harness, then compare the outcome and, for listings, the position and count that reached the
// base. The last two tests need no fixture.
struct VolumeDecorTest : ::testing::Test {
    AsyncHarness h;
    std::shared_ptr<ProbeSource> base = std::make_shared<ProbeSource>();
    std::shared_ptr<VolumeDecor> decor;
    std::vector<std::string> baseNames{"one", "two", "three", "four"};

    void SetUp() override {
        for (const auto& name : baseNames)
            base->inner->addFile("", name, toBytes(name));
        // `._x` answers a lookup but is left out of the root listing, so the listed files take
        // positions 0 and 1 and the base's files start at 2.
        decor = std::make_shared<VolumeDecor>(
            base, std::map<std::string, Bytes>{
                      {".VolumeIcon.icns", Bytes(10, 7)}, {".a", toBytes("aa")}, {"._x", toBytes("x")}});
    }

    // Drives the harness before returning, so callers can read the outcome at once and bodies can
    // capture locals by reference.
    template <class Body>
    auto run(Body body) {
        auto out = h.start(std::move(body));
        h.run();
        return out;
    }

    std::vector<std::string> names(std::uint64_t from, std::uint64_t atLeast) {
        auto out = run([&] { return decor->list("", from, atLeast); });
        EXPECT_TRUE(out->succeeded());
        std::vector<std::string> result;
        for (const auto& entry : out->value->entries)
            result.push_back(entry.name);
        return result;
    }

    // Gives nullopt when the outcome holds no NFSSourceFailure, so a call that succeeds or fails
    // in another way never matches an expected error.
    template <class T>
    std::optional<NFSSourceError> errorOf(const std::shared_ptr<Outcome<T>>& out) {
        const auto failure = out->template errorAs<NFSSourceFailure>();
        if (!failure) return std::nullopt;
        return failure->error();
    }
};

TEST_F(VolumeDecorTest, ListsItsFilesBeforeTheBasesAndPagesAcrossBoth) {
    EXPECT_EQ(decor->listed(), (std::vector<std::string>{".VolumeIcon.icns", ".a"}));
    EXPECT_EQ(names(0, 100),
              (std::vector<std::string>{".VolumeIcon.icns", ".a", "one", "two", "three", "four"}));
    // Position 1 is the second decor file, which fills one of the two entries wanted. The base is
    // asked for the other, from its own position 0.
    EXPECT_EQ(names(1, 2), (std::vector<std::string>{".a", "one"}));
    EXPECT_EQ(base->listCalls().back(), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
    // Never fewer than one entry is asked of the base.
    (void)names(0, 1);
    EXPECT_EQ(base->listCalls().back(), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
    // With two decor files in front, position 5 is the base's 5 - 2 = 3. No decor file was served,
    // so the count of 10 goes through unreduced.
    EXPECT_EQ(names(5, 10), (std::vector<std::string>{"four"}));
    EXPECT_EQ(base->listCalls().back(), (std::pair<std::uint64_t, std::uint64_t>{3, 10}));
}

TEST_F(VolumeDecorTest, ServesItsFilesReadOnly) {
    auto found = run([&] { return decor->lookup("", "._x"); });
    ASSERT_TRUE(found->succeeded());
    EXPECT_EQ(found->value->node, "#._x");
    auto attrs = run([&] { return decor->attributes("#.VolumeIcon.icns"); });
    EXPECT_EQ(*attrs->value, (NFSAttributes{false, 10, 0, NFSFileID::of("#.VolumeIcon.icns")}));
    auto parent = run([&] { return decor->parent("#.a"); });
    EXPECT_EQ(*parent->value, "");

    struct Read {
        std::uint64_t offset;
        Bytes bytes;
        bool eof;
    };
    // Reads are cut at the 10 bytes of content: 2 remain from offset 8, and offset 12, past the
    // end, gives an empty result with eof set, not an error.
    for (const auto& r : std::vector<Read>{{0, Bytes(10, 7), true}, {8, Bytes(2, 7), true}, {12, {}, true}}) {
        auto out = run([&] { return decor->read("#.VolumeIcon.icns", r.offset, 100); });
        ASSERT_TRUE(out->succeeded());
        EXPECT_EQ(Bytes(out->value->bytes().begin(), out->value->bytes().end()), r.bytes) << r.offset;
        EXPECT_EQ(out->value->eof, r.eof);
    }
    base->inner->setSpace(NFSSpace{100, 50});
    auto space = run([&] { return decor->space("#.a"); });
    EXPECT_EQ(*space->value, (std::optional<NFSSpace>{NFSSpace{100, 50}}));

    EXPECT_EQ(errorOf(run([&] { return decor->create("", ".a", false); })), NFSSourceError::exists);
    EXPECT_EQ(errorOf(run([&] { return decor->mkdir("", ".a"); })), NFSSourceError::exists);
    EXPECT_EQ(errorOf(run([&] { return decor->write("#.a", 0, Bytes{1}); })), NFSSourceError::notSupported);
    EXPECT_EQ(errorOf(run([&] { return decor->setSize("#.a", 0); })), NFSSourceError::notSupported);
    EXPECT_EQ(errorOf(run([&] { return decor->commit("#.a"); })), NFSSourceError::notSupported);
    EXPECT_EQ(errorOf(run([&] { return decor->remove("", ".a", false); })), NFSSourceError::notSupported);
    // A decor name as the target is enough for refusal, although the source is a base file. That
    // file must stay put for the next rename.
    EXPECT_EQ(errorOf(run([&] { return decor->rename("", "one", "", ".a"); })), NFSSourceError::notSupported);
    // Everything else passes through.
    EXPECT_TRUE(run([&] { return decor->rename("", "one", "", "uno"); })->succeeded());
    EXPECT_TRUE(base->inner->find("uno"));
}

TEST_F(VolumeDecorTest, RefusesEveryChangeOverAReadOnlyBase) {
    base->inner->setWritable(false);
    EXPECT_FALSE(decor->canWrite());
    EXPECT_EQ(errorOf(run([&] { return decor->create("", "new", false); })), NFSSourceError::notSupported);
    EXPECT_EQ(errorOf(run([&] { return decor->mkdir("", "new"); })), NFSSourceError::notSupported);
    EXPECT_EQ(errorOf(run([&] { return decor->remove("", "one", false); })), NFSSourceError::notSupported);
    // The name clash is reported ahead of the read-only base, so this is `exists` where a new name
    // gives `notSupported`.
    EXPECT_EQ(errorOf(run([&] { return decor->create("", ".VolumeIcon.icns", true); })),
              NFSSourceError::exists);
}

TEST(AppleDouble, CarriesOnlyFinderInformation) {
    const auto plain = AppleDouble::finderInfo(false);
    const Bytes header{0,   5,   0x16, 7,   0,   2,   0,   0, 'M', 'a', 'c', ' ', 'O', 'S', ' ', 'X', ' ',
                       ' ', ' ', ' ',  ' ', ' ', ' ', ' ', 0, 2,   0,   0,   0,   9,   0,   0,   0,   50,
                       0,   0,   0,    32,  0,   0,   0,   2, 0,   0,   0,   82,  0,   0,   0,   0};
    ASSERT_EQ(plain.size(), 82u);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 50), header);
    EXPECT_EQ(Bytes(plain.begin() + 50, plain.end()), Bytes(32, 0));
    auto icon = AppleDouble::finderInfo(true);
    // The information starts at byte 50, so this is its byte 8. Clearing it and comparing proves
    // that the icon variant differs nowhere else.
    EXPECT_EQ(icon[58], 0x04);
    icon[58] = 0;
    EXPECT_EQ(icon, plain);
}

TEST(TransferRanges, CutsPageAlignedPieces) {
    using R = TransferRanges::Range;
    struct Case {
        std::uint64_t offset, length, fileSize, chunk;
        std::vector<R> expected;
    };
    // Starts round down and ends round up to 4096, whatever the chunk size, and the end is then
    // clipped to the file size: 5000 to 5100 becomes 4096 to 8192, or 1904 bytes in a 6000-byte
    // file. An offset at the end of the file still yields its partial page (8000), but nothing
    // when it is already aligned (8192). The huge values would wrap around if lengths were added
    // or ends rounded up unchecked.
    const std::vector<Case> cases = {
        {5000, 100, 1000000, 4096, {{4096, 4096}}},
        {5000, 100, 6000, 4096, {{4096, 1904}}},
        {0, 10000, 1 << 30, 4096, {{0, 4096}, {4096, 4096}, {8192, 4096}}},
        {8192, 10, 8192, 4096, {}},
        {8000, 10, 8000, 4096, {{4096, 3904}}},
        {0, ~std::uint64_t{0}, 10000, 8192, {{0, 8192}, {8192, 1808}}},
        {~std::uint64_t{0} - 10, 5, ~std::uint64_t{0}, 1 << 20, {{~std::uint64_t{0} - 4095, 4095}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TransferRanges::ranges(c.offset, c.length, c.fileSize, c.chunk), c.expected) << c.offset;
    // File times count 100-nanosecond steps from 1601, so one Unix second adds 10,000,000.
    EXPECT_EQ(TransferRanges::windowsFileTime(0), 116444736000000000);
    EXPECT_EQ(TransferRanges::windowsFileTime(1), 116444736010000000);
}

} // namespace
