// The operations without a kernel: each request's work against an in-memory source, looked at
// through the reply it wants sent.

#include "VelmoraFUSE/FUSEOperations.h"

#include "Support/AsyncTesting.h"
#include "Support/MemoryFileSource.h"

#include <gtest/gtest.h>
#include <linux/fuse.h>

#include <cstring>
#include <linux/fs.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// The two ids differ, so attributes with user and group swapped would fail the checks below.
constexpr std::uint32_t uid = 501;
constexpr std::uint32_t gid = 20;

// Gives each test a new source, inode table and operations object. The test keeps its own handles
// on source and inodes, so it can set up files or failures and inspect the effects without going
// through ops. Members are built in declaration order, so source and inodes must stay above ops,
// which takes them in its initialiser.
struct FUSEOps : ::testing::Test {
    AsyncHarness h;
    std::shared_ptr<MemoryFileSource> source = std::make_shared<MemoryFileSource>();
    std::shared_ptr<FUSEInodes> inodes = std::make_shared<FUSEInodes>();
    FUSEOperations ops{source, inodes, uid, gid};

    template <class Body>
    FUSEReply run(Body body) {
        // Bodies capture the test's locals by reference, so the harness has to drive the work to
        // its end before this returns.
        auto outcome = h.start(std::move(body));
        h.run();
        EXPECT_TRUE(outcome->done);
        // An operation may fail by throwing as well as by returning an error reply. Turning the
        // exception into the same kind of reply lets tests compare error numbers without caring
        // which happened.
        if (outcome->error) return FUSEReply{FUSEReply::Error{FUSEOperations::errnoOf(outcome->error)}};
        return *outcome->value;
    }

    // Gives -1 for a reply that is not an Error at all. That keeps it apart from an Error with
    // code 0, which is how flush, fsync, release and rename report success.
    static int error(const FUSEReply& reply) {
        const auto* e = std::get_if<FUSEReply::Error>(&reply.value);
        return e ? e->code : -1;
    }

    // A reply without an entry gives 0 and does not fail the test here. Each success also raises
    // the inode's lookup count, which matters to tests that check or forget it.
    std::uint64_t lookup(std::uint64_t parent, const std::string& name) {
        const auto reply = run([&] { return ops.lookup(parent, name); });
        const auto* entry = std::get_if<FUSEReply::Entry>(&reply.value);
        return entry ? entry->ino : 0;
    }
};

/// The entries of a directory buffer: name and the offset each carries.
std::vector<std::pair<std::string, std::uint64_t>> entriesOf(const Bytes& buffer) {
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    std::size_t at = 0;
    // Stops once less than a full entry header remains, so an empty buffer yields no entries.
    while (at + FUSE_NAME_OFFSET <= buffer.size()) {
        fuse_dirent dirent{};
        // The header is copied out because the byte buffer need not be aligned for a fuse_dirent.
        // The name follows it without a terminating zero, so its length has to come from namelen.
        std::memcpy(&dirent, buffer.data() + at, FUSE_NAME_OFFSET);
        entries.emplace_back(
            std::string(reinterpret_cast<const char*>(buffer.data() + at + FUSE_NAME_OFFSET), dirent.namelen),
            dirent.off);
        // Entries are padded to a multiple of 8 bytes: a 24-byte header and a one-letter name make
        // 25, so the next entry starts 32 bytes on.
        at += FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + dirent.namelen);
    }
    return entries;
}

} // namespace

TEST_F(FUSEOps, LookupInAnUnknownParentIsNoEntryWithoutAskingTheSource) {
    EXPECT_EQ(error(run([&] { return ops.lookup(99, "a"); })), ENOENT);
    // The inode table alone settles the answer, so the source has seen no listing.
    EXPECT_EQ(source->lists(), 0u);
}

TEST_F(FUSEOps, LookupsAreCountedAndForgetDropsTheInode) {
    source->addFile("", "a.txt", toBytes("abc"));
    const auto first = lookup(1, "a.txt");
    EXPECT_EQ(lookup(1, "a.txt"), first);
    EXPECT_EQ(inodes->lookups(first), 2u);
    // Two lookups were counted, so both have to be given back before the inode goes.
    ops.forget(first, 2);
    EXPECT_EQ(error(run([&] { return ops.getattr(first); })), ENOENT);
}

TEST_F(FUSEOps, TheRootIsADirectoryOwnedByTheVolume) {
    const auto reply = run([&] { return ops.getattr(1); });
    const auto& attr = std::get<FUSEReply::Attr>(reply.value).attr;
    EXPECT_EQ(attr.st_ino, 1u);
    EXPECT_EQ(attr.st_mode, S_IFDIR | 0755u);
    EXPECT_EQ(attr.st_nlink, 2u);
    EXPECT_EQ(attr.st_uid, uid);
    EXPECT_EQ(attr.st_gid, gid);
    EXPECT_EQ(attr.st_blksize, 4096);
}

TEST_F(FUSEOps, AttributesTheKernelSees) {
    struct Case {
        NFSAttributes attributes;
        mode_t mode;
        nlink_t links;
        off_t size;
        blkcnt_t blocks;
    };
    // Blocks are units of 512 bytes, rounded up: 1000 and 513 bytes both take 2. The last case is
    // 2^64 - 1 bytes: the size is capped at what off_t holds, while the blocks still come from the
    // full value, 2^55. Adding 511 before dividing would wrap around and give 0.
    const Case cases[] = {
        {{false, 1000, 5, 9}, S_IFREG | 0644, 1, 1000, 2},
        {{false, 0, 5, 9}, S_IFREG | 0644, 1, 0, 0},
        {{false, 512, 5, 9}, S_IFREG | 0644, 1, 512, 1},
        {{false, 513, 5, 9}, S_IFREG | 0644, 1, 513, 2},
        {{true, 4096, 5, 9}, S_IFDIR | 0755, 2, 4096, 8},
        {{false, ~0ull, 5, 9},
         S_IFREG | 0644,
         1,
         std::numeric_limits<off_t>::max(),
         static_cast<blkcnt_t>(~0ull / 512 + 1)},
    };
    for (const auto& c : cases) {
        const auto st = FUSEOperations::statOf(c.attributes, 42, uid, gid);
        EXPECT_EQ(st.st_ino, 42u); // the inode given, not the file id
        EXPECT_EQ(st.st_mode, c.mode);
        EXPECT_EQ(st.st_nlink, c.links);
        EXPECT_EQ(st.st_size, c.size);
        EXPECT_EQ(st.st_blocks, c.blocks);
        // The attributes carry a single time in whole seconds, which fills all three stamps.
        EXPECT_EQ(st.st_mtim.tv_sec, 5);
        EXPECT_EQ(st.st_atim.tv_sec, 5);
        EXPECT_EQ(st.st_ctim.tv_sec, 5);
        EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    }
}

TEST_F(FUSEOps, SetattrAppliesOnlyASizeAndOnlyToAWritableSource) {
    const auto node = source->addFile("", "a.txt", toBytes("abcdef"));
    const auto ino = lookup(1, "a.txt");
    source->setWritable(false);
    // Without a size there is nothing to change, so even a read-only source answers with the
    // current attributes.
    const auto unchanged = run([&] { return ops.setattr(ino, std::nullopt); });
    EXPECT_EQ(std::get<FUSEReply::Attr>(unchanged.value).attr.st_size, 6);
    EXPECT_EQ(error(run([&] { return ops.setattr(ino, 2); })), EROFS);
    source->setWritable(true);
    const auto cut = run([&] { return ops.setattr(ino, 2); });
    EXPECT_EQ(std::get<FUSEReply::Attr>(cut.value).attr.st_size, 2);
    EXPECT_EQ(source->contents(node), toBytes("ab"));
}

// Inode 77 is unknown and the source is read-only, so a call on 77 breaks two rules at once and
// the error number shows which one was checked first.
TEST_F(FUSEOps, ChangesCheckWritabilityAndTheInodeInTheirOwnOrder) {
    source->setWritable(false);
    // write and setattr look at the inode first
    EXPECT_EQ(error(run([&] { return ops.write(77, toBytes("x"), 0); })), ENOENT);
    EXPECT_EQ(error(run([&] { return ops.setattr(77, 1); })), ENOENT);
    // create, mkdir, unlink and rmdir look at writability first
    EXPECT_EQ(error(run([&] { return ops.create(77, "a", false); })), EROFS);
    EXPECT_EQ(error(run([&] { return ops.mkdir(77, "a"); })), EROFS);
    EXPECT_EQ(error(run([&] { return ops.unlink(77, "a"); })), EROFS);
    EXPECT_EQ(error(run([&] { return ops.rmdir(77, "a"); })), EROFS);
    // rename looks at both inodes and its flags first
    EXPECT_EQ(error(run([&] { return ops.rename(77, "a", 1, "b", 0); })), ENOENT);
    // Inode 1 is the root and is known, so only the flag and the read-only source can object here,
    // and the flag wins.
    EXPECT_EQ(error(run([&] { return ops.rename(1, "a", 1, "b", RENAME_EXCHANGE); })), EOPNOTSUPP);
    EXPECT_EQ(error(run([&] { return ops.rename(1, "a", 1, "b", 0); })), EROFS);
}

TEST_F(FUSEOps, FlushCommitsAWrittenNodeOnce) {
    const auto node = source->addFile("", "a.txt", {});
    const auto ino = lookup(1, "a.txt");
    const auto written = run([&] { return ops.write(ino, toBytes("hello"), 0); });
    EXPECT_EQ(std::get<FUSEReply::Written>(written.value).size, 5u);
    // The mark is kept under the source's own node id, while the operations take the inode number.
    EXPECT_TRUE(ops.isWritten(node));
    EXPECT_EQ(error(run([&] { return ops.flush(ino); })), 0);
    EXPECT_EQ(source->commits(), 1u);
    // The first flush cleared the mark, so this flush and the fsync succeed without another
    // commit.
    EXPECT_EQ(error(run([&] { return ops.flush(ino); })), 0);
    EXPECT_EQ(error(run([&] { return ops.fsync(ino); })), 0);
    EXPECT_EQ(source->commits(), 1u);
}

TEST_F(FUSEOps, ACreatedOrResizedFileIsCommittedAtItsFlushWithoutAWrite) {
    const auto created = run([&] { return ops.create(1, "new.txt", false); });
    const auto ino = std::get<FUSEReply::Created>(created.value).entry.ino;
    EXPECT_TRUE(ops.isWritten(*source->find("new.txt")));
    // Release commits what is still due, just as flush does, so a file that was created and closed
    // with no write still reaches the source.
    EXPECT_EQ(error(run([&] { return ops.release(ino); })), 0);
    EXPECT_EQ(source->commits(), 1u);
    const auto old = lookup(1, "new.txt");
    // Nothing was ever written to this file, so cutting it to 0 changes no bytes, yet the request
    // alone makes a commit due.
    run([&] { return ops.setattr(old, 0); });
    EXPECT_EQ(error(run([&] { return ops.flush(old); })), 0);
    EXPECT_EQ(source->commits(), 2u);
    run([&] { return ops.setattr(old, std::nullopt); }); // no new size: nothing to commit
    EXPECT_EQ(error(run([&] { return ops.flush(old); })), 0);
    EXPECT_EQ(source->commits(), 2u);
}

TEST_F(FUSEOps, AFailedCommitStaysDueAndReleaseAnswersZero) {
    const auto node = source->addFile("", "a.txt", {});
    const auto ino = lookup(1, "a.txt");
    run([&] { return ops.write(ino, toBytes("x"), 0); });
    source->failCommits(1);
    EXPECT_EQ(error(run([&] { return ops.flush(ino); })), EIO);
    EXPECT_TRUE(ops.isWritten(node)); // a later flush tries again rather than answering success
    source->failCommits(1);
    // Release commits too, but answers 0 even when that fails. The mark it leaves is then the only
    // trace of the failure, and the fsync below acts on it.
    EXPECT_EQ(error(run([&] { return ops.release(ino); })), 0);
    EXPECT_TRUE(ops.isWritten(node));
    EXPECT_EQ(error(run([&] { return ops.fsync(ino); })), 0);
    EXPECT_FALSE(ops.isWritten(node));
    // Two attempts failed and one succeeded; the count covers successes only.
    EXPECT_EQ(source->commits(), 1u);
    EXPECT_EQ(error(run([&] { return ops.release(12345); })), 0); // an unknown inode
}

// Follows the number of open writing handles: create makes it 1, openedForWriting 2, the reader's
// release leaves it at 2, and the two writers' releases bring it to 1 and then 0. Only on reaching
// 0 is the source told.
TEST_F(FUSEOps, TheSourceHearsWhenTheLastWritingHandleIsClosed) {
    const auto created = run([&] { return ops.create(1, "new.txt", false); }); // opens a writing handle
    const auto ino = std::get<FUSEReply::Created>(created.value).entry.ino;
    const auto node = *source->find("new.txt");
    ops.openedForWriting(ino);                                         // a second writer
    EXPECT_EQ(error(run([&] { return ops.release(ino, false); })), 0); // a reader's handle
    EXPECT_EQ(error(run([&] { return ops.release(ino, true); })), 0);
    EXPECT_TRUE(source->releases().empty());
    EXPECT_EQ(error(run([&] { return ops.release(ino, true); })), 0);
    EXPECT_EQ(source->releases(), std::vector<std::string>{node});
    EXPECT_EQ(source->commits(), 1u); // the commit came first
    // No handle of its is left open: a release the volume never saw opened tells nothing more.
    EXPECT_EQ(error(run([&] { return ops.release(ino, true); })), 0);
    EXPECT_EQ(source->releases().size(), 1u);
}

TEST_F(FUSEOps, ReaddirFillsTheBufferFromTheKernelsOffset) {
    for (const auto* name : {"a", "b", "c"})
        source->addFile("", name, {});
    const auto all = run([&] { return ops.readdir(1, 4096, 0); });
    EXPECT_EQ(entriesOf(std::get<FUSEReply::Buffer>(all.value).data),
              (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 1}, {"b", 2}, {"c", 3}}));
    // Each entry carries the offset of the one after it, so passing back the 1 that came with a
    // resumes at b.
    const auto later = run([&] { return ops.readdir(1, 4096, 1); });
    EXPECT_EQ(entriesOf(std::get<FUSEReply::Buffer>(later.value).data),
              (std::vector<std::pair<std::string, std::uint64_t>>{{"b", 2}, {"c", 3}}));
    const auto one = run([&] { return ops.readdir(1, 40, 0); }); // room for one 32-byte entry
    EXPECT_EQ(entriesOf(std::get<FUSEReply::Buffer>(one.value).data).size(), 1u);
    // Too small for even one entry, which gives an empty buffer and not an error. The offsets 3
    // and 9 below, at and past the end, look the same to the caller.
    EXPECT_TRUE(std::get<FUSEReply::Buffer>(run([&] { return ops.readdir(1, 10, 0); }).value).data.empty());
    EXPECT_TRUE(std::get<FUSEReply::Buffer>(run([&] { return ops.readdir(1, 4096, 3); }).value).data.empty());
    EXPECT_TRUE(std::get<FUSEReply::Buffer>(run([&] { return ops.readdir(1, 4096, 9); }).value).data.empty());
}

TEST_F(FUSEOps, ReaddirLeavesOutNamesTheKernelCannotTakeWithoutShiftingOffsets) {
    source->addFile("", "ok", {});
    source->addFile("", "a/b", {});
    source->addFile("", ".", {});
    source->addFile("", "fine", {});
    const auto reply = run([&] { return ops.readdir(1, 4096, 0); });
    // The skipped names still use up positions 2 and 3, so fine keeps offset 4. Were it numbered
    // 2, a listing resumed from there would start at the third name and return fine again.
    EXPECT_EQ(entriesOf(std::get<FUSEReply::Buffer>(reply.value).data),
              (std::vector<std::pair<std::string, std::uint64_t>>{{"ok", 1}, {"fine", 4}}));
}

TEST_F(FUSEOps, ListingsShowTheHashWhileLookupsProbeOnCollision) {
    // Every name hashes to 7 here, which forces a collision: a arrives first and takes 7, b finds
    // it used and moves on to 8.
    auto colliding = std::make_shared<FUSEInodes>([](const std::string&) { return std::uint64_t{7}; });
    FUSEOperations collide(source, colliding, uid, gid);
    const auto a = source->addFile("", "a", {});
    source->addFile("", "b", {});
    const auto viaA = run([&] { return collide.lookup(1, "a"); });
    const auto viaB = run([&] { return collide.lookup(1, "b"); });
    EXPECT_EQ(std::get<FUSEReply::Entry>(viaA.value).ino, 7u);
    EXPECT_EQ(std::get<FUSEReply::Entry>(viaB.value).ino, 8u);
    const auto listed = run([&] { return collide.readdir(1, 4096, 0); });
    const auto& buffer = std::get<FUSEReply::Buffer>(listed.value).data;
    fuse_dirent first{};
    // Only the first entry's header is needed, and a was added first.
    std::memcpy(&first, buffer.data(), FUSE_NAME_OFFSET);
    EXPECT_EQ(first.ino, NFSFileID::of(a)); // the listing's own hash, not the table's number
}

TEST_F(FUSEOps, RenameFlags) {
    source->addFile("", "a", toBytes("A"));
    source->addFile("", "taken", toBytes("T"));
    EXPECT_EQ(error(run([&] { return ops.rename(1, "a", 1, "taken", RENAME_NOREPLACE); })), EEXIST);
    // The refused rename must leave the file under its old name.
    EXPECT_TRUE(source->find("a"));
    EXPECT_EQ(error(run([&] { return ops.rename(1, "a", 1, "free", RENAME_NOREPLACE); })), 0);
    EXPECT_TRUE(source->find("free"));
    EXPECT_FALSE(source->find("a"));
    // With no flags the target is replaced: taken held T and now has the contents that began as a.
    EXPECT_EQ(error(run([&] { return ops.rename(1, "free", 1, "taken", 0); })), 0);
    EXPECT_EQ(source->contents(*source->find("taken")), toBytes("A"));
}

TEST_F(FUSEOps, StatfsWithoutKnownSpace) {
    // Unlike getattr, which answers ENOENT for an inode it does not know, statfs still replies.
    const auto reply = run([&] { return ops.statfs(999); }); // an unknown inode is the root
    const auto& stats = std::get<FUSEReply::Statfs>(reply.value).stats;
    EXPECT_EQ(stats.f_bsize, 4096u);
    EXPECT_EQ(stats.f_frsize, 4096u);
    // Zero stands for space that is not known; the block size and name limit are filled in all the
    // same.
    EXPECT_EQ(stats.f_blocks, 0u);
    EXPECT_EQ(stats.f_bfree, 0u);
    EXPECT_EQ(stats.f_bavail, 0u);
    EXPECT_EQ(stats.f_namemax, 255u);
}

TEST_F(FUSEOps, CreatePassesExclusiveAndMapsExists) {
    source->addFile("", "a", {});
    EXPECT_EQ(error(run([&] { return ops.create(1, "a", true); })), EEXIST);
    const auto made = run([&] { return ops.create(1, "b", false); });
    EXPECT_NE(std::get<FUSEReply::Created>(made.value).entry.ino, 0u);
    // Both calls were recorded, the refused one included, so the exclusive flag reaches the source
    // and the refusal comes from there.
    EXPECT_EQ(source->createModes(), (std::vector<bool>{true, false}));
}

TEST_F(FUSEOps, ReadsAndErrorNumbers) {
    source->addFile("", "a", toBytes("0123456789"));
    const auto ino = lookup(1, "a");
    // The size comes before the offset: 4 bytes from position 3 of 0123456789 are 3456.
    const auto part = run([&] { return ops.read(ino, 4, 3); });
    const auto bytes = std::get<FUSEReply::Buffer>(part.value).bytes();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), toBytes("3456"));
    struct Case {
        NFSSourceError error;
        int code;
    };
    // The same read is repeated with a different failure set in the source each time, so only the
    // mapping from error to number varies.
    for (const auto& c : {Case{NFSSourceError::noEntry, ENOENT}, Case{NFSSourceError::notDir, ENOTDIR},
                          Case{NFSSourceError::io, EIO}, Case{NFSSourceError::exists, EEXIST},
                          Case{NFSSourceError::notEmpty, ENOTEMPTY}, Case{NFSSourceError::isDir, EISDIR},
                          Case{NFSSourceError::notSupported, EOPNOTSUPP}}) {
        source->failReads(c.error);
        EXPECT_EQ(error(run([&] { return ops.read(ino, 4, 0); })), c.code);
    }
    // An exception of an unrelated type falls back to EIO, so the kernel still gets an error
    // number.
    EXPECT_EQ(FUSEOperations::errnoOf(std::make_exception_ptr(std::runtime_error("other"))), EIO);
    EXPECT_EQ(FUSEOperations::errnoOf(std::make_exception_ptr(FUSEOperations::Refused())), EROFS);
}
