// The volume through a real mount: the kernel drives it with ordinary file calls from the test
// thread, the volume serves an in-memory source from a pool of executor threads.

#include "MountRig.h"

#include "Support/WaitUntil.h"
#include "VelmoraCore/Async.h"
#include "VelmoraCore/Promise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <set>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

// posix_spawn takes the environment explicitly, and POSIX leaves it to the program to declare this
// variable.
extern char** environ;

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// Bytes that differ from their neighbours, so misplaced data shows: with seed 7 they begin 7, 138,
// 13 (269 modulo 256). Another seed gives other contents.
Bytes pattern(std::size_t size, std::uint8_t seed = 7) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) & 0xff);
    return bytes;
}

// Reads in binary and returns whatever arrived; a file that cannot be opened gives an empty
// string, which then fails the comparison in the test.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string text(const Bytes& bytes) {
    return std::string(asText(bytes));
}

// A set, because the order in which a directory is listed is not part of what is tested.
std::set<std::string> listing(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

struct FUSEMount : ::testing::Test {
    // Shared with the volume, so a test can fill it before mounting and look into it afterwards to
    // see what the kernel's calls changed.
    std::shared_ptr<MemoryFileSource> source = std::make_shared<MemoryFileSource>();
    std::unique_ptr<MountRig> rig;

    // The rig is built but not mounted here: most tests first put files into the source or change
    // its settings, then call mount themselves.
    void SetUp() override {
        VELMORA_REQUIRE_FUSE();
        rig = std::make_unique<MountRig>(source);
    }
    void mount() { rig->mount(); }
};

} // namespace

TEST_F(FUSEMount, TheKernelListsTheMountWithItsDeviceAndType) {
    mount();
    EXPECT_TRUE(rig->volume->isMounted());
    bool found = false;
    std::istringstream lines(mountTable());
    for (std::string line; std::getline(lines, line);) {
        // The first three fields of a line are device, mount point and type; the rest is not
        // needed.
        std::istringstream fields(line);
        std::string device, point, type;
        fields >> device >> point >> type;
        // The table writes characters such as spaces in mount points as escapes, so the field is
        // decoded before it is compared.
        if (FUSEMounts::unescape(point) != rig->mountPoint.string()) continue;
        found = true;
        EXPECT_EQ(device, "velmora");
        EXPECT_EQ(type, "fuse.velmora");
    }
    EXPECT_TRUE(found);
    rig->volume->unmount();
    EXPECT_FALSE(rig->volume->isMounted());
    // Checked in the kernel's own table as well, since isMounted tells only what the volume
    // believes.
    EXPECT_FALSE(isListed(rig->mountPoint));
}

TEST_F(FUSEMount, ListsStatsAndReadsThroughOrdinaryCalls) {
    const auto docs = source->addDirectory("", "Documents");
    source->addFile(docs, "note.txt", toBytes("hello phone"), 1'700'000'000);
    // Large enough to need many read requests, and the odd 123 bytes make the last one end short
    // of a full block.
    const auto big = pattern(5 * 1024 * 1024 + 123);
    source->addFile("", "big.bin", big);
    mount();

    EXPECT_EQ(listing(rig->mountPoint), (std::set<std::string>{"Documents", "big.bin"}));
    EXPECT_EQ(listing(rig->at("Documents")), (std::set<std::string>{"note.txt"}));

    struct stat st {};
    ASSERT_EQ(::stat(rig->at("Documents/note.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // "hello phone" is 11 bytes.
    EXPECT_EQ(st.st_size, 11);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
    // Files belong to the user running the process, not to an owner taken from the source.
    EXPECT_EQ(st.st_uid, ::getuid());
    ASSERT_EQ(::stat(rig->at("Documents").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // errno is meaningful only right after the failed call, so it is checked before anything else
    // runs.
    EXPECT_EQ(::stat(rig->at("missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_EQ(readAll(rig->at("Documents/note.txt")), "hello phone");
    EXPECT_EQ(readAll(rig->at("big.bin")), text(big));

    // cp out: the bytes arrive whole in a local file.
    const auto copy = rig->folder.path / "copy.bin";
    std::filesystem::copy_file(rig->at("big.bin"), copy);
    EXPECT_EQ(readAll(copy), text(big));
}

TEST_F(FUSEMount, ChangesThroughOrdinaryCallsReachTheSource) {
    const auto docs = source->addDirectory("", "Documents");
    source->addFile(docs, "old.txt", toBytes("0123456789"));
    mount();

    // cp in
    const auto local = rig->folder.path / "local.bin";
    const auto contents = pattern(300 * 1024, 3);
    {
        // The inner scope closes the stream, which flushes the last bytes to disk before the file
        // is copied.
        std::ofstream out(local, std::ios::binary);
        out << text(contents);
    }
    std::filesystem::copy_file(local, rig->at("Documents/copied.bin"));
    ASSERT_TRUE(source->find("Documents/copied.bin"));
    // Looks into the source directly and not through the mount, so a kernel cache cannot hide a
    // write that never got there.
    EXPECT_EQ(source->contents(*source->find("Documents/copied.bin")), contents);
    EXPECT_GE(source->commits(), 1u);

    // mkdir, mv into it, rm
    std::filesystem::create_directory(rig->at("Documents/Sub"));
    std::filesystem::rename(rig->at("Documents/copied.bin"), rig->at("Documents/Sub/moved.bin"));
    EXPECT_FALSE(source->find("Documents/copied.bin"));
    EXPECT_TRUE(source->find("Documents/Sub/moved.bin"));
    std::filesystem::remove(rig->at("Documents/Sub/moved.bin"));
    EXPECT_FALSE(source->find("Documents/Sub/moved.bin"));
    // Succeeds only because the file in it was removed just before; a directory with entries is
    // refused, as checked at the end.
    std::filesystem::remove(rig->at("Documents/Sub"));
    EXPECT_FALSE(source->find("Documents/Sub"));

    // truncate and append
    std::filesystem::resize_file(rig->at("Documents/old.txt"), 4);
    {
        // Appending has to start at the new end: "0123456789" cut to 4 is "0123", and "ABC" then
        // lands at offset 4.
        std::ofstream out(rig->at("Documents/old.txt"), std::ios::binary | std::ios::app);
        out << "ABC";
    }
    EXPECT_EQ(text(*source->contents(*source->find("Documents/old.txt"))), "0123ABC");
    EXPECT_EQ(readAll(rig->at("Documents/old.txt")), "0123ABC");

    // A directory that still has entries is not removed.
    std::error_code error;
    // The overload with an error code does not throw, so the exact errno can be compared.
    std::filesystem::remove(rig->at("Documents"), error);
    EXPECT_EQ(error.value(), ENOTEMPTY);
}

TEST_F(FUSEMount, ClosingTheLastWriterOfAFileIsReportedToTheSource) {
    const auto node = source->addFile("", "a.txt", toBytes("abc"));
    mount();
    EXPECT_EQ(readAll(rig->at("a.txt")), "abc"); // a reader's open and close
    {
        std::ofstream file(rig->at("b.txt"), std::ios::binary); // create, write, close
        file << "written";
    }
    // Opened for writing but never written to: the close must be reported all the same, while the
    // read-only open above must not.
    const int fd = ::open(rig->at("a.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    // The kernel sends releases after close returns: wait for both, bounded.
    waitUntil([&] { return source->releases().size() >= 2; });
    // Releases may arrive in either order, so both lists are sorted. Comparing whole lists also
    // catches an extra entry for the reader.
    auto released = source->releases();
    std::ranges::sort(released);
    auto expected = std::vector<std::string>{node, *source->find("b.txt")};
    std::ranges::sort(expected);
    EXPECT_EQ(released, expected);
}

TEST_F(FUSEMount, StatfsReportsTheSourcesSpace) {
    // Total and available space in bytes, 64 GiB and 10 GiB.
    source->setSpace(NFSSpace{64ull << 30, 10ull << 30});
    mount();
    struct statvfs stats {};
    ASSERT_EQ(::statvfs(rig->mountPoint.c_str(), &stats), 0);
    EXPECT_EQ(stats.f_bsize, 4096u);
    // The kernel gives space as a count of fragments, so it is multiplied back to bytes; with
    // 4,096-byte fragments 64 GiB are 16,777,216 of them.
    EXPECT_EQ(stats.f_blocks * stats.f_frsize, 64ull << 30);
    EXPECT_EQ(stats.f_bavail * stats.f_frsize, 10ull << 30);
    EXPECT_EQ(stats.f_namemax, 255u);
}

TEST_F(FUSEMount, AReadOnlySourceRefusesChangesButStillServesReads) {
    source->addFile("", "a.txt", toBytes("abc"));
    source->setWritable(false);
    mount();
    EXPECT_EQ(readAll(rig->at("a.txt")), "abc");
    // Each refused call is followed at once by its errno check. EROFS tells programs that the
    // whole volume is read-only, unlike EACCES, which would point at one file's permissions.
    EXPECT_EQ(::mkdir(rig->at("dir").c_str(), 0755), -1);
    EXPECT_EQ(errno, EROFS);
    const int fd = ::open(rig->at("new.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::unlink(rig->at("a.txt").c_str()), -1);
    EXPECT_EQ(errno, EROFS);
}

TEST_F(FUSEMount, AFailedCommitIsReportedAtCloseAndAgainAtTheNextFsync) {
    mount();
    // The next two commits fail and the third goes through, which matches the three fsync calls
    // below.
    source->failCommits(2);
    const int fd = ::open(rig->at("f.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    EXPECT_EQ(::fsync(fd), -1);
    EXPECT_EQ(errno, EIO);
    // Still due: the next fsync tries again instead of answering success for data never stored.
    EXPECT_EQ(::fsync(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::fsync(fd), 0);
    EXPECT_EQ(::close(fd), 0);
    // Only the successful commit is counted, and close added none because nothing was left to
    // store.
    EXPECT_EQ(source->commits(), 1u);
}

TEST_F(FUSEMount, NamesTheKernelCannotTakeAreLeftOutOfListings) {
    source->addFile("", "good.txt", toBytes("g"));
    source->addFile("", "a/b", toBytes("slash"));
    source->addFile("", "..", toBytes("dots"));
    source->addFile("", "", toBytes("empty"));
    // The explicit length of 8 keeps the NUL inside the name; without it the string would end
    // after "nul".
    source->addFile("", std::string("nul\0name", 8), toBytes("nul"));
    // One byte over the limit of 255 that statfs reports as f_namemax.
    source->addFile("", std::string(256, 'x'), toBytes("long"));
    // Added after the bad names to show that they are skipped one by one and do not end the
    // listing.
    source->addFile("", "last.txt", toBytes("l"));
    mount();
    EXPECT_EQ(listing(rig->mountPoint), (std::set<std::string>{"good.txt", "last.txt"}));
}

TEST_F(FUSEMount, ALargeDirectoryIsListedAcrossManyReads) {
    const auto dir = source->addDirectory("", "many");
    std::set<std::string> names;
    // The names alone come to about 48 KB, far more than one directory read returns, so the
    // listing has to continue at the right entry; a name lost at a seam makes the sets differ.
    for (int i = 0; i < 1500; ++i) {
        auto name = "file-with-a-longish-name-" + std::to_string(i) + ".txt";
        source->addFile(dir, name, {});
        names.insert(name);
    }
    mount();
    EXPECT_EQ(listing(rig->at("many")), names);
}

TEST_F(FUSEMount, MountsUnmountsAndMountsAgain) {
    source->addFile("", "a.txt", toBytes("abc"));
    mount();
    EXPECT_EQ(readAll(rig->at("a.txt")), "abc");
    rig->volume->unmount();
    rig->volume->unmount(); // a second time does nothing
    EXPECT_FALSE(isListed(rig->mountPoint));
    // The same volume object must be able to start over after unmount, with nothing left from the
    // first session in its way.
    mount();
    EXPECT_TRUE(isListed(rig->mountPoint));
    EXPECT_EQ(readAll(rig->at("a.txt")), "abc");
    // Mounting a mounted volume again is refused and leaves the mount as it was.
    EXPECT_THROW(rig->volume->mount(rig->folder.path), FUSEVolumeError);
    EXPECT_EQ(readAll(rig->at("a.txt")), "abc");
}

TEST_F(FUSEMount, AMissingMountPointFailsAndLeavesNothingMounted) {
    FUSEVolume volume(rig->context.get_executor(), source, "velmora");
    // Written out instead of EXPECT_THROW because the error's code has to be checked too.
    try {
        volume.mount(rig->folder.path / "does-not-exist");
        FAIL() << "mounted on a missing folder";
    } catch (const FUSEVolumeError& error) {
        EXPECT_EQ(error.code(), FUSEVolumeError::Code::mountFailed);
    }
    EXPECT_FALSE(volume.isMounted());
    // Unmounting after a failed mount must be harmless; the destructor then meets a volume that
    // was never mounted.
    volume.unmount();
}

TEST_F(FUSEMount, ANameThatWouldAddMountOptionsIsRefused) {
    // Mount options form a comma-separated list of key=value pairs with the backslash as escape,
    // so these characters in a name could change the list. An empty name is refused as well.
    for (const std::string name : {"velmora,allow_other", "fsname=x", "a\\b", ""}) {
        FUSEVolume volume(rig->context.get_executor(), source, name);
        try {
            volume.mount(rig->mountPoint);
            FAIL() << "mounted with name " << name;
        } catch (const FUSEVolumeError& error) {
            // The folder exists here, so the code differs from the mountFailed of a missing mount
            // point.
            EXPECT_EQ(error.code(), FUSEVolumeError::Code::sessionFailed);
        }
        EXPECT_FALSE(isListed(rig->mountPoint));
    }
}

TEST_F(FUSEMount, DestroyingAMountedVolumeUnmountsIt) {
    mount();
    ASSERT_TRUE(isListed(rig->mountPoint));
    rig->volume.reset();
    EXPECT_FALSE(isListed(rig->mountPoint));
}

namespace {

/// A source whose reads wait until they are cancelled: a request still in flight at unmount.
class StuckReads final : public NFSFileSource {
public:
    explicit StuckReads(std::shared_ptr<MemoryFileSource> inner) : inner_(std::move(inner)) {}
    // Everything but read is passed on to the inner source, so the file can be found and opened
    // normally before the read gets stuck.
    Awaitable<NFSAttributes> attributes(std::string node) override { return inner_->attributes(node); }
    Awaitable<std::string> parent(std::string node) override { return inner_->parent(node); }
    Awaitable<NFSEntry> lookup(std::string dir, std::string name) override {
        return inner_->lookup(dir, name);
    }
    Awaitable<NFSListPage> list(std::string dir, std::uint64_t from, std::uint64_t atLeast) override {
        return inner_->list(dir, from, atLeast);
    }
    Awaitable<NFSReadResult> read(std::string, std::uint64_t, std::uint32_t) override {
        // Tells the test that a read has arrived. A promise can be set only once, so a second read
        // on the same source would throw here.
        started.set_value();
        Promise<void> never; // nobody settles it: only cancellation ends the wait
        co_await never.take();
        // Needed to give the coroutine its result type; no read gets as far as returning it.
        co_return NFSReadResult{};
    }
    std::promise<void> started;

private:
    std::shared_ptr<MemoryFileSource> inner_;
};

} // namespace

TEST_F(FUSEMount, UnmountAnswersRequestsStillInFlightBeforeItFreesTheSession) {
    source->addFile("", "stuck.txt", toBytes("never read"));
    auto stuck = std::make_shared<StuckReads>(source);
    // Taken before mounting, so the signal is in place before any request can come in.
    auto started = stuck->started.get_future();
    MountRig stuckRig(stuck);
    stuckRig.mount();
    // The read blocks until the unmount, so it needs a thread of its own; the test thread does the
    // unmounting.
    auto reader = std::async(std::launch::async, [&] {
        const int fd = ::open(stuckRig.at("stuck.txt").c_str(), O_RDONLY);
        if (fd < 0) return errno;
        char buffer[16];
        const auto n = ::read(fd, buffer, sizeof buffer);
        // Saved before close, which may overwrite errno.
        const int error = n < 0 ? errno : 0;
        ::close(fd);
        return error;
    });
    // Unmounting earlier could find no request in flight, and the test would then show nothing.
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    stuckRig.volume->unmount();
    // Bounded, so that a request left unanswered shows up as a failed check.
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_NE(reader.get(), 0); // the read failed instead of hanging or crashing
    EXPECT_FALSE(isListed(stuckRig.mountPoint));
}

// A mount that something still uses (a shell sitting in it, an open file) but that sends no request
// stays attached to the kernel after the lazy detach: unmounting must end all the same.
TEST_F(FUSEMount, UnmountEndsWhileTheMountIsBusyButIdle) {
    struct Case {
        const char* name;
        bool openFile; // else a process whose current folder is in the mount
    };
    for (const Case c : {Case{"a process sitting in a folder", false}, Case{"an open file", true}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own source and rig, so a mount left hanging by one cannot affect the
        // other.
        auto files = std::make_shared<MemoryFileSource>();
        const auto docs = files->addDirectory("", "Docs");
        files->addFile(docs, "a.txt", toBytes("abc"));
        MountRig busy(files);
        busy.mount();
        pid_t sitting = -1;
        int fd = -1;
        if (c.openFile) {
            fd = ::open(busy.at("Docs/a.txt").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0) << std::strerror(errno);
        } else {
            sitting = spawnSittingIn(busy.at("Docs"));
            ASSERT_GT(sitting, 0);
        }
        // Runs on another thread so that it can be timed while this one still holds the mount
        // busy.
        auto unmounting = std::async(std::launch::async, [&] { busy.volume->unmount(); });
        // The result is only noted here and checked after the cleanup; a failed check before it
        // would leave the mount in use.
        const bool ended = unmounting.wait_for(20s) == std::future_status::ready;
        // Whatever happened, letting go of the mount ends the kernel's connection, which ends a
        // hanging unmount too.
        if (fd >= 0) ::close(fd);
        killAndWait(sitting);
        // Joins the unmount and passes on any exception it threw, so the checks below see its
        // finished state.
        unmounting.get();
        EXPECT_TRUE(ended) << "unmount waited for the mount's last user";
        EXPECT_FALSE(isListed(busy.mountPoint));
        EXPECT_FALSE(busy.volume->isMounted());
    }
}

TEST_F(FUSEMount, RemoveLeftOverUnmountsTheMountOfAKilledProcess) {
    // A folder beside the rig's own mount point: the helper process mounts here, and the fixture's
    // volume stays unmounted.
    const auto mountPoint = rig->folder.path / "Left";
    std::filesystem::create_directory(mountPoint);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The helper's standard output becomes the pipe's writing end, and its copy of the reading end
    // is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // argv needs writable char pointers, so program and path are kept in local strings that live
    // until the spawn is done.
    std::string program = VELMORA_LEFT_OVER_HELPER;
    std::string point = mountPoint.string();
    char* argv[] = {program.data(), point.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char said[16] = {};
    // Blocks until the helper speaks. The parent's copy of the writing end is closed by now, so a
    // helper that dies silently gives end of file and not an endless wait. Reading one byte less
    // keeps the text terminated.
    [[maybe_unused]] const auto n = ::read(out[0], said, sizeof said - 1); // "mounted" once the loop runs
    ::close(out[0]);
    // Noted before the kill and asserted after it, so a failure here does not leave the helper
    // running.
    const bool mounted = isListed(mountPoint);
    ::kill(pid, SIGKILL);
    // The kill only sends the signal; waitpid returns once the process is really gone and also
    // reaps it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(mounted) << "the helper did not mount: " << said;
    EXPECT_TRUE(isListed(mountPoint)); // the killed process left it behind

    // The detour through "." and ".." names the same folder, so the path must be normalised before
    // it is compared with the mount table. The result is the number of mounts removed.
    EXPECT_EQ(FUSEVolume::removeLeftOver(rig->folder.path / "." / ".." / rig->folder.path.filename()), 1);
    EXPECT_FALSE(isListed(mountPoint));
    // A second pass finds nothing, which shows that the first one really detached the mount.
    EXPECT_EQ(FUSEVolume::removeLeftOver(rig->folder.path), 0);
    // Cleans up if the checks above failed, so that the temporary folder can be deleted.
    forceUnmount(mountPoint);
}

TEST_F(FUSEMount, OrdinaryProgramsWorkOnTheMount) {
    const auto docs = source->addDirectory("", "Docs");
    source->addFile(docs, "hello.txt", toBytes("hello from the phone\n"));
    mount();
    const auto out = rig->folder.path / "out.txt";
    const auto local = rig->folder.path / "in.txt";
    {
        std::ofstream file(local);
        file << "from the desktop\n";
    }
    // A command that hangs on the mount is ended after 20 seconds and then returns a status other
    // than 0, as does one that fails by itself.
    auto run = [](const std::string& command) { return std::system(("timeout 20 " + command).c_str()); };
    const auto mp = rig->mountPoint.string();
    EXPECT_EQ(run("ls -la '" + mp + "/Docs' > '" + out.string() + "'"), 0);
    EXPECT_NE(readAll(out).find("hello.txt"), std::string::npos);
    EXPECT_EQ(run("cat '" + mp + "/Docs/hello.txt' > '" + out.string() + "'"), 0);
    EXPECT_EQ(readAll(out), "hello from the phone\n");
    EXPECT_EQ(run("cp '" + local.string() + "' '" + mp + "/Docs/in.txt'"), 0);
    // Read from the source itself, so this shows that cp's data was stored and not just cached by
    // the kernel.
    EXPECT_EQ(source->contents(*source->find("Docs/in.txt")), toBytes("from the desktop\n"));
    // Moves and renames in one step, from a subfolder to the root of the mount.
    EXPECT_EQ(run("mv '" + mp + "/Docs/in.txt' '" + mp + "/moved.txt'"), 0);
    EXPECT_TRUE(source->find("moved.txt"));
    EXPECT_EQ(run("rm '" + mp + "/moved.txt'"), 0);
    EXPECT_FALSE(source->find("moved.txt"));
    EXPECT_EQ(run("df '" + mp + "' > /dev/null"), 0);
}
