/*
 * Checks the notification history from two sides: through its own calls, and through a second
 * SQLite connection that sees what the file holds. Most tests build a HistoryRig, record payloads
 * and compare the listing with the expected entries, often along with the raw row count, since the
 * history may hide a row without deleting it. A listing also fills a cache in memory, so some
 * tests list once before they write, to check the cached copy along with the file. Tests that need
 * other bounds or a broken file open a NotificationHistory directly.
 */
#include "FeatureNotifications/NotificationHistory.h"

#include "FeatureNotifications/SQLiteDatabase.h"

#include "NotificationTesting.h"
#include "TempDir.h"

#include "VelmoraCrypto/SealedBox.h"

#include <gtest/gtest.h>

#include <limits>

#include <sqlite3.h>

#include <fstream>
#include <sys/stat.h>

using namespace velmora;
using namespace velmora::test;

namespace {

const Bytes historyKey(32, 0x42);
const std::string phoneA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string phoneB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Holds the folder, the path and the open history for one test. The members depend on this order:
// the path is built from the folder, the history from the path, and destruction runs the other
// way, so the history goes before the folder object does.
struct HistoryRig {
    TempDir dir;
    std::filesystem::path file = dir.path / "data" / "notifications.sqlite";
    std::unique_ptr<NotificationHistory> history = std::make_unique<NotificationHistory>(file, historyKey);

    std::vector<HistoryEntry> list(const std::string& device = phoneA,
                                   std::optional<std::string_view> search = std::nullopt) const {
        return history->entries(device, search);
    }
    std::vector<std::string> keys(const std::string& device, std::optional<std::string_view> search) const {
        std::vector<std::string> found;
        for (const auto& entry : list(device, search))
            found.push_back(entry.key);
        return found;
    }
    // A second connection to the file, as another program would have.
    SQLiteDatabase raw() const { return std::move(*SQLiteDatabase::open(file)); }
    std::size_t rowCount() const {
        auto db = raw();
        auto count = db.prepare("SELECT count(*) FROM history");
        count.step();
        return static_cast<std::size_t>(count.columnInt64(0));
    }
};

// Calling mutable_remote_input creates the empty submessage, and its mere presence marks the
// action as one that takes a reply.
VLNotificationActionSpec actionSpec(std::string title, bool reply) {
    VLNotificationActionSpec spec;
    spec.set_title(std::move(title));
    if (reply) spec.mutable_remote_input();
    return spec;
}

} // namespace

// Each case changes one base payload with title T and text body, then compares the whole entry, so
// a field that changes by accident fails too.
TEST(NotificationHistory, RecordsTheContentAsTheHistoryShowsIt) {
    struct Case {
        const char* name;
        std::function<void(VLNotificationPayload&)> change;
        std::string title;
        std::string text;
        bool redacted;
        std::vector<std::string> actions;
        bool canReply;
    };
    const Case cases[] = {
        {"plain", [](VLNotificationPayload&) {}, "T", "body", false, {}, false},
        {"big text wins",
         [](VLNotificationPayload& p) { p.set_big_text("big"); },
         "T",
         "big",
         false,
         {},
         false},
        {"last message even empty",
         [](VLNotificationPayload& p) {
             // The last message decides the text even over the big text, and an empty one still
             // counts: the entry's text is empty here, neither "first" nor "big".
             p.set_big_text("big");
             p.add_messages()->set_text("first");
             p.add_messages()->set_text("");
         },
         "T",
         "",
         false,
         {},
         false},
        {"redacted",
         [](VLNotificationPayload& p) {
             p.set_redacted(true);
             p.add_messages()->set_text("m");
         },
         "T",
         "Sensitive content hidden on your phone",
         true,
         {},
         false},
        {"conversation title",
         [](VLNotificationPayload& p) { p.set_conversation_title("Group"); },
         "Group",
         "body",
         false,
         {},
         false},
        {"actions",
         [](VLNotificationPayload& p) {
             *p.add_actions() = actionSpec("Reply", true);
             *p.add_actions() = actionSpec("Archive", false);
         },
         "T",
         "body",
         false,
         {"Reply", "Archive"},
         true},
    };
    for (const auto& c : cases) {
        HistoryRig rig;
        auto p = payload("k", "T", "body", 5);
        c.change(p);
        rig.history->record(phoneA, p);
        const auto entries = rig.list();
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0], (HistoryEntry{phoneA, "k", "com.chat", "Chat", 5, c.title, c.text, c.redacted,
                                            c.actions, c.canReply}))
            << c.name;
        EXPECT_EQ(entries[0].id(), phoneA + "/k");
    }
}

TEST(NotificationHistory, TheFileFormatIsTheSealedCompactJSONRecord) {
    HistoryRig rig;
    auto p = payload("k", "T", "b", 9);
    *p.add_actions() = actionSpec("Reply", true);
    rig.history->record(phoneA, p);
    auto db = rig.raw();
    // Read over the second connection, so the test sees the stored columns: device, key, package
    // and post time lie there in plain form, and the rest is inside the sealed blob.
    auto row = db.prepare("SELECT device, key, package, post_time, sealed FROM history");
    ASSERT_EQ(row.step(), SQLITE_ROW);
    EXPECT_EQ(row.columnText(0), phoneA);
    EXPECT_EQ(row.columnText(1), "k");
    EXPECT_EQ(row.columnText(2), "com.chat");
    EXPECT_EQ(row.columnInt64(3), 9);
    const auto sealed = row.columnBlob(4);
    EXPECT_GE(sealed.size(), 28u);
    SealedBox box(historyKey);
    const auto plain = box.open(sealed);
    ASSERT_TRUE(plain);
    // An exact text comparison pins the order of the fields and the lack of spaces, which a
    // comparison of parsed JSON would let slip.
    EXPECT_EQ(
        asText(*plain),
        R"({"appLabel":"Chat","title":"T","text":"b","redacted":false,"actions":["Reply"],"canReply":true})");
    EXPECT_EQ(SealedBox(Bytes(32, 1)).open(sealed), std::nullopt);
    // The schema is the one given, with its index.
    auto index =
        db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'history_time'");
    index.step();
    EXPECT_EQ(index.columnInt64(0), 1);
}

TEST(NotificationHistory, ALaterRecordOfTheSameNotificationReplacesIt) {
    HistoryRig rig;
    rig.history->record(phoneA, payload("k", "T", "first", 1));
    ASSERT_EQ(rig.list().at(0).text, "first"); // opened once and kept
    // This write meets a cached copy of the same row, which must change with the file; a stale
    // cache would still list the first text. The row count shows that the old row was replaced and
    // not joined by a second.
    rig.history->record(phoneA, payload("k", "T", "second", 2));
    const auto entries = rig.list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "second");
    EXPECT_EQ(entries[0].postTimeMs, 2u);
    EXPECT_EQ(rig.rowCount(), 1u);
}

// The recording order old, new, mid differs from the time order, so the expected list new, mid,
// old can only come from sorting by post time.
TEST(NotificationHistory, ListsNewestFirstPerPhoneAndRemovesAndWipes) {
    HistoryRig rig;
    rig.history->record(phoneA, payload("old", "T", "x", 1));
    rig.history->record(phoneA, payload("new", "T", "x", 3));
    rig.history->record(phoneA, payload("mid", "T", "x", 2));
    rig.history->record(phoneB, payload("other", "T", "x", 4));
    EXPECT_EQ(rig.keys(phoneA, std::nullopt), (std::vector<std::string>{"new", "mid", "old"}));
    EXPECT_TRUE(rig.list("cccc").empty());
    rig.history->remove(phoneA, "mid");
    rig.history->remove(phoneA, "absent");
    EXPECT_EQ(rig.keys(phoneA, std::nullopt), (std::vector<std::string>{"new", "old"}));
    rig.history->wipe(phoneA);
    rig.history->wipe("nobody");
    EXPECT_TRUE(rig.list().empty());
    EXPECT_EQ(rig.keys(phoneB, std::nullopt), std::vector<std::string>{"other"});
}

// Recording a phone's notifications keeps nothing of them in memory until they are listed; once
// listed, the records kept in step with later writes stay within the bound.
TEST(NotificationHistory, RecordsKeptInMemoryAreBounded) {
    TempDir dir;
    NotificationHistory history(dir.path / "notifications.sqlite", historyKey,
                                std::make_shared<SystemRandom>(), 8);
    for (int i = 0; i < 20; ++i)
        history.record(phoneA, payload("k" + std::to_string(i), "T", "x", static_cast<std::uint64_t>(i)));
    EXPECT_EQ(history.cachedRows(), 0u);
    ASSERT_EQ(history.entries(phoneA, std::nullopt).size(), 20u);
    EXPECT_EQ(history.cachedRows(), 20u); // a listing keeps what it opened
    // Replacing k0 while 20 rows are cached brings the cache down to its bound of 8. The trim must
    // not lose anything: the next listing returns all 20 rows again, with k0 first because its
    // post time is now 100.
    history.record(phoneA, payload("k0", "T", "changed", 100));
    EXPECT_LE(history.cachedRows(), 8u);
    const auto entries = history.entries(phoneA, std::nullopt);
    ASSERT_EQ(entries.size(), 20u);
    EXPECT_EQ(entries.front().text, "changed");
}

TEST(NotificationHistory, APhonesRowsOnDiskAreBoundedNewestKept) {
    // A bound of 10 rows per phone, looked at every 10 writes: single records and a snapshot's batch
    // both count, the newest posts stay, and the other phone's rows are not touched.
    TempDir dir;
    NotificationHistory history(dir.path / "notifications.sqlite", historyKey,
                                std::make_shared<SystemRandom>(), 4096, 10);
    // Post time 0 makes this row older than the rest, so it would be the first to go if the bound
    // were counted over both phones together.
    history.record(phoneB, payload("other", "T", "x", 0));
    for (int i = 1; i <= 25; ++i)
        history.record(phoneA, payload("k" + std::to_string(i), "T", "x", static_cast<std::uint64_t>(i)));
    // Between 10 and 19 rows may remain, as up to nine writes can follow the last trim. Whatever
    // the number, they are the newest: with 15 rows the oldest kept key is k11, from 26 - 15.
    auto kept = history.entries(phoneA, std::nullopt);
    ASSERT_GE(kept.size(), 10u);
    EXPECT_LT(kept.size(), 20u);
    EXPECT_EQ(kept.front().key, "k25");
    EXPECT_EQ(kept.back().key, "k" + std::to_string(26 - kept.size()));

    std::vector<SharedNotificationPayload> batch;
    for (int i = 26; i <= 60; ++i)
        batch.emplace_back(payload("k" + std::to_string(i), "T", "x", static_cast<std::uint64_t>(i)));
    // The batch of 35 rows passes the check interval, and the trim covers the whole batch, so
    // exactly 10 rows remain: k51 to k60. The return value 0 means that no row was refused.
    EXPECT_EQ(history.record(phoneA, batch), 0u);
    kept = history.entries(phoneA, std::nullopt);
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_EQ(kept.front().key, "k60");
    EXPECT_EQ(kept.back().key, "k51");
    EXPECT_EQ(history.entries(phoneB, std::nullopt).size(), 1u);
}

TEST(NotificationHistory, RecordsASnapshotsRowsTogetherAndCountsThoseItCannotStore) {
    HistoryRig rig;
    auto tooLate = payload("late", "T", "x");
    tooLate.set_post_time_ms(std::numeric_limits<std::uint64_t>::max());
    std::vector<SharedNotificationPayload> rows{SharedNotificationPayload(payload("a", "T", "x", 1)),
                                                SharedNotificationPayload(tooLate),
                                                SharedNotificationPayload(payload("b", "T", "y", 2))};
    // A batch counts a row whose post time does not fit SQLite's signed 64-bit integer and carries
    // on, while the single record call throws HistoryError for one. The bad row sits in the
    // middle, to show that the row after it is still written.
    EXPECT_EQ(rig.history->record(phoneA, rows), 1u);
    EXPECT_EQ(rig.keys(phoneA, std::nullopt), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(rig.rowCount(), 2u);
}

TEST(NotificationHistory, PersistsAcrossReopenAndIsUnreadableWithAnotherKey) {
    HistoryRig rig;
    rig.history->record(phoneA, payload("k", "Title", "x", 1));
    rig.history.reset();
    rig.history = std::make_unique<NotificationHistory>(rig.file, historyKey);
    EXPECT_EQ(rig.list().at(0).title, "Title");
    rig.history.reset();
    rig.history = std::make_unique<NotificationHistory>(rig.file, Bytes(32, 0x43));
    EXPECT_TRUE(rig.list().empty());
    EXPECT_EQ(rig.rowCount(), 1u); // the row stays in the file
    // Wiping needs no readable content, since the device is a plain column: a history with the
    // wrong key can still clear its rows.
    rig.history->wipe(phoneA);
    EXPECT_EQ(rig.rowCount(), 0u);
}

// The cutoff is the given time minus the retention, and rows with a post time below it go. At
// 7,200,000 ms an hour's retention gives 3,600,000: the row at 3,599,999 goes and the one at
// 3,600,000 stays.
TEST(NotificationHistory, PurgeByRetention) {
    HistoryRig rig;
    rig.history->record(phoneA, payload("below", "T", "x", 3'599'999));
    rig.history->record(phoneA, payload("exactly", "T", "x", 3'600'000));
    rig.history->record(phoneB, payload("b", "T", "x", 0));
    ASSERT_EQ(rig.list().size(), 2u);
    // An hour before 1000 ms lies below zero. If that difference wrapped around as an unsigned
    // number, the huge cutoff would delete all three rows.
    rig.history->purge(HistoryRetention::hour, 1000); // cutoff 0: nothing goes
    EXPECT_EQ(rig.rowCount(), 3u);
    rig.history->purge(HistoryRetention::hour, 7'200'000);
    EXPECT_EQ(rig.keys(phoneA, std::nullopt), std::vector<std::string>{"exactly"});
    EXPECT_TRUE(rig.list(phoneB).empty());
    rig.history->purge(HistoryRetention::week, 7'200'000);
    EXPECT_EQ(rig.rowCount(), 1u);
    rig.history->purge(HistoryRetention::off, 0);
    EXPECT_EQ(rig.rowCount(), 0u);
    EXPECT_TRUE(rig.list().empty());
    rig.history->record(phoneA, payload("again", "T", "x", 1));
    EXPECT_EQ(rig.rowCount(), 1u);
}

TEST(NotificationHistory, SearchIgnoresCaseAndSurroundingSpacesButNotAccents) {
    HistoryRig rig;
    auto p1 = payload("title", "New MAIL", "x", 1, "com.a");
    auto p2 = payload("text", "T", "your e-mail: Mailbox", 2, "com.b");
    auto p3 = payload("label", "T", "x", 3, "com.c");
    p3.set_app_label("Gmail");
    auto p4 = payload("package", "T", "x", 4, "com.mail.app");
    auto p5 = payload("none", "T", "nothing here", 5, "com.e");
    auto p6 = payload("accent", "Café crème", "x", 6, "com.f");
    // The capital sigma has two small forms, and the search text below ends in the one used at
    // word ends, so lower-casing letter by letter would not be enough to match.
    auto p7 = payload("greek", "ΣΊΣΥΦΟΣ", "x", 7, "com.g");
    for (const auto& p : {p1, p2, p3, p4, p5, p6, p7})
        rig.history->record(phoneA, p);
    // The order of the keys follows the post times 1 to 7, newest first. A search that is empty
    // after trimming lists everything. The decomposed accent finds the composed one in the title,
    // so the two spellings count as the same letter.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"  MAIL \t", {"package", "label", "text", "title"}},
        {"\xe2\x80\x83mail\xc2\xa0", {"package", "label", "text", "title"}}, // em space, no-break space
        {"   ", {"greek", "accent", "none", "package", "label", "text", "title"}},
        {"", {"greek", "accent", "none", "package", "label", "text", "title"}},
        {"cafe creme", {}}, // an accent is part of the letter
        {"caf", {"accent"}},
        {"CAFÉ", {"accent"}},
        {"cafe\xcc\x81", {"accent"}}, // decomposed accent in the search text
        {"cr\xc3\xa8me", {"accent"}},
        {"σίσυφος", {"greek"}},
        {"absent", {}},
        {"mail\n", {}}, // line breaks are not trimmed
    };
    for (const auto& [search, expected] : cases)
        EXPECT_EQ(rig.keys(phoneA, search), expected) << search;
}

TEST(NotificationHistory, DamagedRowsAreSkippedAndTheRestStaysReadable) {
    HistoryRig rig;
    rig.history->record(phoneA, payload("good", "T", "x", 10));
    SealedBox box(historyKey);
    SystemRandom random;
    // Each blob fails at some step of reading: the first three cannot be opened, the next two open
    // but hold no JSON object, and the last three are objects with a missing or wrongly typed
    // field. The 27 bytes are one less than the 28 that the format test expects at least.
    const std::pair<std::string, Bytes> damaged[] = {
        {"empty", {}},
        {"short", Bytes(27, 1)},
        {"garbage", Bytes(64, 7)},
        {"not json", box.seal(asBytes("not json"), random)},
        {"array", box.seal(asBytes("[1,2]"), random)},
        {"missing key",
         box.seal(asBytes(R"({"appLabel":"a","title":"t","text":"x","redacted":false,"actions":[]})"),
                  random)},
        {"wrong type",
         box.seal(
             asBytes(
                 R"({"appLabel":"a","title":1,"text":"x","redacted":false,"actions":[],"canReply":false})"),
             random)},
        {"wrong action",
         box.seal(
             asBytes(
                 R"({"appLabel":"a","title":"t","text":"x","redacted":false,"actions":[1],"canReply":false})"),
             random)},
    };
    {
        auto db = rig.raw();
        for (const auto& [key, sealed] : damaged) {
            auto insert =
                db.prepare("INSERT INTO history(device, key, package, post_time, sealed) VALUES (?,?,?,?,?)");
            insert.bindText(1, phoneA);
            insert.bindText(2, key);
            insert.bindText(3, "p");
            insert.bindInt64(4, 5);
            insert.bindBlob(5, sealed);
            ASSERT_EQ(insert.step(), SQLITE_DONE) << key;
        }
        auto negative =
            db.prepare("INSERT INTO history(device, key, package, post_time, sealed) VALUES (?,?,?,?,?)");
        negative.bindText(1, phoneA);
        negative.bindText(2, "negative");
        negative.bindText(3, "p");
        // The content is sound here, but the entry's post time is unsigned, so -1 converted to it
        // would be a huge number and head the list as the newest.
        negative.bindInt64(4, -1);
        negative.bindBlob(
            5,
            box.seal(
                asBytes(
                    R"({"appLabel":"a","title":"t","text":"x","redacted":false,"actions":[],"canReply":false})"),
                random));
        ASSERT_EQ(negative.step(), SQLITE_DONE);
    }
    EXPECT_EQ(rig.keys(phoneA, std::nullopt), std::vector<std::string>{"good"});
    // Skipping is not deleting: the 8 damaged rows, the negative one and the good one are all
    // still in the file, 10 in total.
    EXPECT_EQ(rig.rowCount(), std::size(damaged) + 2);
}

// Rows another program wrote with values of other types than the history writes: a post time as text
// or a real would list out of time order (SQLite sorts text after every integer), and a key held as a
// blob is another value than its text, so replacing or removing that key would leave the row behind.
// Such rows are not listed, and a purge takes the ones whose post time is no integer.
TEST(NotificationHistory, RowsOfForeignTypesAreNotListedAndPurged) {
    const auto record =
        R"({"appLabel":"a","title":"t","text":"x","redacted":false,"actions":[],"canReply":false})";
    // The key and the time are SQL literals, put into the statement as they stand, so that SQLite
    // stores a text, a real or a blob as the case needs.
    struct Case {
        const char* name;
        const char* keyValue;
        const char* timeValue;
        bool purged;
    };
    // The last case holds the bytes of the existing key own as a blob. To SQLite that differs from
    // the text, so the insert meets no conflict and the two rows stand side by side.
    const std::vector<Case> cases{
        {"TextPostTime", "'k2'", "'soon'", true},
        {"RealPostTime", "'k2'", "7.5", true},
        {"BlobKey", "CAST('k2' AS BLOB)", "7", false},
        {"BlobKeyOfAnotherRowsText", "CAST('own' AS BLOB)", "7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryRig rig;
        rig.history->record(phoneA, payload("own", "T", "x", 5));
        // Listed once first, so that what is kept in memory is checked as well as the file.
        ASSERT_EQ(rig.keys(phoneA, std::nullopt), std::vector<std::string>{"own"});
        {
            const SealedBox box(historyKey);
            SystemRandom random;
            auto db = rig.raw();
            const auto sql =
                std::string("INSERT INTO history(device, key, package, post_time, sealed) VALUES (?, ") +
                c.keyValue + ", 'p', " + c.timeValue + ", ?)";
            auto insert = db.prepare(sql.c_str());
            insert.bindText(1, phoneA);
            insert.bindBlob(2, box.seal(asBytes(record), random));
            ASSERT_EQ(insert.step(), SQLITE_DONE);
        }
        EXPECT_EQ(rig.keys(phoneA, std::nullopt), std::vector<std::string>{"own"});
        rig.history->record(phoneA, payload("own", "T", "again", 6));
        rig.history->remove(phoneA, "k2");
        // A second history on the same file starts with nothing cached. If its listing equals the
        // rig's, the cached rows and the file agree after the replacement and the removal.
        const NotificationHistory fresh(rig.file, historyKey);
        EXPECT_EQ(fresh.entries(phoneA, std::nullopt), rig.list());
        EXPECT_EQ(rig.keys(phoneA, std::nullopt), std::vector<std::string>{"own"});
        // An hour before 10 ms comes to a cutoff of 0, so own with post time 6 and the blob rows
        // with the integer 7 are not old enough to go.
        rig.history->purge(HistoryRetention::hour, 10);
        EXPECT_EQ(rig.rowCount(), c.purged ? 1u : 2u);
    }
}

TEST(NotificationHistory, RefusesWhatItCannotStore) {
    HistoryRig rig;
    auto huge = payload("k", "T", "x", 0);
    // 2 to the power 63 is the first value beyond the signed 64-bit range, so this is the smallest
    // post time that must be refused.
    huge.set_post_time_ms(std::uint64_t{1} << 63);
    EXPECT_THROW(rig.history->record(phoneA, huge), HistoryError);
    EXPECT_EQ(rig.rowCount(), 0u);
    EXPECT_THROW(NotificationHistory(rig.dir.path / "other.sqlite", Bytes(20, 1)), HistoryError);
    try {
        NotificationHistory onADirectory(rig.dir.path, historyKey);
        ADD_FAILURE() << "opened a directory";
    } catch (const HistoryError& error) {
        EXPECT_EQ(error.message(), "open");
    }
}

TEST(NotificationHistory, ALockedDatabaseIsAnErrorNotAPartialListing) {
    HistoryRig rig;
    rig.history->record(phoneA, payload("k", "T", "x", 1));
    auto other = rig.raw();
    // The exclusive transaction holds the lock until the rollback below, so the second connection
    // must live that long. The calls in between have to throw; an empty listing would look as if
    // there were no notifications.
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    try {
        rig.history->entries(phoneA, std::nullopt);
        ADD_FAILURE() << "listed a locked database";
    } catch (const HistoryError& error) {
        EXPECT_EQ(error.message(), "select");
    }
    try {
        rig.history->record(phoneA, payload("k2", "T", "x", 1));
        ADD_FAILURE() << "wrote a locked database";
    } catch (const HistoryError& error) {
        EXPECT_EQ(error.message(), "insert");
    }
    EXPECT_THROW(rig.history->remove(phoneA, "k"), HistoryError);
    EXPECT_THROW(rig.history->purge(HistoryRetention::off, 0), HistoryError);
    other.exec("ROLLBACK");
    EXPECT_EQ(rig.list().size(), 1u); // usable again
}

TEST(NotificationHistory, MakesAMissingFolderAndKeepsTheFilePrivate) {
    HistoryRig rig;
    // The rig's constructor has already made the folder data and the file, with nothing recorded
    // yet. The mask 0777 leaves out the file type bits, so only the permissions are compared.
    struct stat info {};
    ASSERT_EQ(::stat(rig.file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(rig.file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(NotificationHistory, RetentionRawValues) {
    for (auto [retention, raw] :
         {std::pair{HistoryRetention::hour, "hour"}, std::pair{HistoryRetention::day, "day"},
          std::pair{HistoryRetention::week, "week"}, std::pair{HistoryRetention::off, "off"}}) {
        EXPECT_EQ(rawValue(retention), raw);
        EXPECT_EQ(historyRetention(raw), retention);
    }
    EXPECT_EQ(historyRetention("month"), std::nullopt);
}

TEST(NotificationHistory, AFileThatIsNoDatabaseIsRefusedWithSQLitesReason) {
    TempDir dir;
    const auto file = dir.path / "notifications.sqlite";
    std::ofstream(file, std::ios::binary) << std::string(4096, '\x5a');
    try {
        NotificationHistory history(file, historyKey);
        ADD_FAILURE() << "opened a file that is no database";
    } catch (const HistoryError& error) {
        // Here the message is SQLite's own text and not the name of a step, such as open for a
        // directory.
        EXPECT_EQ(error.message(), "file is not a database");
    }
    // The file is left as it was, for the user to inspect or remove.
    EXPECT_EQ(std::filesystem::file_size(file), 4096u);
}
