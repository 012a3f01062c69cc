// The notifications feature against the simulated phone over real TLS on 127.0.0.1, with a real
// history file and icon folder, the computer's side on a pool of threads, in real time.

#include "FeatureNotifications/NotificationsMacFeature.h"

#include "NotificationTesting.h"
#include "TempDir.h"

#include "Support/LivePhoneRig.h"
#include "Support/SimulatedPhoneNotifications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// The history's rows can be read back only with the key they were written with, so the test that
// reopens the file shares this constant.
const Bytes historyKey(32, 0x11);

// Members are initialised in the order they are declared, after the base class: the folder has to
// exist before the file path, and the path before the history that opens it.
struct LiveNotificationsRig : LivePhoneRig {
    TempDir dir;
    std::filesystem::path file = dir.path / "notifications.sqlite";
    std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
    std::shared_ptr<NotificationHistory> history = std::make_shared<NotificationHistory>(file, historyKey);
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
    std::shared_ptr<NotificationsMacFeature> feature;
    std::shared_ptr<SimulatedPhoneNotifications> source;
    // The base class is complete by now, so the server can be asked for its fingerprint. The
    // feature gets this same id, and the tests use it to look up identifiers and rows.
    std::string phoneID = server.fingerprint().deviceID();
    // Wall time in milliseconds as the feature sees it. It is atomic because the feature reads it
    // from other threads, and nothing advances it, so ages worked out from it are exact.
    std::atomic<std::uint64_t> now{1'700'000'000'000};

    LiveNotificationsRig() {
        NotificationsMacFeature::Dependencies options;
        options.deviceID = phoneID;
        options.poster = poster;
        options.history = history;
        options.icons = std::make_shared<AppIconCache>(dir.path / "icons");
        options.pool = pool;
        options.wallNowMs = [this] { return now.load(); };
        feature = NotificationsMacFeature::create(context.get_executor(), options);
        feature->registerOn(*router);
        source = SimulatedPhoneNotifications::make(bulk.executor(), [this] { return server.phone(); });
        installPhonePeers(server, {source});
    }
    // The order matters. The phone's side stops first so that it starts nothing new, then close()
    // runs to its end while there are still threads to run it, and only then do the threads stop.
    // The lambda holds its own reference to the feature.
    ~LiveNotificationsRig() {
        source->stop();
        runToEnd([f = feature]() { return f->close(); });
        stopPool();
    }

    // Connects and waits for the phone to send the snapshot the feature asks for at the start, so a
    // post made next reaches the computer after it (a post queued before a snapshot is superseded
    // by it, and shown as backlog).
    std::shared_ptr<PhoneSession> start() {
        // Counted before connecting: a count taken later might already include the new snapshot,
        // and the wait below would then run out.
        const auto snapshots = source->snapshotsSent();
        auto session = connect();
        EXPECT_TRUE(session);
        EXPECT_TRUE(runToEnd([&]() { return feature->sessionStarted(session); }));
        EXPECT_TRUE(eventually([&] { return source->snapshotsSent() > snapshots; }));
        return session;
    }
    // Runs the body on the phone's executor and blocks the test thread until it has finished, so
    // the phone's steps happen in the order the test writes them. It says nothing about the
    // computer having handled what was sent; that is what eventually() is for.
    void phone(std::function<Awaitable<void>()> body) {
        std::promise<void> done;
        auto finished = done.get_future();
        auto task = Task::spawn(bulk.executor(), [&]() -> Awaitable<void> {
            co_await body();
            done.set_value();
        });
        ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    }
    // Polls every 5 ms, because the awaited work happens on other threads. The condition is tried
    // before the deadline is looked at, so it is tested at least once, and once more after the
    // last sleep.
    template <class Condition>
    bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Capturing the local by reference works because runToEnd() blocks until the coroutine has
    // filled it.
    std::vector<HistoryEntry> entries(std::optional<std::string> search = std::nullopt) {
        std::vector<HistoryEntry> found;
        runToEnd([&]() -> Awaitable<void> { found = co_await feature->entries(search); });
        return found;
    }
    std::string id(const std::string& key) const { return NotificationIdentifier::make(phoneID, key); }
};

// Index 0 takes a typed reply and index 1 is a plain button, so one notification covers both kinds
// of answer.
VLNotificationPayload withActions(VLNotificationPayload p) {
    auto* reply = p.add_actions();
    reply->set_index(0);
    reply->set_title("Reply");
    reply->mutable_remote_input()->set_label("Message");
    auto* read = p.add_actions();
    read->set_index(1);
    read->set_title("Mark as read");
    return p;
}

} // namespace

TEST(NotificationsEndToEnd, PostedUpdatedAnsweredAndRemoved) {
    LiveNotificationsRig rig;
    rig.start();
    // The PNG signature followed by filler: enough to be accepted as an icon, though it is no
    // picture.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "icon";
    rig.source->setIcon("chat-icon", png);
    auto first = withActions(payload("m1", "Ana", "Lunch?", 1'700'000'000'000));
    first.set_app_icon_ref("chat-icon");
    rig.phone([&] { return rig.source->post(first); });
    ASSERT_TRUE(rig.eventually([&] { return rig.poster->posts().size() == 1; }));
    // The checks below need no wait of their own. They rely on the category being registered and
    // the icon being asked for before the post is made.
    auto request = rig.poster->posts()[0];
    EXPECT_EQ(request.identifier, rig.id("m1"));
    EXPECT_EQ(request.alert, AlertStyle::banner);
    ASSERT_TRUE(request.categoryIdentifier);
    ASSERT_EQ(rig.poster->categoryCalls().size(), 1u);
    EXPECT_EQ(rig.poster->categoryCalls()[0][0].actions[0].replyLabel, "Message");
    EXPECT_EQ(rig.source->iconRequests(), std::vector<std::string>{"chat-icon"});

    // The same key with new text counts as an update, which is posted again under the same
    // identifier.
    auto update = first;
    update.set_text("Lunch at noon?");
    rig.phone([&] { return rig.source->post(update); });
    ASSERT_TRUE(rig.eventually([&] { return rig.poster->posts().size() == 2; }));
    EXPECT_EQ(rig.poster->posts()[1].alert, AlertStyle::banner);
    EXPECT_EQ(rig.poster->posts()[1].body, "Lunch at noon?");
    EXPECT_EQ(rig.source->iconRequests().size(), 1u); // the icon is cached now

    // The button is pressed first and the reply sent second, so the phone should see index 1 and
    // then the text, in that order.
    rig.runToEnd([&] { return rig.feature->userResponded(rig.id("m1"), "m1", UserAction::action(1)); });
    rig.runToEnd([&] { return rig.feature->reply("m1", 0, "Sure, see you"); });
    ASSERT_TRUE(rig.eventually([&] { return rig.source->actions().size() == 2; }));
    EXPECT_EQ(rig.source->actions()[0].action_index(), 1u);
    EXPECT_EQ(rig.source->actions()[1].reply_text(), "Sure, see you");

    rig.phone([&] { return rig.source->remove("m1"); });
    ASSERT_TRUE(rig.eventually([&] { return rig.poster->shown(rig.phoneID).empty(); }));
    // Removal clears the desktop but keeps the row, and the update rewrote that row instead of
    // adding one: two posts, one row, the newer text.
    EXPECT_EQ(rig.entries().size(), 1u);
    EXPECT_EQ(rig.entries()[0].text, "Lunch at noon?");
}

TEST(NotificationsEndToEnd, ASnapshotAfterReconnectionReconcilesWithoutDuplicates) {
    LiveNotificationsRig rig;
    auto first = rig.start();
    rig.phone([&] { return rig.source->post(payload("a", "A", "1")); });
    rig.phone([&] { return rig.source->post(payload("b", "B", "2")); });
    ASSERT_TRUE(rig.eventually([&] { return rig.poster->shown(rig.phoneID).size() == 2; }));
    // The feature is told of the lost session before the phone's list changes, so it can learn of
    // the difference only from the next snapshot.
    rig.drop(first);
    rig.runToEnd([&] { return rig.feature->sessionStarted(nullptr); });
    // While away the phone lost "a" and got "c".
    rig.source->setActive({payload("b", "B", "2"), payload("c", "C", "3")});
    // The posts of "a" and "b" stay in the record, so later ones are counted from here.
    const auto postsBefore = rig.poster->posts().size();
    rig.start();
    ASSERT_TRUE(rig.eventually([&] { return rig.poster->posts().size() == postsBefore + 1; }));
    // A notification posted after the snapshot is shown after anything the snapshot still caused:
    // once it is, only "c" came of the snapshot ("b" is unchanged).
    rig.phone([&] { return rig.source->post(payload("d", "D", "4")); });
    ASSERT_TRUE(rig.eventually([&] { return rig.poster->posts().size() >= postsBefore + 2; }));
    const auto posts = rig.poster->posts();
    ASSERT_EQ(posts.size(), postsBefore + 2);
    EXPECT_EQ(posts[postsBefore].identifier, rig.id("c"));
    EXPECT_EQ(posts[postsBefore].alert, AlertStyle::backlog);
    EXPECT_EQ(posts.back().identifier, rig.id("d"));
    // "a" was withdrawn because the snapshot no longer listed it, and "b" stayed on show without
    // being posted again.
    EXPECT_EQ(rig.poster->shown(rig.phoneID), (std::set<std::string>{rig.id("b"), rig.id("c"), rig.id("d")}));
    // A row is written to the history after its notification is shown, and in the order they came:
    // once "d" has its row, so has everything before it.
    ASSERT_TRUE(rig.eventually([&] {
        return std::ranges::any_of(rig.entries(), [](const HistoryEntry& entry) { return entry.key == "d"; });
    }));
    // One row each for "a" to "d": withdrawing "a" keeps its row, and seeing "b" again in the
    // snapshot adds none.
    EXPECT_EQ(rig.entries().size(), 4u);
}

TEST(NotificationsEndToEnd, HistoryPersistsSearchesAndPurges) {
    auto rig = std::make_unique<LiveNotificationsRig>();
    rig->start();
    // Ages are set against the rig's fixed clock: k1 is one second old and k2 two hours (7,200,000
    // ms), so the one-hour retention at the end tells them apart.
    const auto t = rig->now.load();
    auto cafe = payload("k1", "Café au lait", "x", t - 1000, "com.chat");
    rig->phone([&] { return rig->source->post(cafe); });
    rig->phone(
        [&] { return rig->source->post(payload("k2", "Other", "SPAM mail", t - 7'200'000, "com.mail")); });
    // Waits for the rows and not for the posts, since a row is written after its notification is
    // shown.
    ASSERT_TRUE(rig->eventually([&] { return rig->entries().size() == 2; }));
    // Spaces around the search and the case of its letters do not matter, and that includes the
    // accented one.
    EXPECT_EQ(rig->entries("  CAFÉ ").size(), 1u);
    EXPECT_TRUE(rig->entries("cafe").empty()) << "an accent is part of the letter";
    EXPECT_EQ(rig->entries("spam").at(0).key, "k2");

    // Reopened on the same file: the same rows; with another key: none readable.
    const auto file = rig->file;
    const auto phoneID = rig->phoneID;
    {
        // Opened while the rig's own history still has the file open, so several instances work on
        // it side by side.
        NotificationHistory reopened(file, historyKey);
        EXPECT_EQ(reopened.entries(phoneID, "café").size(), 1u);
        NotificationHistory otherKey(file, Bytes(32, 0x12));
        // A wrong key gives an empty list, not an error, and leaves the rows intact: k1 is still
        // found through the rig's history below.
        EXPECT_TRUE(otherKey.entries(phoneID, std::nullopt).empty());
    }
    NotificationSettings hourly;
    hourly.retention = HistoryRetention::hour;
    // A shorter retention purges as part of the update, without waiting for the next notification:
    // k2 is over the hour and goes, k1 stays.
    rig->runToEnd([&] { return rig->feature->update(hourly); });
    const auto left = rig->entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].key, "k1");
}
