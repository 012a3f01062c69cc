// The phone volume source's namespace over the scripted phone: making folders, removing side
// files, uploads and phone items, renaming and moving, and a rename over an existing file that
// loses nothing when it fails.

#include "VolumeTesting.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// Drives the phone volume source through its name operations and compares three things: the answer
// of the source, what the phone holds afterwards, and which requests reached it. Files are put on
// the phone directly or made through the source, depending on whether they should exist there
// already. The fixture joins the test to a VolumeRig and starts with two empty folders under the
// root. Its failure helpers return no value when the operation succeeds, so comparing with nullopt
// both performs a step and checks that it worked.
struct PhoneVolumeNames : ::testing::Test, VolumeRig {
    std::string dir;
    std::string other;
    void SetUp() override {
        dir = phone->addFolder(root, "Docs");
        other = phone->addFolder(root, "Other");
    }
    void remove(const std::string& in, const std::string& name, bool folder = false) {
        value([=, this] { return source->remove(in, name, folder); });
    }
    std::optional<NFSSourceError> removeFails(const std::string& in, const std::string& name,
                                              bool folder = false) {
        return failure([=, this] { return source->remove(in, name, folder); });
    }
    std::optional<NFSSourceError> rename(const std::string& fromDir, const std::string& fromName,
                                         const std::string& toDir, const std::string& toName) {
        return failure([=, this] { return source->rename(fromDir, fromName, toDir, toName); });
    }
    // Reads from the phone and not through the source, so nothing the source remembers can hide a
    // change that did not arrive. A missing file gives a text of its own, apart from the empty
    // string of an empty file.
    std::string contents(const std::string& in, const std::string& name) {
        const auto id = phone->childNamed(in, name);
        return id ? std::string(asText(*phone->contents(*id))) : "<missing>";
    }
};

} // namespace

TEST_F(PhoneVolumeNames, AFolderIsMadeOnThePhoneAndItsParentListedAfresh) {
    // Listed while still empty, so that a listing kept by the source would be out of date after
    // the folder is made.
    list(dir, 0, 10);
    const auto made = value([&] { return source->mkdir(dir, "New"); });
    EXPECT_EQ(phone->calls(Call::mkdir), 1u);
    EXPECT_EQ(made.name, "New");
    EXPECT_EQ(made.node, phone->childNamed(dir, "New"));
    EXPECT_TRUE(made.attributes.isDir);
    phone->resetCounts();
    EXPECT_EQ(list(dir, 0, 10).entries.size(), 1u);
    // The second listing goes to the phone again: making a folder drops what was known about its
    // parent.
    EXPECT_EQ(phone->calls(Call::list), 1u);
    // The empty id is the top of the volume, where folders cannot be made.
    EXPECT_EQ(failure([&] { return source->mkdir("", "Top"); }), NFSSourceError::notSupported);
    EXPECT_EQ(failure([&] { return source->mkdir(dir, "New"); }), NFSSourceError::exists);
}

TEST_F(PhoneVolumeNames, SideFilesAndTheirNamesNeverReachThePhone) {
    create(dir, "._a");
    phone->resetCounts();
    remove(dir, "._a");
    EXPECT_EQ(removeFails(dir, "._a"), NFSSourceError::noEntry);
    EXPECT_EQ(removeFails(dir, ".DS_Store"), NFSSourceError::noEntry);
    // Covers the removal and both failed ones: names of this kind are answered from memory, even
    // when no such file exists.
    EXPECT_TRUE(phone->log().empty());
    // Renamed in memory, over another side file.
    const auto a = create(dir, "._one");
    write(a.node, 0, bytesOf("one"));
    const auto b = create(other, "._two");
    EXPECT_EQ(rename(dir, "._one", other, "._two"), std::nullopt);
    const auto found = lookup(other, "._two");
    // The node moves along with the name, so a handle held on the renamed file stays good, while
    // the node of the replaced file stops answering just below.
    EXPECT_EQ(found.node, a.node);
    EXPECT_EQ(found.attributes.size, 3u);
    EXPECT_EQ(failure([&] { return source->attributes(b.node); }), NFSSourceError::noEntry);
    EXPECT_EQ(phone->calls(Call::rename) + phone->calls(Call::move), 0u);
}

TEST_F(PhoneVolumeNames, ASideFileGivenAnOrdinaryNameBecomesAnUpload) {
    const auto side = create(dir, "._draft");
    write(side.node, 0, bytesOf("kept"));
    EXPECT_EQ(rename(dir, "._draft", other, "kept.txt"), std::nullopt);
    EXPECT_EQ(contents(other, "kept.txt"), "kept"); // committed at once
    EXPECT_EQ(lookup(other, "kept.txt").attributes.size, 4u);
    EXPECT_EQ(attributes(side.node).size, 4u); // the node the kernel holds still answers
    EXPECT_EQ(failure([&] { return source->lookup(dir, "._draft"); }), NFSSourceError::noEntry);

    // Over a phone file: it replaces that file.
    phone->addFile(dir, "doc", bytesOf("old"));
    const auto over = create(dir, "._doc");
    write(over.node, 0, bytesOf("new text"));
    EXPECT_EQ(rename(dir, "._doc", dir, "doc"), std::nullopt);
    EXPECT_EQ(contents(dir, "doc"), "new text");
    // One item means that the old content was replaced and not left beside the new one, and that
    // the side name did not reach the phone.
    EXPECT_EQ(phone->children(dir).size(), 1u);

    // An empty side file is an empty file; a folder cannot be replaced.
    create(dir, "._empty");
    EXPECT_EQ(rename(dir, "._empty", dir, "empty"), std::nullopt);
    EXPECT_EQ(contents(dir, "empty"), "");
    phone->addFolder(dir, "Folder");
    create(dir, "._f");
    // Refused before the side file is touched, so it can still be found under its old name.
    EXPECT_EQ(rename(dir, "._f", dir, "Folder"), NFSSourceError::isDir);
    EXPECT_EQ(lookup(dir, "._f").name, "._f");

    // When the phone does not take it, the side file stays as it was.
    const auto refused = create(dir, "._x");
    write(refused.node, 0, bytesOf("x"));
    // The failure comes at the last step of the upload, after the content was handed over; the new
    // name must then exist neither on the phone nor in the source.
    phone->failNext(Call::commit, FilesError::unreachable());
    EXPECT_EQ(rename(dir, "._x", dir, "x"), NFSSourceError::io);
    EXPECT_EQ(phone->childNamed(dir, "x"), std::nullopt);
    EXPECT_EQ(lookup(dir, "._x").attributes.size, 1u);
    EXPECT_EQ(failure([&] { return source->lookup(dir, "x"); }), NFSSourceError::noEntry);
    // The refused attempt leaves nothing behind for finish() to count.
    EXPECT_EQ(value([&] { return source->finish(); }), (PhoneVolumeSource::Finished{0, 0}));
}

TEST_F(PhoneVolumeNames, RemovingAnUploadAbortsItWithoutARequest) {
    const auto file = create(dir, "up.txt");
    write(file.node, 0, bytesOf("abc"));
    phone->resetCounts();
    remove(dir, "up.txt");
    // The file was not committed, so the phone has no item to delete; the upload is aborted
    // instead.
    EXPECT_EQ(phone->calls(Call::remove), 0u);
    EXPECT_EQ(phone->calls(Call::abort), 1u);
    EXPECT_TRUE(phone->uploads().front()->aborted);
    // The node may still be held open after the removal; a late write to it fails and does not
    // start the upload again.
    EXPECT_EQ(failure([&] { return source->write(file.node, 3, bytesOf("d")); }),
              NFSSourceError::notSupported);
}

TEST_F(PhoneVolumeNames, RemovingATruncatedPhoneFileRemovesTheItem) {
    const auto existing = phone->addFile(dir, "old.txt", bytesOf("old bytes"));
    // Cuts the phone's file to nothing without committing. Unlike a new upload, this one has an
    // item on the phone, so aborting alone would leave "old.txt" there with its old bytes.
    value([&] { return source->setSize(existing, 0); });
    remove(dir, "old.txt");
    EXPECT_EQ(phone->childNamed(dir, "old.txt"), std::nullopt);
    EXPECT_EQ(failure([&] { return source->lookup(dir, "old.txt"); }), NFSSourceError::noEntry);
}

TEST_F(PhoneVolumeNames, RemovingPhoneItems) {
    const auto file = phone->addFile(dir, "a.txt", bytesOf("a"));
    const auto folder = phone->addFolder(dir, "Sub");
    const auto full = phone->addFolder(dir, "Full");
    phone->addFile(full, "inside", {});
    struct Case {
        const char* name;
        std::string entry;
        bool folder;
        std::optional<NFSSourceError> error;
        // Remove requests expected on the phone. A wrong kind or a missing name is refused without
        // one, while only the phone can tell that a folder is not empty.
        std::size_t requests;
    };
    const Case cases[] = {
        {"rmdir of a file", "a.txt", true, NFSSourceError::notDir, 0},
        {"unlink of a folder", "Sub", false, NFSSourceError::isDir, 0},
        {"a folder that is not empty", "Full", true, NFSSourceError::notEmpty, 1},
        {"unlink of a file", "a.txt", false, std::nullopt, 1},
        {"rmdir of an empty folder", "Sub", true, std::nullopt, 1},
        {"a name that is not there", "nothing", false, NFSSourceError::noEntry, 0},
    };
    // The cases share one folder and run in order: the refused attempts on "a.txt" and "Sub" come
    // before the ones that delete them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phone->resetCounts();
        EXPECT_EQ(removeFails(dir, c.entry, c.folder), c.error);
        EXPECT_EQ(phone->calls(Call::remove), c.requests);
    }
    EXPECT_FALSE(phone->item(file));
    EXPECT_FALSE(phone->item(folder));
    EXPECT_EQ(failure([&] { return source->attributes(file); }), NFSSourceError::noEntry);
}

TEST_F(PhoneVolumeNames, RenamesWithinAFolderAndMovesBetweenFolders) {
    const auto file = phone->addFile(dir, "a.txt", bytesOf("a"));
    // Read before the rename, which changes it; the request has to carry this version as its base.
    const auto version = phone->item(file)->metadata_version();
    list(dir, 0, 10);
    EXPECT_EQ(rename(dir, "a.txt", dir, "b.txt"), std::nullopt);
    auto renames = phone->log(Call::rename);
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].id, file);
    EXPECT_EQ(renames[0].name, "b.txt");
    EXPECT_EQ(std::string(asText(renames[0].base)), version);
    EXPECT_EQ(lookup(dir, "b.txt").node, file);

    // Into another folder: a move, also when the name stays the same, based on the newest version.
    const auto newer = phone->item(file)->metadata_version();
    // The base must now be the version the rename produced. One remembered from the first listing
    // would be out of date.
    EXPECT_EQ(rename(dir, "b.txt", other, "b.txt"), std::nullopt);
    const auto moves = phone->log(Call::move);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].parent, other);
    EXPECT_EQ(moves[0].name, "b.txt");
    EXPECT_EQ(std::string(asText(moves[0].base)), newer);
    // The same id under the new folder: the item was moved and not copied.
    EXPECT_EQ(phone->childNamed(other, "b.txt"), file);
    EXPECT_EQ(failure([&] { return source->lookup(dir, "b.txt"); }), NFSSourceError::noEntry);
    EXPECT_EQ(rename(other, "b.txt", "", "top"), NFSSourceError::notSupported);
    EXPECT_EQ(rename(dir, "nothing", dir, "x"), NFSSourceError::noEntry);
}

TEST_F(PhoneVolumeNames, RenamingOverAFileReplacesItOnlyOnceTheRenameSucceeded) {
    phone->addFile(dir, "draft", bytesOf("new text"));
    phone->addFile(dir, "doc", bytesOf("old text"));
    // Three steps on the phone: "doc" is renamed out of the way, "draft" takes its name, and only
    // then is the old file deleted. Deleting first would lose the old text if the rename failed.
    EXPECT_EQ(rename(dir, "draft", dir, "doc"), std::nullopt);
    EXPECT_EQ(contents(dir, "doc"), "new text");
    EXPECT_EQ(phone->children(dir).size(), 1u); // the set-aside original is gone
    EXPECT_EQ(lookup(dir, "doc").attributes.size, 8u);

    // When the rename itself fails, the original is back under its name.
    phone->addFile(dir, "draft2", bytesOf("newer"));
    phone->resetCounts();
    // The first rename (setting the original aside) fails: nothing changes.
    phone->failNext(Call::rename, FilesError::other("refused"), 1);
    EXPECT_EQ(rename(dir, "draft2", dir, "doc"), NFSSourceError::io);
    EXPECT_EQ(contents(dir, "doc"), "new text");
    EXPECT_EQ(contents(dir, "draft2"), "newer");
    // A remove at this point could only have hit one of the two files that must survive.
    EXPECT_EQ(phone->calls(Call::remove), 0u);
}

TEST_F(PhoneVolumeNames, AFailedRenamePutsTheSetAsideTargetBack) {
    phone->addFile(dir, "doc", bytesOf("original"));
    phone->addFile(other, "incoming", bytesOf("replacement"));
    // Setting the original aside is a rename and succeeds; the move after it fails, so the source
    // has to rename the original back.
    phone->failNext(Call::move, FilesError::unreachable());
    EXPECT_EQ(rename(other, "incoming", dir, "doc"), NFSSourceError::io);
    EXPECT_EQ(contents(dir, "doc"), "original");
    // Only "doc" is left, with no second file under a temporary name.
    EXPECT_EQ(phone->children(dir).size(), 1u);
    EXPECT_EQ(contents(other, "incoming"), "replacement");
    EXPECT_EQ(phone->calls(Call::remove), 0u);
    // The source agrees with the phone again: 8 bytes for "original", not the 11 of "replacement".
    EXPECT_EQ(lookup(dir, "doc").attributes.size, 8u);
}

// An unmount cancels the requests in flight: a rename over a file that has begun on the phone
// still ends there, either done (the set-aside original deleted) or undone (the original back).
TEST_F(PhoneVolumeNames, ARenameCancelledMidwayStillEndsOnThePhone) {
    struct Case {
        const char* name;
        // Requests of this kind wait on the phone until released, which fixes the point at which
        // the cancel arrives.
        Call held;       // the step under way when the rename is cancelled
        bool moveFails;  // the rename itself fails on the phone
        std::string doc; // what "doc" holds at the end
    };
    const Case cases[] = {
        {"while setting the original aside", Call::rename, false, "replacement"},
        {"while moving", Call::move, false, "replacement"},
        {"while moving, and the move fails", Call::move, true, "original"},
        {"while deleting the set-aside original", Call::remove, false, "replacement"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A rig for each case, so that files, held calls and prepared failures do not carry over.
        VolumeRig rig;
        const auto docs = rig.phone->addFolder(rig.root, "Docs");
        const auto inbox = rig.phone->addFolder(rig.root, "Inbox");
        rig.phone->addFile(docs, "doc", bytesOf("original"));
        rig.phone->addFile(inbox, "incoming", bytesOf("replacement"));
        rig.phone->hold(c.held);
        if (c.moveFails) rig.phone->failNext(Call::move, FilesError::unreachable());
        auto renaming = rig.start([&] { return rig.source->rename(inbox, "incoming", docs, "doc"); });
        // Makes sure the rename has reached the intended step; otherwise the cancel would hit
        // another one and the case would prove nothing.
        ASSERT_EQ(rig.phone->waiting(c.held), 1u);
        rig.h.cancel(renaming);
        // Lets the cancel take effect while the phone still holds its answer. Releasing first
        // could let the step end normally and leave the cancel nothing to interrupt.
        rig.h.run();
        rig.phone->release(c.held);
        rig.h.run();
        EXPECT_TRUE(renaming->done);
        const auto id = rig.phone->childNamed(docs, "doc");
        ASSERT_TRUE(id);
        EXPECT_EQ(std::string(asText(*rig.phone->contents(*id))), c.doc);
        EXPECT_EQ(rig.phone->children(docs).size(), 1u); // no set-aside copy left
        // The moved file leaves the inbox, and stays there when the move failed.
        EXPECT_EQ(rig.phone->children(inbox).size(), c.moveFails ? 1u : 0u);
    }
}

TEST_F(PhoneVolumeNames, RenamingOverAFolder) {
    const auto source1 = phone->addFolder(dir, "A");
    const auto empty = phone->addFolder(dir, "Empty");
    const auto full = phone->addFolder(dir, "Full");
    phone->addFile(full, "inside", {});
    // For a folder target the delete comes first, and the phone's refusal of a folder with content
    // is what stops the rename.
    EXPECT_EQ(rename(dir, "A", dir, "Full"), NFSSourceError::notEmpty);
    EXPECT_EQ(phone->calls(Call::rename), 0u); // no rename after the refused delete
    EXPECT_TRUE(phone->item(full));
    EXPECT_EQ(rename(dir, "A", dir, "Empty"), std::nullopt);
    EXPECT_FALSE(phone->item(empty));
    // The id is that of "A", so the folder now called "Empty" is the renamed one and not the old
    // target.
    EXPECT_EQ(phone->childNamed(dir, "Empty"), source1);
    // A failed rename makes the deleted empty folder again.
    phone->addFolder(dir, "Empty2");
    // The empty target is already deleted when this fails, so it has to be created again; nothing
    // is lost, as it held nothing.
    phone->failNext(Call::rename, FilesError::unreachable());
    EXPECT_EQ(rename(dir, "Empty", dir, "Empty2"), NFSSourceError::io);
    EXPECT_TRUE(phone->childNamed(dir, "Empty2"));
    EXPECT_EQ(phone->childNamed(dir, "Empty"), source1);
}

TEST_F(PhoneVolumeNames, ATargetThatIsTheSourceItselfIsNotRemoved) {
    // A phone that ignores case lists one item under both spellings.
    const auto file = phone->addFile(dir, "Case.txt", bytesOf("a"));
    // Without lookups the source has to find names through the listing scripted below.
    phone->setSupportsLookup(false);
    phone->scriptPages(dir, [this, file](const std::string&) {
        PhoneFolderPage page;
        auto item = *phone->item(file);
        page.items.push_back(item);
        // The second entry differs only in its name; both carry the id of the one file.
        item.set_name("case.txt");
        page.items.push_back(item);
        return page;
    });
    // The target name is found, but it has the source's own id. Treated as a file to replace, it
    // would be set aside and deleted, and with it the only copy.
    EXPECT_EQ(rename(dir, "Case.txt", dir, "case.txt"), std::nullopt);
    EXPECT_EQ(phone->calls(Call::remove), 0u);
    // A single rename, so nothing was set aside on the way.
    EXPECT_EQ(phone->calls(Call::rename), 1u);
    EXPECT_EQ(phone->item(file)->name(), "case.txt");
}

TEST_F(PhoneVolumeNames, RenamingAnUploadCommitsItFirst) {
    const auto file = create(dir, "tmp.part");
    write(file.node, 0, bytesOf("downloaded"));
    EXPECT_EQ(rename(dir, "tmp.part", dir, "final.bin"), std::nullopt);
    EXPECT_EQ(contents(dir, "final.bin"), "downloaded");
    EXPECT_EQ(phone->calls(Call::commit), 1u); // at once, without the quiet period
    const auto log = phone->log();
    const auto commitAt = std::ranges::find_if(log, [](const auto& r) { return r.call == Call::commit; });
    const auto renameAt = std::ranges::find_if(log, [](const auto& r) { return r.call == Call::rename; });
    // Both positions are in the same copy of the log, so comparing them compares the order of the
    // requests. The commit has to come first, because before it the phone has no item to rename.
    EXPECT_LT(commitAt, renameAt);
    EXPECT_EQ(attributes(file.node).size, 10u); // the old node still answers
    // Lets the quiet period pass, after which an upload is otherwise committed; the count stays at
    // one, so the early commit was the final one.
    quiet();
    EXPECT_EQ(phone->calls(Call::commit), 1u);

    // A rename whose upload cannot be committed does not happen.
    const auto broken = create(dir, "broken.part");
    write(broken.node, 0, bytesOf("x"));
    phone->failNext(Call::commit, FilesError::unreachable());
    EXPECT_EQ(rename(dir, "broken.part", dir, "broken.bin"), NFSSourceError::io);
    // The one rename is from the first half; for the broken upload none was sent.
    EXPECT_EQ(phone->calls(Call::rename), 1u);
}
