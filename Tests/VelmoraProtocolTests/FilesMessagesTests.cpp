/*
 * Pins the file-browsing messages byte for byte and checks how replies are read. Requests from the
 * make functions and hand-filled replies are compared with hex vectors, which fixes field numbers,
 * omitted defaults and the presence of empty submessages. The read functions then take a whole
 * envelope and give either the expected content or a FilesError. The last tests cover the step
 * after that, where an item becomes a local record and a file is split into chunked reads.
 */
#include "VelmoraProtocol/FilesMessages.h"

#include "VelmoraProtocol/NFSFileID.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "WireVectorSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora {
namespace {

using testing::expectRoundTrip;
using testing::hexBytes;
using testing::wireVector;

constexpr std::uint64_t MiB = 1024 * 1024;
// The encoding of fileItem(), 15 bytes long, which is why pages that embed it start with 0A 0F.
// The final E8 07 is the varint for mtime 1000: 0x68 + (7 << 7) = 104 + 896.
const char* const fileItemHex = "0A 02 66 31 12 01 64 1A 01 61 28 03 30 E8 07";

// A file with every value short enough to check by eye. It must stay in step with fileItemHex, and
// the record test relies on its size 3 and its mtime of 1000 ms, which becomes second 1.
VLItem fileItem() {
    VLItem item;
    item.set_item_id("f1");
    item.set_parent_id("d");
    item.set_name("a");
    item.set_size(3);
    item.set_mtime_ms(1000);
    return item;
}

VLFilesAnchor anchor(std::uint64_t epoch, std::uint64_t seq) {
    VLFilesAnchor a;
    a.set_epoch(epoch);
    a.set_seq(seq);
    return a;
}

// Builds the envelope a reader gets when the phone answers with an error in place of the expected
// body. The code is an integer cast to the enum.
VLEnvelope errorReply(std::int32_t code, std::string detail) {
    VLEnvelope envelope;
    envelope.mutable_error()->set_code(static_cast<VLErrorCode>(code));
    envelope.mutable_error()->set_detail(std::move(detail));
    return envelope;
}

// Scalars at their default are not written, so the first page has no token field and the first
// chunk no offset field. Varints carry seven bits per byte, lowest first: the page size F4 03 is
// 116 + 3 * 128 = 500, and 80 80 40 is 64 << 14, one MiB.
TEST(FilesMessages, ItemsListingAndReadingKnownAnswers) {
    VLItem folder;
    folder.set_item_id("d");
    folder.set_name("DCIM");
    folder.set_is_dir(true);
    // A negative time takes the full ten varint bytes, because the value is sign-extended to 64
    // bits. A zigzag field type would give a single byte here and break the format.
    VLItem beforeEpoch;
    beforeEpoch.set_mtime_ms(-1);

    VLListDirReply page;
    *page.add_items() = fileItem();
    page.set_next_page_token("t");
    *page.mutable_anchor() = anchor(1, 2);
    // Clear() empties the anchor but leaves it present, so the page ends in 1A 00 instead of
    // losing the field. The stat reply with an empty item below depends on the same distinction.
    auto pageWithDefaultAnchor = page;
    pageWithDefaultAnchor.mutable_anchor()->Clear();
    VLStatReply emptyItem;
    emptyItem.mutable_item();
    VLTransferStarted transfer;
    transfer.set_transfer_id(7);

    const std::string item = fileItemHex;
    const std::vector vectors{
        wireVector("first page of d1", makeListDir("d1", ""), "0A 02 64 31 18 F4 03"),
        wireVector("next page of d1", makeListDir("d1", "t"), "0A 02 64 31 12 01 74 18 F4 03"),
        wireVector("file item", fileItem(), item),
        wireVector("folder item", folder, "0A 01 64 1A 04 44 43 49 4D 20 01"),
        wireVector("time before 1970", beforeEpoch, "30 FF FF FF FF FF FF FF FF FF 01"),
        wireVector("page with anchor", page, "0A 0F " + item + " 12 01 74 1A 04 08 01 10 02"),
        wireVector("page with default anchor", pageWithDefaultAnchor, "0A 0F " + item + " 12 01 74 1A 00"),
        wireVector("stat", makeStat("f1"), "0A 02 66 31"),
        wireVector("stat reply with an empty item", emptyItem, "0A 00"),
        wireVector("lookup", makeLookup("d", "a.txt"), "0A 01 64 12 05 61 2E 74 78 74"),
        wireVector("read, second chunk", makeReadRequest("f1", MiB, MiB),
                   "0A 02 66 31 10 80 80 40 18 80 80 40"),
        wireVector("read, first chunk", makeReadRequest("f1", 0, MiB), "0A 02 66 31 18 80 80 40"),
        wireVector("transfer started, no bytes", transfer, "08 07"),
        wireVector("cancel transfer", makeCancelTransfer(7), "08 07"),
    };
    testing::expectWireVectors(vectors);
    // The decoding side of the same rule: a zero-length anchor still counts as present.
    EXPECT_TRUE(testing::decodeOrFail<VLListDirReply>(hexBytes("1A 00")).has_anchor());
}

// Covers the optional parts of the change feed. A limit of 0 is left out of the request, while the
// anchor is written even when it is all defaults, giving 0A 00. With a limit of 50 the request
// ends in 10 32.
TEST(FilesMessages, RootsAndChangeFeedKnownAnswers) {
    VLRoot idOnly;
    idOnly.set_item_id("r");
    VLRoot internal = idOnly;
    internal.set_display_name("Phone");
    internal.set_kind(v1::Root::INTERNAL);
    VLChangesReply changes;
    changes.add_changes()->set_seq(1);

    const std::vector vectors{
        wireVector("list roots", VLListRoots{}, ""),
        wireVector("root with its id only", idOnly, "0A 01 72"),
        wireVector("internal root without sizes", internal, "0A 01 72 12 05 50 68 6F 6E 65 18 01"),
        wireVector("changes since the default anchor", makeChanges(VLFilesAnchor{}, 0), "0A 00"),
        wireVector("changes, at most 50", makeChanges(anchor(1, 2), 50), "0A 04 08 01 10 02 10 32"),
        wireVector("changes reply without anchor", changes, "0A 02 08 01"),
    };
    testing::expectWireVectors(vectors);

    // The request has no fields, so the envelope's tag is all that says which request it is. The
    // tag 9a 1a is 26 + 26 * 128 = 3354, that is field 419 with wire type 2, and 00 is the length
    // of the empty body.
    VLEnvelope listRoots;
    listRoots.mutable_list_roots();
    EXPECT_EQ(hex(encodeMessage(listRoots)), "9a1a00");
}

// Optional arguments that are not given must leave no trace in the bytes: a plain delete has no
// recursive flag, a move without a base version ends after the name, and a streamed upload sends
// no size.
TEST(FilesMessages, OperationsKnownAnswers) {
    VLFileOpReply uploadTicket;
    uploadTicket.set_upload_id("u1");
    uploadTicket.set_bulk_transfer_id(7);
    VLFileOpReply emptyItem;
    emptyItem.mutable_item();

    // The digest is computed, not written out, so the commit vector checks where the 32 bytes
    // (length 20 in hex) go and not the hash itself. The size of 0 is absent from that commit.
    const auto emptyDigest = StreamingSha256::digest({});
    const std::vector vectors{
        wireVector("upload ticket", uploadTicket, "12 02 75 31 20 07"),
        wireVector("reply with an empty item", emptyItem, "0A 00"),
        wireVector("delete", makeDelete("a"), "0A 01 61"),
        wireVector("recursive delete", makeDelete("a", true), "0A 01 61 10 01"),
        wireVector("thumbnail", makeThumbnailRequest("a", 256), "0A 01 61 10 80 02"),
        wireVector("mkdir", makeMkdir("d", "New"), "0A 01 64 12 03 4E 65 77"),
        wireVector("rename", makeRename("f1", "b", hexBytes("01 02")), "0A 02 66 31 12 01 62 1A 02 01 02"),
        wireVector("move without a version", makeMove("f1", "d2", "b", {}),
                   "0A 02 66 31 12 02 64 32 1A 01 62"),
        wireVector("streamed upload of a new file", makeUploadBegin({.parentID = "d", .name = "a"}),
                   "0A 01 64 12 01 61"),
        wireVector("replacing upload",
                   makeUploadBegin({.parentID = "d",
                                    .name = "a",
                                    .size = 5,
                                    .baseContentVersion = hexBytes("0a"),
                                    .replaceItemID = "f1",
                                    .resumeUploadID = "u1"}),
                   "0A 01 64 12 01 61 18 05 22 01 0A 2A 02 66 31 32 02 75 31"),
        wireVector("commit of an empty streamed upload", makeUploadCommit("u1", emptyDigest, 0),
                   "0A 02 75 31 12 20 " + hex(emptyDigest)),
    };
    testing::expectWireVectors(vectors);

    // Fields that were not sent read as defaults. Reading item() on a reply without one gives an
    // empty item and does not make it present, so has_item() has to be asked to tell the cases
    // apart.
    const auto ticket = testing::decodeOrFail<VLFileOpReply>(hexBytes("12 02 75 31 20 07"));
    EXPECT_EQ(ticket.resume_offset(), 0u);
    EXPECT_FALSE(ticket.conflict_copy_created());
    EXPECT_FALSE(ticket.has_item());
    EXPECT_TRUE(ticket.item().item_id().empty());
    auto cleared = testing::decodeOrFail<VLFileOpReply>(hexBytes("0A 00"));
    EXPECT_TRUE(cleared.has_item());
    // Clearing removes the presence as well as the content, so nothing at all is left to encode.
    cleared.clear_item();
    EXPECT_TRUE(encodeMessage(cleared).empty());
}

// A newer peer may send fields or enum numbers this schema lacks, and re-encoding must not drop
// them. F8 01 is the tag of field 31, which the messages here do not know, and the root carries
// kind 7. In the last vector the same unknown field sits inside the item with 5 and outside it
// with 6, and neither may move.
TEST(FilesMessages, UnknownNumbersAndFieldsSurviveDecodeAndEncode) {
    expectRoundTrip<VLListDirReply>("0a 06 0a 01 61 f8 01 05 12 01 74"); // stays with the nested item
    expectRoundTrip<VLRoot>("18 07");
    expectRoundTrip<VLChange>("10 05 1a 00");
    expectRoundTrip<VLFileOpReply>("0a 03 f8 01 05 f8 01 06");
}

// Each reader gets an envelope with the body it expects. Parts the phone left out come back as
// defaults, not as errors: an empty page token, more as false, and an anchor equal to epoch 0 and
// seq 0.
TEST(FilesMessages, RepliesInTheExpectedCase) {
    VLEnvelope listing;
    *listing.mutable_list_dir_reply()->add_items() = fileItem();
    listing.mutable_list_dir_reply()->add_items()->set_item_id("f2");
    const auto page = readListDirReply(listing);
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->items.size(), 2u);
    EXPECT_EQ(page->items[1].item_id(), "f2");
    EXPECT_TRUE(page->nextPageToken.empty());
    EXPECT_TRUE(wireEqual(page->anchor, anchor(0, 0)));

    // The roots reply does carry an anchor, so this shows that the reader passes it on and does
    // not always return the default.
    VLEnvelope roots;
    roots.mutable_list_roots_reply()->add_roots()->set_item_id("r");
    *roots.mutable_list_roots_reply()->mutable_anchor() = anchor(3, 4);
    const auto rootList = readListRootsReply(roots);
    ASSERT_TRUE(rootList.has_value());
    EXPECT_EQ(rootList->roots.size(), 1u);
    EXPECT_TRUE(wireEqual(rootList->anchor, anchor(3, 4)));

    VLEnvelope changes;
    changes.mutable_changes_reply()->add_changes()->set_seq(9);
    const auto feed = readChangesReply(changes);
    ASSERT_TRUE(feed.has_value());
    EXPECT_FALSE(feed->more);
    EXPECT_TRUE(wireEqual(feed->anchor, VLFilesAnchor{}));

    VLEnvelope transfer;
    transfer.mutable_transfer_started()->set_transfer_id(7);
    transfer.mutable_transfer_started()->set_total(10);
    EXPECT_EQ(readTransferStarted(transfer)->transferID, 7u);
    EXPECT_EQ(readTransferStarted(transfer)->total, 10u);
}

// A reader must not take a missing body for an empty result, or an unexpected answer would look
// like an empty folder. Another request's body and no body at all give the same error in all eight
// readers.
TEST(FilesMessages, UnexpectedRepliesAreFailuresNotDefaults) {
    VLEnvelope wrongBody;
    wrongBody.mutable_mkdir();
    const VLEnvelope noBody;
    const auto unexpected = FilesError::other("unexpected reply");
    for (const VLEnvelope* answer : std::initializer_list<const VLEnvelope*>{&wrongBody, &noBody}) {
        EXPECT_EQ(readListDirReply(*answer).error(), unexpected);
        EXPECT_EQ(readListRootsReply(*answer).error(), unexpected);
        EXPECT_EQ(readChangesReply(*answer).error(), unexpected);
        EXPECT_EQ(readTransferStarted(*answer).error(), unexpected);
        EXPECT_EQ(readStatReplyItem(*answer).error(), unexpected);
        EXPECT_EQ(readLookupReply(*answer).error(), unexpected);
        EXPECT_EQ(readFileOpReply(*answer).error(), unexpected);
        EXPECT_EQ(readFileOpReplyItem(*answer).error(), unexpected);
    }

    // An error reply that reaches a reader becomes the error of its code.
    EXPECT_EQ(readListDirReply(errorReply(v1::NOT_FOUND, "")).error(), FilesError::notFound());
    EXPECT_EQ(readFileOpReplyItem(errorReply(v1::CONFLICT, "exists")).error(),
              FilesError::conflict("exists"));

    // A reply that exists to return an item but has none, or one without an id, fails.
    const auto noItem = FilesError::other("reply without item");
    VLEnvelope statWithoutItem;
    statWithoutItem.mutable_stat_reply();
    // The item is present and has a name but no id. Presence alone is not enough, so it is refused
    // like a reply with no item.
    VLEnvelope statWithEmptyItem;
    statWithEmptyItem.mutable_stat_reply()->mutable_item()->set_name("a");
    // The same reply passes one reader and fails the other: an upload ticket without an item is
    // valid for readFileOpReply, while readFileOpReplyItem is for operations that must return one.
    VLEnvelope opWithoutItem;
    opWithoutItem.mutable_file_op_reply()->set_upload_id("u1");
    EXPECT_EQ(readStatReplyItem(statWithoutItem).error(), noItem);
    EXPECT_EQ(readStatReplyItem(statWithEmptyItem).error(), noItem);
    EXPECT_EQ(readFileOpReplyItem(opWithoutItem).error(), noItem);
    // The plain fields of a FileOpReply are read as they come.
    EXPECT_EQ(readFileOpReply(opWithoutItem)->upload_id(), "u1");

    VLEnvelope stat;
    *stat.mutable_stat_reply()->mutable_item() = fileItem();
    EXPECT_TRUE(wireEqual(*readStatReplyItem(stat), fileItem()));
    VLEnvelope made;
    *made.mutable_file_op_reply()->mutable_item() = fileItem();
    EXPECT_TRUE(wireEqual(*readFileOpReplyItem(made), fileItem()));
}

// A name that does not exist is an answer and not a failure, so NOT_FOUND and GONE give a value of
// kind missing. Other errors stay errors; treating a permission or connection problem as missing
// would wrongly say that the name is free.
TEST(FilesMessages, LookupAnswers) {
    using K = PhoneLookup::Kind;
    VLEnvelope found;
    *found.mutable_stat_reply()->mutable_item() = fileItem();
    ASSERT_TRUE(readLookupReply(found).has_value());
    EXPECT_EQ(readLookupReply(found)->kind, K::found);
    EXPECT_EQ(readLookupReply(found)->item.item_id(), "f1");

    EXPECT_EQ(readLookupReply(errorReply(v1::NOT_FOUND, ""))->kind, K::missing);
    EXPECT_EQ(readLookupReply(errorReply(v1::GONE, ""))->kind, K::missing);
    EXPECT_EQ(readLookupReply(errorReply(v1::PERMISSION_REQUIRED, "")).error(), FilesError::permission());
    // lookupFromError makes the same split for a caller that already holds a FilesError and no
    // envelope.
    EXPECT_EQ(lookupFromError(FilesError::notFound())->kind, K::missing);
    EXPECT_EQ(lookupFromError(FilesError::unreachable()).error(), FilesError::unreachable());
}

TEST(FilesMessages, ItemRecords) {
    // Milliseconds are cut to whole seconds and clamped to an unsigned 32-bit range: 1999 gives 1,
    // times before 1970 give 0, and anything from 4294967296 s up stays at 4294967295 where a
    // plain cast would wrap to 0.
    const std::pair<std::int64_t, std::uint32_t> times[] = {
        {-1, 0},
        {0, 0},
        {999, 0},
        {1999, 1},
        {1000 * 4294967295LL, 4294967295u},
        {1000 * 4294967296LL, 4294967295u},
        {std::numeric_limits<std::int64_t>::max(), 4294967295u},
        {std::numeric_limits<std::int64_t>::min(), 0},
    };
    for (const auto& [ms, seconds] : times)
        EXPECT_EQ(filesItemSeconds(ms), seconds) << "mtime_ms " << ms;

    auto item = fileItem();
    item.set_content_version("\x01");
    item.set_metadata_version("\x02");
    // The ids of the phone's roots. The record function compares an item's id with this list to
    // decide whether its parent is kept.
    const std::vector<std::string> roots{"root-1"};
    const auto record = filesItemRecord(item, roots);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->itemID, "f1");
    // The same value the NFSFileID test expects for "f1", so the record's number is derived from
    // the item id alone.
    EXPECT_EQ(record->fileID, 0x08988b07b5422838u);
    EXPECT_EQ(record->parentID, "d");
    EXPECT_EQ(record->name, "a");
    EXPECT_EQ(record->size, 3u);
    EXPECT_EQ(record->mtimeSeconds, 1u);
    EXPECT_EQ(record->contentVersion, hexBytes("01"));
    EXPECT_EQ(record->metadataVersion, hexBytes("02"));

    // The folder is given a parent and a size on purpose, to show that both are dropped from the
    // record.
    VLItem folder;
    folder.set_item_id("root-1");
    folder.set_parent_id("somewhere");
    folder.set_is_dir(true);
    folder.set_size(4096);
    const auto rootRecord = filesItemRecord(folder, roots);
    ASSERT_TRUE(rootRecord.has_value());
    EXPECT_FALSE(rootRecord->parentID.has_value()); // a root's parent is the top level
    EXPECT_EQ(rootRecord->size, 0u);                // folders have no size

    // Without an id there is no record at all, not one with an empty itemID.
    VLItem anonymous = fileItem();
    anonymous.clear_item_id();
    EXPECT_FALSE(filesItemRecord(anonymous, roots).has_value());
}

// The length is the rest of the file, at most one MiB, and no value means that no request should
// be sent. For offset MiB in a file of MiB + 10 bytes it is 10. An offset past the end has to be
// caught before subtracting, since the unsigned difference would wrap to a huge length.
TEST(FilesMessages, ChunkedReadLengths) {
    struct Case {
        std::uint64_t offset;
        std::uint64_t size;
        std::optional<std::uint64_t> length;
    };
    const Case cases[] = {
        {0, 10, 10},
        {0, MiB + 10, MiB},
        {MiB, MiB + 10, 10},
        {MiB, MiB, std::nullopt},          // at the end: nothing to ask for
        {2 * MiB, MiB + 10, std::nullopt}, // beyond a size that shrank since
        {0, 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filesReadLength(c.offset, c.size), c.length) << "offset " << c.offset << " size " << c.size;
}

} // namespace
} // namespace velmora
