// The phone as a folder, end to end: the simulated phone's storage served by the phone volume
// source over the session files transport, a session manager's pinned TLS session and the files
// bulk channel, mounted through the real FUSE volume, and used by ordinary programs (ls, cp, dd,
// mv, rm, df) from the test thread. Skipped, with the reason, where /dev/fuse cannot be used.

#include "MountRig.h"

#include "Support/SimulatedPhoneFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <sys/statvfs.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    std::uint32_t x = 2463534242u + seed;
    for (auto& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// Runs a shell command with a time limit; its exit status.
int sh(const std::string& command, std::chrono::seconds limit = 60s) {
    const auto line = "timeout " + std::to_string(limit.count()) + " sh -c '" + command + "'";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct PhoneFolderMount : ::testing::Test {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    TemporaryFolder folder;
    std::filesystem::path mountPoint = folder.path / "Phone";
    std::filesystem::path local = folder.path / "local";
    std::unique_ptr<SimulatedPhoneFolder> phone;
    std::unique_ptr<FUSEVolume> volume;
    std::string root;

    void SetUp() override { VELMORA_REQUIRE_FUSE(); }

    /// The phone with one root "Card" of 64 GiB (10 GiB free), connected, and mounted. The quiet
    /// period is short unless given.
    void start(SimulatedPhoneFolder::Options options = {}) {
        if (!options.volume.quiet) options.volume.quiet = [] { return SystemSleeper::shared().sleep(300ms); };
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([this] { context.run(); });
        phone = std::make_unique<SimulatedPhoneFolder>(context.get_executor(), std::move(options));
        root = phone->files->addRoot("Card", 64ull << 30, 10ull << 30);
        ASSERT_TRUE(phone->connect());
        std::filesystem::create_directories(mountPoint);
        std::filesystem::create_directories(local);
        volume = std::make_unique<FUSEVolume>(context.get_executor(), phone->source, "velmora");
        volume->mount(mountPoint);
    }

    void TearDown() override {
        if (volume) volume->unmount();
        forceUnmount(mountPoint);
        volume.reset();
        phone.reset();
        work.reset();
        context.stop();
        for (auto& thread : threads)
            thread.join();
    }

    std::string at(const std::string& relative) const { return (mountPoint / relative).string(); }

    /// Waits until the phone holds `path` (names below the root, "/"-separated) with `size` bytes.
    std::optional<std::string> waitForFile(const std::string& path, std::size_t size,
                                           std::chrono::milliseconds limit = 10s) {
        std::optional<std::string> found;
        phone->files->waitUntil(
            [&] {
                auto id = std::optional<std::string>(root);
                std::istringstream parts(path);
                for (std::string name; id && std::getline(parts, name, '/');)
                    id = phone->files->childNamed(*id, name);
                if (!id) return false;
                const auto contents = phone->files->contents(*id);
                if (!contents || contents->size() != size) return false;
                found = id;
                return true;
            },
            limit);
        return found;
    }
};

} // namespace

TEST_F(PhoneFolderMount, ListsAndCopiesATreeInAndOutWithItsBytesIntact) {
    start();
    const auto docs = phone->files->addFolder(root, "Docs");
    const auto deep = phone->files->addFolder(docs, "Deep");
    phone->files->addFile(docs, "note.txt", toBytes("hello from the phone\n"));
    phone->files->addFile(deep, "data.bin", pattern(3'000'000, 1));

    EXPECT_EQ(sh("ls -R " + mountPoint.string() + " > " + (folder.path / "ls.txt").string()), 0);
    const auto listed = readAll(folder.path / "ls.txt");
    for (const auto* name : {"Card", "Docs", "Deep", "note.txt", "data.bin"})
        EXPECT_NE(listed.find(name), std::string::npos) << name;

    // A tree in: folders are made on the phone and every file is one upload.
    const auto tree = local / "tree";
    writeFile(tree / "a.txt", toBytes("first\n"));
    writeFile(tree / "empty", {});
    writeFile(tree / "sub" / "big.bin", pattern(5'000'000, 2));
    writeFile(tree / "sub" / "deeper" / "small.bin", pattern(70'000, 3));
    ASSERT_EQ(sh("cp -r " + tree.string() + " " + at("Card/tree")), 0);
    ASSERT_TRUE(waitForFile("tree/sub/big.bin", 5'000'000));
    ASSERT_TRUE(waitForFile("tree/sub/deeper/small.bin", 70'000));
    ASSERT_TRUE(waitForFile("tree/empty", 0));
    ASSERT_TRUE(waitForFile("tree/a.txt", 6));
    EXPECT_EQ(phone->files->contents(*waitForFile("tree/sub/big.bin", 5'000'000)), pattern(5'000'000, 2));

    // And out again, the phone's own files too: the same bytes.
    ASSERT_EQ(sh("cp -r " + at("Card/tree") + " " + (local / "back").string()), 0);
    EXPECT_EQ(sh("diff -r " + tree.string() + " " + (local / "back").string()), 0);
    ASSERT_EQ(sh("cp -r " + at("Card/Docs") + " " + (local / "docs").string()), 0);
    EXPECT_EQ(sh("cd " + local.string() + "/docs && sha256sum note.txt Deep/data.bin > ../sums"), 0);
    EXPECT_EQ(sh("cd " + at("Card/Docs") + " && sha256sum -c " + (local / "sums").string() + " > /dev/null"),
              0);
    EXPECT_EQ(readAll(local / "docs" / "Deep" / "data.bin").size(), 3'000'000u);
}

TEST_F(PhoneFolderMount, WritesWithHolesAndOutOfOrderReachThePhoneWhole) {
    start();
    const auto source = local / "source.bin";
    writeFile(source, pattern(16 * 65'536, 4));
    const auto target = at("Card/ooo.bin");
    // The second half first, then the first half: held until the gap is filled.
    ASSERT_EQ(sh("dd if=" + source.string() + " of=" + target +
                 " bs=64K skip=8 seek=8 count=8 conv=notrunc status=none"),
              0);
    ASSERT_EQ(sh("dd if=" + source.string() + " of=" + target + " bs=64K count=8 conv=notrunc status=none"),
              0);
    const auto whole = waitForFile("ooo.bin", 16 * 65'536);
    ASSERT_TRUE(whole);
    EXPECT_EQ(phone->files->contents(*whole), pattern(16 * 65'536, 4));
    EXPECT_EQ(sh("cmp " + source.string() + " " + target), 0);

    // Bytes written past a hole, and a size set beyond the bytes: zeros on the phone.
    ASSERT_EQ(sh("printf tail | dd of=" + at("Card/sparse.bin") + " bs=1 seek=100000 status=none"), 0);
    ASSERT_EQ(sh("printf head > " + at("Card/grown.bin") + " && truncate -s 50000 " + at("Card/grown.bin")),
              0);
    const auto sparse = waitForFile("sparse.bin", 100'004);
    ASSERT_TRUE(sparse);
    auto expected = Bytes(100'000, 0);
    for (const char c : std::string("tail"))
        expected.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(phone->files->contents(*sparse), expected);
    const auto grown = waitForFile("grown.bin", 50'000);
    ASSERT_TRUE(grown);
    EXPECT_EQ(std::string(asText(*phone->files->contents(*grown))).substr(0, 5), std::string("head\0", 5));
}

TEST_F(PhoneFolderMount, RenamesAndMovesOverExistingFiles) {
    start();
    const auto docs = phone->files->addFolder(root, "Docs");
    const auto other = phone->files->addFolder(root, "Other");
    phone->files->addFile(docs, "a.txt", toBytes("old a"));
    phone->files->addFile(docs, "b.txt", toBytes("new b"));
    phone->files->addFile(other, "c.txt", toBytes("old c"));
    EXPECT_EQ(sh("mv " + at("Card/Docs/b.txt") + " " + at("Card/Docs/a.txt")), 0);
    EXPECT_EQ(readAll(at("Card/Docs/a.txt")), "new b");
    EXPECT_EQ(phone->files->contents(*phone->files->childNamed(docs, "a.txt")), toBytes("new b"));
    EXPECT_FALSE(phone->files->childNamed(docs, "b.txt"));
    EXPECT_EQ(sh("mv " + at("Card/Docs/a.txt") + " " + at("Card/Other/c.txt")), 0);
    EXPECT_EQ(readAll(at("Card/Other/c.txt")), "new b");
    EXPECT_EQ(phone->files->contents(*phone->files->childNamed(other, "c.txt")), toBytes("new b"));
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(at("Card/Other")))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"c.txt"}));
    EXPECT_EQ(phone->files->requests(VLEnvelope::kMove), 1u);

    // An editor's save: a new file written, then renamed over the original.
    ASSERT_EQ(sh("printf saved > " + at("Card/Other/.c.txt.swp") + " && mv " + at("Card/Other/.c.txt.swp") +
                 " " + at("Card/Other/c.txt")),
              0);
    EXPECT_EQ(readAll(at("Card/Other/c.txt")), "saved");
}

TEST_F(PhoneFolderMount, RemovesATreeAndReportsTheSpaceOfItsStorage) {
    start();
    const auto tree = phone->files->addFolder(root, "tree");
    const auto sub = phone->files->addFolder(tree, "sub");
    phone->files->addFile(tree, "a", toBytes("a"));
    phone->files->addFile(sub, "b", toBytes("b"));
    phone->files->addFolder(sub, "empty");
    EXPECT_EQ(sh("rm -r " + at("Card/tree")), 0);
    EXPECT_FALSE(phone->files->childNamed(root, "tree"));
    EXPECT_FALSE(std::filesystem::exists(at("Card/tree")));

    struct statvfs stats {};
    ASSERT_EQ(::statvfs(at("Card").c_str(), &stats), 0);
    EXPECT_EQ(stats.f_blocks * stats.f_frsize, 64ull << 30);
    EXPECT_EQ(stats.f_bavail * stats.f_frsize, 10ull << 30);
    EXPECT_EQ(sh("df -B1 " + at("Card") + " | grep -q 68719476736"), 0);
}

TEST_F(PhoneFolderMount, ABadAnswerFailsOneOperationAndTheMountStaysUsable) {
    start();
    phone->files->addFile(root, "data.bin", pattern(100'000, 5));
    phone->files->addFile(root, "other.bin", pattern(10, 6));
    writeFile(local / "data.bin", pattern(100'000, 5));
    // A transfer that fails its check is never served: the kernel asks again and gets the bytes.
    phone->files->faultNextReads(SimulatedPhoneFiles::ReadFault::wrongDigest);
    EXPECT_EQ(sh("cmp " + at("Card/data.bin") + " " + (local / "data.bin").string()), 0);
    EXPECT_GE(phone->files->requests(VLEnvelope::kReadRequest), 2u);
    // Answers in the wrong shape: that one operation fails with EIO, the next one works.
    phone->files->answerInWrongCase(VLEnvelope::kLookup);
    struct stat st {};
    EXPECT_EQ(::stat(at("Card/other.bin").c_str(), &st), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::stat(at("Card/other.bin").c_str(), &st), 0);
    phone->files->answerInWrongCase(VLEnvelope::kMkdir);
    EXPECT_EQ(::mkdir(at("Card/new").c_str(), 0755), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::mkdir(at("Card/new").c_str(), 0755), 0);
    // A name the phone refuses, and one it does not know.
    phone->files->failNext(VLEnvelope::kMkdir, v1::INVALID_ARGUMENT, "bad name");
    EXPECT_EQ(::mkdir(at("Card/bad").c_str(), 0755), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(::stat(at("Card/missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(readAll(at("Card/other.bin")).size(), 10u);
}

TEST_F(PhoneFolderMount, ADisconnectDuringAnUploadFailsItAndTheMountWorksOnAfterReconnecting) {
    start();
    phone->files->addFile(root, "before.txt", toBytes("before"));
    const auto session = phone->manager->currentSession();
    // A writer that goes on long enough for the connection to drop under it.
    auto writer = std::async(std::launch::async, [this] {
        return sh("dd if=/dev/zero of=" + at("Card/big.bin") + " bs=64K count=4000 status=none");
    });
    ASSERT_TRUE(
        phone->files->waitUntil([&] { return phone->files->requests(VLEnvelope::kUploadBegin) > 0; }));
    std::this_thread::sleep_for(50ms);
    phone->server.closeConnections();
    ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
    EXPECT_NE(writer.get(), 0); // the writer was told, not left believing its bytes arrived
    ASSERT_TRUE(phone->waitForSession(session));
    // Reads, listings and a new upload on the new session (and its new bulk channel).
    EXPECT_EQ(readAll(at("Card/before.txt")), "before");
    ASSERT_EQ(sh("printf after > " + at("Card/after.txt")), 0);
    EXPECT_TRUE(waitForFile("after.txt", 5));
    const auto purposes = phone->files->bulkPurposes();
    EXPECT_GE(purposes.size(), 2u);
    EXPECT_FALSE(waitForFile("big.bin", 4000 * 65'536, 100ms));
}

TEST_F(PhoneFolderMount, UploadsStillInTheirQuietPeriodAtUnmountAreCommitted) {
    SimulatedPhoneFolder::Options options;
    options.volume.quiet = [] { return SystemSleeper::shared().sleep(2s); }; // as the desktop uses it
    start(std::move(options));
    ASSERT_EQ(sh("printf one > " + at("Card/one.txt") + " && printf two > " + at("Card/two.txt")), 0);
    EXPECT_FALSE(phone->files->childNamed(root, "one.txt")); // still quiet
    const auto began = std::chrono::steady_clock::now();
    volume->unmount();
    const auto finished = phone->finish();
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, (PhoneVolumeSource::Finished{2, 0}));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s); // without waiting out the quiet period
    EXPECT_EQ(phone->files->contents(*phone->files->childNamed(root, "one.txt")), toBytes("one"));
    EXPECT_EQ(phone->files->contents(*phone->files->childNamed(root, "two.txt")), toBytes("two"));
}

TEST_F(PhoneFolderMount, AFileJustCopiedInReadsBackWhileItsUploadIsPending) {
    SimulatedPhoneFolder::Options options;
    options.volume.quiet = [] { return SystemSleeper::shared().sleep(2s); }; // as the desktop uses it
    start(std::move(options));
    const auto contents = pattern(200'000, 6);
    writeFile(local / "copied.bin", contents);
    // cp, then read at once (cmp, cat): the upload is still in its quiet period on the phone side.
    ASSERT_EQ(sh("cp " + (local / "copied.bin").string() + " " + at("Card/copied.bin") + " && cp " +
                 at("Card/copied.bin") + " " + (local / "back.bin").string()),
              0);
    EXPECT_FALSE(phone->files->childNamed(root, "copied.bin")); // not committed yet
    EXPECT_EQ(readAll(local / "back.bin").size(), contents.size());
    EXPECT_EQ(toBytes(readAll(local / "back.bin")), contents);
    // A file written with a hole reads the hole as zeros.
    ASSERT_EQ(sh("printf tail | dd of=" + at("Card/holed.bin") + " bs=1 seek=10 status=none && cp " +
                 at("Card/holed.bin") + " " + (local / "holed.bin").string()),
              0);
    EXPECT_EQ(readAll(local / "holed.bin"), std::string(10, '\0') + "tail");
}

TEST_F(PhoneFolderMount, AnUnmountWithAProcessStillInsideEndsAndCommitsTheQuietUploads) {
    SimulatedPhoneFolder::Options options;
    options.volume.quiet = [] { return SystemSleeper::shared().sleep(1h); }; // only the end publishes
    start(std::move(options));
    ASSERT_EQ(sh("printf one > " + at("Card/one.txt")), 0);
    const auto sitting = spawnSittingIn(at("Card"));
    ASSERT_GT(sitting, 0);
    auto unmounting = std::async(std::launch::async, [&] { volume->unmount(); });
    const bool ended = unmounting.wait_for(20s) == std::future_status::ready;
    killAndWait(sitting); // ends a hanging unmount too
    unmounting.get();
    EXPECT_TRUE(ended) << "unmount waited for the process inside";
    const auto finished = phone->finish();
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, (PhoneVolumeSource::Finished{1, 0}));
    EXPECT_EQ(phone->files->contents(*phone->files->childNamed(root, "one.txt")), toBytes("one"));
}

TEST_F(PhoneFolderMount, AWriterWaitingForRoomNeverStopsTheVolume) {
    SimulatedPhoneFolder::Options options;
    options.volume.maxBuffered = 1u << 20;
    options.volume.roomWait = 3s;
    start(std::move(options));
    phone->files->addFile(root, "other.txt", toBytes("still served"));
    // 2 MiB written 1 MiB past the end: more than the volume holds beyond a gap.
    auto writer = std::async(std::launch::async, [this] {
        return sh("dd if=/dev/zero of=" + at("Card/far.bin") + " bs=256K seek=4 count=8 status=none");
    });
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(writer.wait_for(0s), std::future_status::timeout); // waiting for room
    // Meanwhile the volume serves everything else.
    EXPECT_EQ(readAll(at("Card/other.txt")), "still served");
    ASSERT_EQ(sh("printf x > " + at("Card/meanwhile.txt") + " && ls " + at("Card") + " > /dev/null"), 0);
    EXPECT_TRUE(waitForFile("meanwhile.txt", 1));
    // Nothing can fill the gap while the writer waits (the kernel passes one write of a file at a
    // time): its write fails instead of hanging.
    ASSERT_EQ(writer.wait_for(20s), std::future_status::ready);
    EXPECT_NE(writer.get(), 0);
}
