#include "FeatureNotifications/AppIconCache.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

using namespace velmora;
using namespace velmora::test;

namespace {

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

TEST(AppIconCache, StoresUnderTheLowercaseHexOfTheReference) {
    TempDir dir;
    AppIconCache cache(dir.path / "a" / "b" / "icons");
    EXPECT_TRUE(std::filesystem::is_directory(cache.directory()));
    const Bytes ref{0x01, 0xab};
    EXPECT_EQ(cache.url(ref), std::nullopt);
    cache.store(ref, asBytes("png one"));
    ASSERT_EQ(cache.url(ref), cache.directory() / "01ab.png");
    EXPECT_EQ(contents(*cache.url(ref)), "png one");
    cache.store(ref, asBytes("png two"));
    EXPECT_EQ(contents(*cache.url(ref)), "png two");
    struct stat info {};
    ASSERT_EQ(::stat(cache.url(ref)->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing is left beside the icon.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache.directory()), {}), 1);
}

TEST(AppIconCache, ReferencesThatNameNoFileAreIgnored) {
    TempDir dir;
    AppIconCache cache(dir.path);
    for (const auto& ref : {Bytes{}, Bytes(65, 0xff)}) {
        cache.store(ref, asBytes("png"));
        EXPECT_EQ(cache.url(ref), std::nullopt);
    }
    EXPECT_TRUE(AppIconCache::isValidRef(Bytes(64, 1)));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 0);
}

TEST(AppIconCache, AnUnwritableDirectoryLeavesTheCacheEmpty) {
    TempDir dir;
    const auto file = dir.path / "file";
    std::ofstream(file) << "x";
    AppIconCache cache(file / "icons"); // a directory below a file cannot be made
    cache.store(Bytes{1}, asBytes("png"));
    EXPECT_EQ(cache.url(Bytes{1}), std::nullopt);
}

// A phone must not fill the disk: an icon over the bound is refused, and the directory keeps to its
// total and its file count by removing the least recently written icons first.
TEST(AppIconCache, KeepsToItsBoundsOldestFirst) {
    struct Case {
        const char* name;
        AppIconCache::Limits limits;
        std::vector<Bytes> kept; // after storing refs 1 to 4, each 10 bytes
    };
    const std::vector<Case> cases = {
        {"total bytes", {.maxIconBytes = 10, .maxTotalBytes = 25, .maxFiles = 100}, {Bytes{3}, Bytes{4}}},
        {"file count",
         {.maxIconBytes = 10, .maxTotalBytes = 1000, .maxFiles = 3},
         {Bytes{2}, Bytes{3}, Bytes{4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        AppIconCache cache(dir.path, c.limits);
        EXPECT_FALSE(cache.store(Bytes{9}, asBytes(std::string(11, 'p'))));
        EXPECT_EQ(cache.url(Bytes{9}), std::nullopt);
        const auto start = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        for (std::uint8_t ref = 1; ref <= 4; ++ref) {
            EXPECT_TRUE(cache.store(Bytes{ref}, asBytes(std::string(10, 'p'))));
            // Distinct write times, oldest first, whatever the file system's clock resolution.
            if (auto path = cache.url(Bytes{ref}))
                std::filesystem::last_write_time(*path, start + std::chrono::minutes(ref));
        }
        std::vector<Bytes> kept;
        for (std::uint8_t ref = 1; ref <= 4; ++ref)
            if (cache.url(Bytes{ref})) kept.push_back(Bytes{ref});
        EXPECT_EQ(kept, c.kept);
    }
}
