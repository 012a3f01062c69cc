// The phone volume source's write side over the scripted phone on a manual clock: creating files,
// streaming writes into uploads (in order, ahead of the stream, over each other), room for writers,
// flushing and the quiet period before the phone commits, sizes, side files, and ending uploads.

#include "VolumeTesting.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

/// The rig with a folder "Docs" under the root.
struct WriteRig : VolumeRig {
    std::string dir;
    explicit WriteRig(std::size_t maxBuffered = 64u << 20) : VolumeRig(maxBuffered) {
        dir = phone->addFolder(root, "Docs");
    }

    std::shared_ptr<ScriptedPhoneFiles::Upload> onlyUpload() {
        const auto all = phone->uploads();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? nullptr : all.back();
    }
    /// What the phone holds under a name in "Docs".
    std::string contentsOf(const std::string& name) {
        const auto id = phone->childNamed(dir, name);
        if (!id) return "<missing>";
        return std::string(asText(*phone->contents(*id)));
    }
};

struct PhoneVolumeWrite : ::testing::Test, WriteRig {};

/// At most 64 bytes held ahead of an upload's stream.
struct SmallBuffer : ::testing::Test, WriteRig {
    SmallBuffer() : WriteRig(64) {}
};

} // namespace

TEST_F(PhoneVolumeWrite, CreatingNamesAsideFilesUploadsAndExistingItems) {
    const auto folder = phone->addFolder(dir, "Sub");
    const auto existing = phone->addFile(dir, "old.txt", bytesOf("old"));
    EXPECT_EQ(failure([&] { return source->create("", "x", false); }), NFSSourceError::notSupported);
    EXPECT_EQ(failure([&] { return source->create(dir, "Sub", false); }), NFSSourceError::isDir);
    EXPECT_EQ(failure([&] { return source->create(dir, "Sub", true); }), NFSSourceError::exists);
    const auto old = create(dir, "old.txt");
    EXPECT_EQ(old.node, existing); // returned unchanged, not truncated
    EXPECT_EQ(failure([&] { return source->create(dir, "old.txt", true); }), NFSSourceError::exists);

    // Temporary ids share one sequence: the upload is w1, the side file after it m2.
    const auto upload = create(dir, "new.txt");
    EXPECT_EQ(upload.node, w(1));
    EXPECT_EQ(create(dir, "new.txt").node, w(1));
    EXPECT_EQ(failure([&] { return source->create(dir, "new.txt", true); }), NFSSourceError::exists);
    const auto side = create(dir, ".DS_Store");
    EXPECT_EQ(side.node, m(2));
    EXPECT_EQ(create(dir, ".DS_Store").node, m(2));
    EXPECT_EQ(failure([&] { return source->create(dir, ".DS_Store", true); }), NFSSourceError::exists);
    EXPECT_EQ(create(dir, "._new.txt").node, m(3));
    EXPECT_EQ(phone->calls(Call::begin), 0u); // nothing begun before there are bytes
    (void)folder;
}

TEST_F(PhoneVolumeWrite, SideFilesLiveInMemoryAndAreBounded) {
    const auto side = create(dir, "._a");
    EXPECT_EQ(write(side.node, 10, bytesOf("data")).size, 14u);
    const auto read = value([&] { return source->read(side.node, 0, 100); });
    EXPECT_EQ(Bytes(read.bytes().begin(), read.bytes().end()),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'd', 'a', 't', 'a'}));
    EXPECT_EQ(value([&] { return source->setSize(side.node, 4); }).size, 4u);
    EXPECT_EQ(value([&] { return source->setSize(side.node, 16); }).size, 16u);
    // Far out: refused, nothing allocated.
    EXPECT_EQ(failure([&] { return source->write(side.node, 1ull << 40, bytesOf("x")); }),
              NFSSourceError::io);
    EXPECT_EQ(failure([&] { return source->write(side.node, ~0ull - 1, bytesOf("xyz")); }),
              NFSSourceError::io);
    EXPECT_EQ(failure([&] { return source->setSize(side.node, 1ull << 40); }), NFSSourceError::io);
    EXPECT_EQ(attributes(side.node).size, 16u);
    EXPECT_TRUE(phone->log().size() <= 2u); // the folder's lookup and listing at most; no upload
    EXPECT_EQ(phone->calls(Call::begin), 0u);
}

TEST_F(PhoneVolumeWrite, BytesInOrderStreamAsTheyArriveAndNoWriterWaits) {
    const auto file = create(dir, "seq.bin");
    const auto contents = patterned(1'000'000);
    constexpr std::size_t piece = 128 * 1024;
    for (std::size_t at = 0; at < contents.size(); at += piece) {
        const auto end = std::min(at + piece, contents.size());
        auto outcome = start([&] {
            return source->write(file.node, at, Bytes(contents.begin() + at, contents.begin() + end));
        });
        ASSERT_TRUE(outcome->succeeded());
    }
    const auto state = upload(file.node);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->written, contents.size());
    EXPECT_EQ(state->taken, contents.size());
    EXPECT_EQ(state->aheadBytes, 0u);
    EXPECT_EQ(onlyUpload()->data, contents);
    EXPECT_EQ(attributes(file.node).size, contents.size());
}

TEST_F(PhoneVolumeWrite, BytesAheadOfTheStreamAreHeldUntilTheGapIsFilled) {
    const auto file = create(dir, "ooo.bin");
    const auto contents = patterned(8'192);
    write(file.node, 4'096, Bytes(contents.begin() + 4'096, contents.end()));
    auto state = upload(file.node);
    EXPECT_EQ(state->frontier, 0u);
    EXPECT_EQ(state->aheadBytes, 4'096u);
    EXPECT_FALSE(state->begun);
    EXPECT_EQ(attributes(file.node).size, 8'192u); // the held bytes count in the size
    write(file.node, 0, Bytes(contents.begin(), contents.begin() + 4'096));
    state = upload(file.node);
    EXPECT_EQ(state->written, 8'192u);
    EXPECT_EQ(onlyUpload()->data, contents);
}

TEST_F(PhoneVolumeWrite, OverlappingWritesKeepTheNewestBytesAndStillPublish) {
    // The phone is slow to begin, so everything written meanwhile is held.
    phone->hold(Call::begin);
    const auto file = create(dir, "edit.bin");
    struct Write {
        std::uint64_t offset;
        std::string bytes;
    };
    const Write writes[] = {{0, "0123456789"}, {5, "ab"}, {5, "c"}, {8, "XYZW"}, {2, "q"}};
    for (const auto& each : writes)
        write(file.node, each.offset, bytesOf(each.bytes));
    phone->release(Call::begin);
    h.run();
    EXPECT_EQ(std::string(asText(onlyUpload()->data)), "01q34cb7XYZW");
    commit(file.node);
    quiet();
    EXPECT_EQ(contentsOf("edit.bin"), "01q34cb7XYZW");
    EXPECT_FALSE(upload(file.node)); // published
}

TEST_F(PhoneVolumeWrite, RewritingBytesAlreadySentIsHarmlessOnlyWithTheSameBytes) {
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::string bytes;
        std::optional<NFSSourceError> error;
        std::string published; // what the phone ends with
    };
    const Case cases[] = {
        {"the same bytes again", 2, "cde", std::nullopt, "abcdefgh"},
        {"the same bytes, then new ones", 6, "ghIJ", std::nullopt, "abcdefghIJ"},
        {"changed bytes fail the upload", 2, "cXe", NFSSourceError::io, "<missing>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRig rig;
        const auto file = rig.create(rig.dir, "f");
        rig.write(file.node, 0, bytesOf("abcdefgh"));
        EXPECT_EQ(rig.upload(file.node)->taken, 8u);
        EXPECT_EQ(rig.failure([&] { return rig.source->write(file.node, c.offset, bytesOf(c.bytes)); }),
                  c.error);
        EXPECT_EQ(rig.failure([&] { return rig.source->commit(file.node); }), c.error);
        rig.quiet();
        EXPECT_EQ(rig.contentsOf("f"), c.published);
    }
}

TEST_F(SmallBuffer, AWriterTooFarAheadWaitsUntilTheGapFillerLetsTheStreamDrain) {
    const auto file = value([&] { return source->create(dir, "big", false); });
    // 64 bytes held beyond a gap at 0..9: the buffer is full.
    auto held = start([&] { return source->write(file.node, 10, patterned(64)); });
    EXPECT_TRUE(held->succeeded()); // an empty buffer admits any length
    auto beyond = start([&] { return source->write(file.node, 200, patterned(10)); });
    EXPECT_FALSE(beyond->done); // waits for room
    // Filling the gap joins the held bytes to the stream: admitted at once although the buffer is full.
    auto filler = start([&] { return source->write(file.node, 0, patterned(10)); });
    EXPECT_TRUE(filler->succeeded());
    EXPECT_TRUE(beyond->succeeded()); // the pump drained the buffer and woke it
    const auto state = value([&] { return source->uploadState(file.node); });
    EXPECT_EQ(state->written, 74u);
    EXPECT_EQ(state->aheadBytes, 10u); // 200..209, beyond a new gap
}

TEST_F(SmallBuffer, AWaitForRoomThatNothingCanEndGivesUp) {
    const auto file = value([&] { return source->create(dir, "sparse", false); });
    value([&] { return source->write(file.node, 10, patterned(64)); });
    auto beyond = start([&] { return source->write(file.node, 200, patterned(10)); });
    h.advance(9s);
    EXPECT_FALSE(beyond->done);
    h.advance(1s); // ten seconds without anything that could make room
    EXPECT_EQ(sourceError(beyond), NFSSourceError::io);
    // Only that write failed: the upload goes on.
    value([&] { return source->write(file.node, 0, patterned(10)); });
    EXPECT_EQ(value([&] { return source->uploadState(file.node); })->written, 74u);

    // While a send is under way, the wait has no limit: the send makes room when it ends.
    phone->hold(Call::write);
    value([&] { return source->write(file.node, 74, patterned(10)); }); // the pump sends it
    value([&] { return source->write(file.node, 100, patterned(64)); });
    auto waiting = start([&] { return source->write(file.node, 300, patterned(10)); });
    h.advance(1min);
    EXPECT_FALSE(waiting->done);
    phone->release(Call::write);
    h.run();
    EXPECT_FALSE(waiting->done); // the send ended, but the held bytes still lie beyond a gap
    h.advance(10s);
    EXPECT_EQ(sourceError(waiting), NFSSourceError::io);
}

TEST_F(SmallBuffer, AWriterWaitingForRoomFailsWhenItsUploadGoesAway) {
    const auto file = value([&] { return source->create(dir, "big", false); });
    value([&] { return source->write(file.node, 10, patterned(64)); });
    auto waiting = start([&] { return source->write(file.node, 100, patterned(10)); });
    EXPECT_FALSE(waiting->done);
    value([&] { return source->remove(dir, "big", false); });
    EXPECT_EQ(sourceError(waiting), NFSSourceError::io);
}

TEST_F(PhoneVolumeWrite, WritesToFilesThatAreNotBeingUploadedAreRefused) {
    const auto existing = phone->addFile(dir, "old.txt", bytesOf("old"));
    list(dir, 0, 10);
    EXPECT_EQ(failure([&] { return source->write(existing, 0, bytesOf("new")); }),
              NFSSourceError::notSupported);
    EXPECT_EQ(failure([&] { return source->write("unknown", 0, bytesOf("new")); }),
              NFSSourceError::notSupported);
}

TEST_F(PhoneVolumeWrite, AFailedBeginIsReportedByTheNextWriteAndFlush) {
    phone->failNext(Call::begin, FilesError::conflict("name taken"));
    const auto file = create(dir, "f");
    EXPECT_EQ(failure([&] { return source->write(file.node, 0, bytesOf("abc")); }), std::nullopt);
    EXPECT_EQ(failure([&] { return source->write(file.node, 3, bytesOf("def")); }), NFSSourceError::exists);
    EXPECT_EQ(failure([&] { return source->commit(file.node); }), NFSSourceError::exists);
    EXPECT_EQ(upload(file.node)->aheadBytes, 3u); // the bytes stay held
}

TEST_F(PhoneVolumeWrite, AFailedSendIsReportedByTheNextWriteAndFlush) {
    phone->failNext(Call::write, FilesError::unreachable());
    const auto file = create(dir, "f");
    write(file.node, 0, bytesOf("abc"));
    EXPECT_EQ(failure([&] { return source->write(file.node, 3, bytesOf("def")); }), NFSSourceError::io);
    EXPECT_EQ(failure([&] { return source->commit(file.node); }), NFSSourceError::io);
}

TEST_F(PhoneVolumeWrite, AFlushedFileIsCommittedAfterTheQuietPeriod) {
    const auto file = create(dir, "a.txt");
    write(file.node, 0, bytesOf("0123456789"));
    commit(file.node);
    EXPECT_EQ(onlyUpload()->data.size(), 10u); // handed over before the flush returned
    EXPECT_EQ(phone->calls(Call::commit), 0u);
    h.advance(1999ms);
    EXPECT_EQ(phone->calls(Call::commit), 0u);
    h.advance(1ms);
    EXPECT_EQ(phone->calls(Call::commit), 1u);
    const auto id = *phone->childNamed(dir, "a.txt");
    // The temporary node now stands for the phone's item, and keeps its file id.
    const auto a = attributes(file.node);
    EXPECT_EQ(a.size, 10u);
    EXPECT_EQ(a.fileid, NFSFileID::of(file.node));
    const auto read = value([&] { return source->read(file.node, 0, 100); });
    EXPECT_EQ(std::string(asText(read.bytes())), "0123456789");
    // The parent's listing comes fresh from the phone, with the item under its own id.
    phone->resetCounts();
    const auto page = list(dir, 0, 10);
    EXPECT_EQ(phone->calls(Call::list), 1u);
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].node, id);
}

TEST_F(PhoneVolumeWrite, QuietPeriodsCoalesceFlushesIntoOneCommit) {
    const auto file = create(dir, "a.txt");
    write(file.node, 0, bytesOf("one"));
    commit(file.node);
    h.advance(1s);
    write(file.node, 3, bytesOf("two")); // inside the quiet period
    commit(file.node);
    h.advance(1500ms); // the first flush's period ends: written since, nothing happens
    EXPECT_EQ(phone->calls(Call::commit), 0u);
    h.advance(500ms); // two seconds after the second flush
    EXPECT_EQ(phone->calls(Call::commit), 1u);
    h.advance(10s);
    EXPECT_EQ(phone->calls(Call::commit), 1u);
    EXPECT_EQ(contentsOf("a.txt"), "onetwo");
}

TEST_F(PhoneVolumeWrite, AnEmptyFileIsBegunAndCommittedOnceAtPublication) {
    const auto file = create(dir, "empty");
    commit(file.node);
    commit(file.node); // two publications of the same generation
    quiet();
    EXPECT_EQ(phone->calls(Call::begin), 1u);
    EXPECT_EQ(phone->calls(Call::commit), 1u);
    EXPECT_EQ(contentsOf("empty"), "");
}

TEST_F(PhoneVolumeWrite, AnEmptyFilesBeginThatWaitsLetsALateWriteWin) {
    const auto file = create(dir, "late");
    commit(file.node);
    phone->hold(Call::begin);
    h.advance(2s); // the publication waits for the begin
    EXPECT_EQ(phone->waiting(Call::begin), 1u);
    write(file.node, 0, bytesOf("late bytes")); // the pump joins the same begin
    phone->release(Call::begin);
    h.run();
    EXPECT_EQ(phone->calls(Call::begin), 1u);
    EXPECT_EQ(phone->calls(Call::commit), 0u); // written since the flush: not published now
    commit(file.node);
    quiet();
    EXPECT_EQ(contentsOf("late"), "late bytes");
}

TEST_F(PhoneVolumeWrite, HolesAndSizesBeyondTheBytesReachThePhoneAsZeros) {
    struct Case {
        const char* name;
        std::function<void(WriteRig&, const std::string&)> act;
        std::string published;
    };
    const Case cases[] = {
        {"a gap never filled",
         [](WriteRig& rig, const std::string& node) {
             rig.write(node, 0, bytesOf("ab"));
             rig.write(node, 5, bytesOf("cd"));
         },
         std::string("ab\0\0\0cd", 7)},
        {"a size set beyond the bytes",
         [](WriteRig& rig, const std::string& node) {
             rig.write(node, 0, bytesOf("ab"));
             rig.value([&] { return rig.source->setSize(node, 5); });
         },
         std::string("ab\0\0\0", 5)},
        {"a size cutting held bytes",
         [](WriteRig& rig, const std::string& node) {
             rig.write(node, 0, bytesOf("ab"));
             rig.write(node, 4, bytesOf("cdef"));
             EXPECT_EQ(rig.value([&] { return rig.source->setSize(node, 6); }).size, 6u);
         },
         std::string("ab\0\0cd", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRig rig;
        const auto file = rig.create(rig.dir, "holes");
        c.act(rig, file.node);
        rig.commit(file.node);
        rig.value([&] { return rig.source->released(file.node); }); // the writer closed it
        rig.quiet();
        EXPECT_EQ(rig.contentsOf("holes"), c.published);
    }
}

TEST_F(PhoneVolumeWrite, HolesWaitForTheLastCloseSoThatALaterWriteCanFillThem) {
    // Flushed (an fsync) with a hole while the writer keeps the file open, quiet, then the hole
    // filled: no zeros went out in between, and the file reaches the phone whole.
    const auto filled = create(dir, "filled");
    write(filled.node, 4, bytesOf("efgh"));
    commit(filled.node);
    quiet();
    EXPECT_EQ(phone->calls(Call::commit), 0u);
    EXPECT_EQ(upload(filled.node)->taken, 0u);
    write(filled.node, 0, bytesOf("abcd"));
    commit(filled.node);
    quiet();
    EXPECT_EQ(contentsOf("filled"), "abcdefgh");

    // A hole the writer leaves when it closes the file: zeros, a quiet period after the close.
    const auto left = create(dir, "left");
    write(left.node, 2, bytesOf("cd"));
    value([&] { return source->setSize(left.node, 6); });
    commit(left.node);
    quiet();
    EXPECT_EQ(contentsOf("left"), "<missing>");
    value([&] { return source->released(left.node); });
    EXPECT_EQ(contentsOf("left"), "<missing>");
    quiet();
    EXPECT_EQ(contentsOf("left"), std::string("\0\0cd\0\0", 6));

    // A writer that never closes: the end of the volume publishes the file with its holes as zeros.
    const auto open = create(dir, "open");
    write(open.node, 1, bytesOf("b"));
    commit(open.node);
    quiet();
    EXPECT_EQ(value([&] { return source->finish(); }), (PhoneVolumeSource::Finished{1, 0}));
    EXPECT_EQ(contentsOf("open"), std::string("\0b", 2));
}

TEST_F(PhoneVolumeWrite, SizesOfUploads) {
    const auto file = create(dir, "f");
    write(file.node, 0, patterned(100));
    EXPECT_EQ(failure([&] { return source->setSize(file.node, 50); }), NFSSourceError::notSupported);
    EXPECT_EQ(value([&] { return source->setSize(file.node, 200); }).size, 200u);
    EXPECT_EQ(upload(file.node)->written, 100u); // only the written bytes are sent now
    // To 0: the upload is given up and a new one starts under the same node.
    EXPECT_EQ(value([&] { return source->setSize(file.node, 0); }).size, 0u);
    EXPECT_TRUE(phone->uploads().front()->aborted);
    write(file.node, 0, bytesOf("fresh"));
    commit(file.node);
    quiet();
    EXPECT_EQ(contentsOf("f"), "fresh");
    EXPECT_EQ(phone->uploads().size(), 2u);
}

TEST_F(PhoneVolumeWrite, AFailedUploadStartsOverOnlyFromSizeZero) {
    phone->failNext(Call::write, FilesError::unreachable());
    const auto file = create(dir, "f");
    write(file.node, 0, bytesOf("abc"));
    EXPECT_EQ(failure([&] { return source->commit(file.node); }), NFSSourceError::io);
    EXPECT_EQ(failure([&] { return source->setSize(file.node, 10); }), NFSSourceError::notSupported);
    value([&] { return source->setSize(file.node, 0); });
    write(file.node, 0, bytesOf("again"));
    commit(file.node);
    quiet();
    EXPECT_EQ(contentsOf("f"), "again");
}

TEST_F(PhoneVolumeWrite, SizesOfExistingPhoneFiles) {
    const auto existing = phone->addFile(dir, "old.bin", patterned(1'000));
    const auto empty = phone->addFile(dir, "empty.txt", {});
    const auto folder = phone->addFolder(dir, "Sub");
    list(dir, 0, 10);
    EXPECT_EQ(value([&] { return source->setSize(existing, 1'000); }).size, 1'000u);
    EXPECT_EQ(failure([&] { return source->setSize(existing, 500); }), NFSSourceError::notSupported);
    EXPECT_EQ(failure([&] { return source->setSize(folder, 0); }),
              std::nullopt); // a folder's size is 0 already
    EXPECT_EQ(failure([&] { return source->setSize(folder, 10); }), NFSSourceError::notSupported);
    EXPECT_FALSE(upload(existing));

    // Truncating to 0 makes the file writable: the upload replaces the item, based on its version.
    const auto version = phone->item(existing)->content_version();
    EXPECT_EQ(value([&] { return source->setSize(existing, 0); }).size, 0u);
    write(existing, 0, bytesOf("replaced"));
    commit(existing);
    quiet();
    const auto begins = phone->log(Call::begin);
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].replaced, existing);
    EXPECT_EQ(std::string(asText(begins[0].base)), version);
    EXPECT_EQ(contentsOf("old.bin"), "replaced");

    // An empty file too, or it could never be written again.
    value([&] { return source->setSize(empty, 0); });
    write(empty, 0, bytesOf("now"));
    commit(empty);
    quiet();
    EXPECT_EQ(contentsOf("empty.txt"), "now");
}

TEST_F(PhoneVolumeWrite, AReplacedFileThatKeepsItsIdIsReadAfresh) {
    const auto existing = phone->addFile(dir, "same.txt", bytesOf("first version"));
    const auto before = value([&] { return source->read(existing, 0, 100); });
    EXPECT_EQ(std::string(asText(before.bytes())), "first version");
    value([&] { return source->setSize(existing, 0); });
    write(existing, 0, bytesOf("second"));
    commit(existing);
    quiet();
    EXPECT_EQ(phone->childNamed(dir, "same.txt"), existing); // the phone kept the id
    // No alias of the item to itself: all of these end.
    EXPECT_EQ(attributes(existing).size, 6u);
    EXPECT_EQ(value([&] { return source->parent(existing); }), dir);
    EXPECT_TRUE(value([&] { return source->space(existing); }));
    const auto after = value([&] { return source->read(existing, 0, 100); });
    EXPECT_EQ(std::string(asText(after.bytes())), "second");
}

TEST_F(PhoneVolumeWrite, AReplacedFileThatGetsANewIdIsFoundThroughItsOldNode) {
    phone->setReplaceMakesNewID(true);
    const auto existing = phone->addFile(dir, "moving.txt", bytesOf("old"));
    list(dir, 0, 10);
    value([&] { return source->setSize(existing, 0); });
    write(existing, 0, bytesOf("new bytes"));
    commit(existing);
    quiet();
    const auto now = *phone->childNamed(dir, "moving.txt");
    EXPECT_NE(now, existing);
    EXPECT_EQ(attributes(existing).size, 9u);
    const auto read = value([&] { return source->read(existing, 0, 100); });
    EXPECT_EQ(std::string(asText(read.bytes())), "new bytes");
    // Truncating the old node again replaces the new item.
    value([&] { return source->setSize(existing, 0); });
    write(existing, 0, bytesOf("third"));
    commit(existing);
    quiet();
    EXPECT_EQ(contentsOf("moving.txt"), "third");
}

TEST_F(PhoneVolumeWrite, ARefusedCommitCancelsTheTransferAtThePhone) {
    phone->failNext(Call::commit, FilesError::other("disk full"));
    const auto file = create(dir, "f");
    write(file.node, 0, bytesOf("abc"));
    commit(file.node);
    quiet();
    const auto upload = onlyUpload();
    EXPECT_FALSE(upload->committed);
    EXPECT_TRUE(upload->aborted);
    EXPECT_EQ(phone->childNamed(dir, "f"), std::nullopt);
}

TEST_F(PhoneVolumeWrite, ThePumpAndPublicationAtEachOfTheirWaits) {
    // Each case holds the phone at one call, acts while it waits there, then lets everything run.
    struct Case {
        const char* name;
        Call heldAt;
        std::function<void(WriteRig&, const std::string&)> meanwhile;
        std::string published;
        std::size_t commits;
    };
    const Case cases[] = {
        {"a write while the pump begins the upload", Call::begin,
         [](WriteRig& rig, const std::string& node) { rig.write(node, 3, bytesOf("def")); }, "abcdef", 1},
        {"a write while the pump sends", Call::write,
         [](WriteRig& rig, const std::string& node) { rig.write(node, 3, bytesOf("def")); }, "abcdef", 1},
        {"a flush while the pump sends waits for it", Call::write,
         [](WriteRig& rig, const std::string& node) {
             auto flush = rig.start([&] { return rig.source->commit(node); });
             EXPECT_FALSE(flush->done);
         },
         "abc", 1},
        {"a write while the phone commits goes nowhere", Call::commit,
         [](WriteRig& rig, const std::string& node) {
             EXPECT_EQ(rig.failure([&] { return rig.source->write(node, 3, bytesOf("def")); }),
                       NFSSourceError::notSupported);
         },
         "abc", 1},
        {"a removal while the pump sends aborts after the send", Call::write,
         [](WriteRig& rig, const std::string&) {
             auto removal = rig.start([&] { return rig.source->remove(rig.dir, "f", false); });
             EXPECT_FALSE(removal->done); // waits for the send in flight
         },
         "<missing>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRig rig;
        const auto file = rig.create(rig.dir, "f");
        rig.phone->hold(c.heldAt);
        rig.write(file.node, 0, bytesOf("abc"));
        if (c.heldAt == Call::commit) {
            rig.commit(file.node);
            rig.h.advance(2s);
        }
        EXPECT_EQ(rig.phone->waiting(c.heldAt), 1u);
        c.meanwhile(rig, file.node);
        rig.phone->release(c.heldAt);
        rig.h.run();
        if (c.heldAt != Call::commit) {
            rig.value([&] { return rig.source->commit(file.node); });
            rig.quiet();
        }
        EXPECT_EQ(rig.contentsOf("f"), c.published);
        EXPECT_EQ(rig.phone->calls(Call::commit), c.commits);
    }
}

TEST_F(PhoneVolumeWrite, AbandoningAllCancelsEachUploadOnceItsSendEnds) {
    const auto a = create(dir, "a");
    const auto b = create(dir, "b");
    write(a.node, 0, bytesOf("aaa"));
    phone->hold(Call::write);
    write(b.node, 0, bytesOf("bbb")); // b's pump waits in its send
    auto all = start([&] { return source->abandonAll(); });
    EXPECT_FALSE(all->done);
    EXPECT_FALSE(upload(a.node)); // gone from the start
    EXPECT_FALSE(upload(b.node));
    EXPECT_EQ(failure([&] { return source->write(a.node, 3, bytesOf("x")); }), NFSSourceError::notSupported);
    phone->release(Call::write);
    h.run();
    EXPECT_TRUE(all->succeeded());
    for (const auto& each : phone->uploads())
        EXPECT_TRUE(each->aborted);
}

TEST_F(PhoneVolumeWrite, FinishingCommitsQuietUploadsAtOnceAndReportsTheRest) {
    const auto quietFile = create(dir, "quiet.txt");
    write(quietFile.node, 0, bytesOf("flushed"));
    commit(quietFile.node); // in its quiet period
    const auto open = create(dir, "open.txt");
    write(open.node, 0, bytesOf("never flushed"));
    phone->failNext(Call::write, FilesError::unreachable());
    const auto broken = create(dir, "broken.txt");
    write(broken.node, 0, bytesOf("lost"));

    const auto finished = value([&] { return source->finish(); });
    EXPECT_EQ(finished, (PhoneVolumeSource::Finished{1, 2}));
    EXPECT_EQ(contentsOf("quiet.txt"), "flushed"); // without waiting out the quiet period
    EXPECT_EQ(contentsOf("open.txt"), "<missing>");
    for (const auto& each : phone->uploads())
        EXPECT_TRUE(each->committed || each->aborted);
    h.advance(10s);
    EXPECT_EQ(phone->calls(Call::commit), 1u); // the cancelled quiet period commits nothing more
}

TEST_F(PhoneVolumeWrite, FinishingWaitsForACommitUnderWay) {
    const auto file = create(dir, "f");
    write(file.node, 0, bytesOf("abc"));
    commit(file.node);
    phone->hold(Call::commit);
    h.advance(2s);
    auto finishing = start([&] { return source->finish(); });
    EXPECT_FALSE(finishing->done);
    phone->release(Call::commit);
    h.run();
    ASSERT_TRUE(finishing->succeeded());
    EXPECT_EQ(*finishing->value, (PhoneVolumeSource::Finished{0, 0}));
    EXPECT_EQ(contentsOf("f"), "abc");
}
