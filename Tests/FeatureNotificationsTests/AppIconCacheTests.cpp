#include "FeatureNotifications/AppIconCache.h"

#include "TempDir.h"

#include <gtest/gtest.h>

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
