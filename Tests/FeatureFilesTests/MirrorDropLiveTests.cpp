// Dropped files uploaded to the simulated phone over real TLS and the files bulk channel: where
// they go, the names they get, the progress reported over the whole drop.

#include "LiveRig.h"

#include "FeatureFiles/MirrorDrop.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <unistd.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// Runs whole drops through MirrorDrop::upload against a LiveRig and compares what the upload
// returns with what the rig's files hold and which requests they counted. A test first gives the
// rig its storage roots, then makes local files in a DropFolder and hands their paths to drop(),
// which waits for the end and returns the outcome together with the progress values in the order
// they came. DropFolder owns a fresh temporary directory and deletes it with all its content when
// the test leaves scope, so it has to outlive the drops that read from it.
struct DropFolder {
    std::filesystem::path path;
    DropFolder() {
        // Kept in a non-const string because mkdtemp writes the name it chose over the six X
        // characters in place.
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-drop-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~DropFolder() {
        // The overload taking an error code does not throw on a file system error; an exception
        // leaving a destructor would end the whole test run.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    /// A file `name` in a subfolder `sub` of its own (so that equal names can be dropped together).
    std::filesystem::path file(const std::string& sub, const std::string& name, std::size_t size) {
        std::filesystem::create_directories(path / sub);
        const auto at = path / sub / name;
        std::ofstream out(at, std::ios::binary);
        // The size alone decides the content, so byte totals can be worked out from the calls;
        // size 0 gives an empty file. The stream closes on return, before an upload opens the
        // path.
        out << std::string(size, 'x');
        return at;
    }
    std::filesystem::path folder(const std::string& name) {
        std::filesystem::create_directories(path / name);
        return path / name;
    }
};

struct Drop {
    LiveOutcome<DropResult> outcome;
    std::vector<DropProgress> progress;
};

Drop drop(LiveRig& rig, std::vector<std::filesystem::path> paths) {
    Drop result;
    // Owned by the callback as well as by this function: a report that comes after await() has
    // given up on a drop still writes to a live list. The mutex covers reports made on another
    // thread than the test's.
    auto seen = std::make_shared<std::pair<std::mutex, std::vector<DropProgress>>>();
    auto report = [seen](const DropProgress& progress) {
        std::lock_guard lock(seen->first);
        seen->second.push_back(progress);
    };
    result.outcome =
        rig.await([&rig, paths, report]() { return MirrorDrop::upload(paths, *rig.client, report); });
    // Taken again for the copy, since a drop that did not end may still be reporting.
    std::lock_guard lock(seen->first);
    result.progress = seen->second;
    return result;
}

} // namespace

TEST(MirrorDropLive, FilesGoToDownloadVelmoraUnderNamesTheFolderDoesNotHold) {
    LiveRig rig;
    DropFolder local;
    const auto root = rig.files->addRoot("Internal storage", 0, 0, VLRoot::INTERNAL);
    const auto download = rig.files->addFolder(root, "Download");
    const auto existing = rig.files->addFolder(download, "Velmora");
    // Takes the plain name on the phone before the drop begins, so neither dropped file can keep
    // it.
    rig.files->addFile(existing, "a.txt", toBytes("old"));
    const auto one = local.file("one", "a.txt", 3);
    const auto two = local.file("two", "a.txt", 5);
    const auto skipped = local.folder("just a folder");
    // The folder stands between the two files to show that a skipped entry takes no place in the
    // numbering: the second file is still reported as index 1 of 2.
    auto result = drop(rig, {one, skipped, two});
    ASSERT_TRUE(result.outcome.value) << (result.outcome.error ? "failed" : "did not end");
    const auto& dropped = *result.outcome.value;
    EXPECT_EQ(dropped.folderPath, "Download/Velmora");
    EXPECT_EQ(dropped.skippedFolders, 1);
    ASSERT_EQ(dropped.uploaded.size(), 2u);
    // "a.txt" is held by the phone, so the first file gets 2. That name then counts as taken too,
    // which pushes the second file to 3 although the phone's folder did not hold "a 2.txt" when
    // the drop began.
    EXPECT_EQ(dropped.uploaded[0].name(), "a 2.txt");
    EXPECT_EQ(dropped.uploaded[1].name(), "a 3.txt");
    EXPECT_EQ(rig.files->contents(*rig.files->childNamed(existing, "a 3.txt")), toBytes("xxxxx"));
    EXPECT_EQ(rig.files->requests(VLEnvelope::kMkdir), 0u); // the folder was there

    // Progress over the whole drop: before each file, while it goes, and after it.
    ASSERT_GE(result.progress.size(), 4u);
    // The values are the name on the phone, the index from 0, the number of files, the bytes sent
    // and the bytes in all: 3 + 5 = 8, with the skipped folder counted nowhere.
    EXPECT_EQ(result.progress.front(), (DropProgress{"a 2.txt", 0, 2, 0, 8}));
    EXPECT_EQ(result.progress.back(), (DropProgress{"a 3.txt", 1, 2, 8, 8}));
    // The border between the files is reported twice at 3 of 8 bytes, once as the end of the first
    // file and once as the start of the second.
    const auto secondStart = std::ranges::find(result.progress, DropProgress{"a 3.txt", 1, 2, 3, 8});
    ASSERT_NE(secondStart, result.progress.end());
    EXPECT_EQ(*std::prev(secondStart), (DropProgress{"a 2.txt", 0, 2, 3, 8}));
    // The byte count runs on from file to file; a count that began again at 0 for the second file
    // would break this.
    for (std::size_t i = 1; i < result.progress.size(); ++i)
        EXPECT_GE(result.progress[i].sentBytes, result.progress[i - 1].sentBytes);
}

TEST(MirrorDropLive, TheDropFolderIsMadeOnceAndFoundAfterwards) {
    LiveRig rig;
    DropFolder local;
    rig.files->setPageLimit(100);
    const auto root = rig.files->addRoot("Internal storage");
    // A folder of more than one page, holding "b.txt" on its last page.
    auto only = drop(rig, {local.folder("f")});
    ASSERT_TRUE(only.outcome.value);
    EXPECT_TRUE(only.outcome.value->uploaded.empty());
    EXPECT_EQ(only.outcome.value->skippedFolders, 1);
    // Both folders are made even though the drop holds nothing that can be uploaded.
    EXPECT_EQ(rig.files->requests(VLEnvelope::kMkdir), 2u); // Download, then Velmora
    const auto velmora = *rig.files->childNamed(*rig.files->childNamed(root, "Download"), "Velmora");
    // With "b.txt" there are 151 items, so at 100 to a page the folder needs a second request to
    // be read whole.
    for (int i = 0; i < 150; ++i)
        rig.files->addFile(velmora, "f" + std::to_string(i), {});
    rig.files->addFile(velmora, "b.txt", {});
    auto second = drop(rig, {local.file("x", "b.txt", 0)});
    ASSERT_TRUE(second.outcome.value);
    // Still the two requests of the first drop: both folders were found by name this time.
    EXPECT_EQ(rig.files->requests(VLEnvelope::kMkdir), 2u);
    // The number shows that the names were gathered beyond the first page; stopping there would
    // have offered "b.txt" as free.
    EXPECT_EQ(second.outcome.value->uploaded.at(0).name(), "b 2.txt");
    // Nothing to send: every progress value says all of it is sent.
    for (const auto& progress : second.progress)
        EXPECT_EQ(progress.fraction(), 1.0);

    // An empty drop is a success with nothing in it, not an error, and the callback is not called.
    auto empty = drop(rig, {});
    ASSERT_TRUE(empty.outcome.value);
    EXPECT_TRUE(empty.outcome.value->uploaded.empty());
    EXPECT_EQ(empty.outcome.value->skippedFolders, 0);
    EXPECT_TRUE(empty.progress.empty());
}

TEST(MirrorDropLive, AGrantedFolderTreeTakesTheFilesAtItsTop) {
    LiveRig rig;
    DropFolder local;
    // In a tree root the Velmora folder sits directly at the top, without the Download folder used
    // on internal storage.
    const auto tree = rig.files->addRoot("My Tree", 0, 0, VLRoot::SAF_TREE);
    auto result = drop(rig, {local.file("x", "photo.jpg", 10)});
    ASSERT_TRUE(result.outcome.value);
    EXPECT_EQ(result.outcome.value->folderPath, "My Tree/Velmora");
    const auto velmora = rig.files->childNamed(tree, "Velmora");
    ASSERT_TRUE(velmora);
    EXPECT_TRUE(rig.files->childNamed(*velmora, "photo.jpg"));
}

TEST(MirrorDropLive, APhoneWithoutStorageOrThatFailsEndsTheDrop) {
    LiveRig rig;
    DropFolder local;
    // No root has been added yet, so there is nowhere to put the file and the drop fails before an
    // upload begins.
    auto none = drop(rig, {local.file("x", "a", 1)});
    EXPECT_EQ(none.outcome.errorAs<FilesError>(), FilesError::notFound());

    // A removable card is accepted when it is the only storage: the drop gets as far as beginning
    // an upload, which is then refused.
    rig.files->addRoot("Card", 0, 0, VLRoot::REMOVABLE);
    rig.files->failNext(VLEnvelope::kUploadBegin, v1::PERMISSION_REQUIRED, "no", 1);
    const auto a = local.file("y", "first", 1);
    const auto b = local.file("y", "second", 1);
    auto failed = drop(rig, {a, b});
    EXPECT_EQ(failed.outcome.errorAs<FilesError>(), FilesError::permission());
    EXPECT_EQ(rig.files->requests(VLEnvelope::kUploadBegin), 1u); // the rest is not tried
}
