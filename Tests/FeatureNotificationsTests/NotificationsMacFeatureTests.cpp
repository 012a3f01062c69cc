/*
 * Drives the notifications feature in one process against a simulated phone, on a clock and
 * executor that the tests move by hand. A test acts through the phone or calls the feature
 * directly, lets the work settle, and then checks what reached the desktop, the history, the icon
 * folder, the phone and the log. Time moves only when a test advances it, so request timeouts and
 * log intervals are reached without real waiting. The first test needs no rig: it covers the JSON
 * form of the settings and the filter list made from them.
 */
#include "FeatureNotifications/NotificationsMacFeature.h"

#include "NotificationTesting.h"
#include "TempDir.h"

#include "Support/PhoneSessionRig.h"
#include "Support/SimulatedPhoneNotifications.h"

#include "VelmoraCore/RecordingLogSink.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

const std::string phoneID = "0123456789abcdef0123456789abcdef";
const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Holds what the feature depends on and collects the values it publishes into plain vectors, which
// tests read once settle() has returned.
struct NotificationsRig : PhoneSessionRig {
    TempDir dir;
    std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
    std::shared_ptr<NotificationHistory> history =
        std::make_shared<NotificationHistory>(dir.path / "notifications.sqlite", Bytes(32, 9));
    std::shared_ptr<AppIconCache> icons = std::make_shared<AppIconCache>(dir.path / "icons");
    std::shared_ptr<RecordingLogSink> sink = std::make_shared<RecordingLogSink>();
    // A single thread, so the feature's blocking calls run one after another.
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(1);
    std::shared_ptr<NotificationsMacFeature> feature;
    std::shared_ptr<SimulatedPhoneNotifications> source;
    std::vector<std::int64_t> revisions;
    std::vector<std::uint64_t> undelivered;
    Task watcher;
    Task undeliveredWatcher;

    // The settings go in with the dependencies, as they do when the application starts. The adjust
    // callback runs after the defaults are filled in and before the feature is created, so a test
    // can replace a limit, the queue bound or the icon cache.
    explicit NotificationsRig(
        NotificationSettings settings = {},
        const std::function<void(NotificationsMacFeature::Dependencies&)>& adjust = {}) {
        NotificationsMacFeature::Dependencies options;
        options.deviceID = phoneID;
        options.poster = poster;
        options.history = history;
        options.icons = icons;
        options.settings = settings;
        options.log = RedactingLogger(sink, "test");
        options.pool = pool;
        options.wallNowMs = [this] { return static_cast<std::uint64_t>(h.clock.wallMillis()); };
        if (adjust) adjust(options);
        // Taken from the options because adjust may have replaced the pool. Knowing the pool is
        // what lets settle() wait for blocking work as well as for ready coroutines.
        h.waitFor(options.pool);
        feature = NotificationsMacFeature::create(h.executor, options);
        feature->registerOn(*router);
        source = SimulatedPhoneNotifications::make(h.executor, [this] { return phone; });
        installPhonePeers(*phone, {source});
        // The lambda shares ownership of the stream, because its loop goes on reading long after
        // this constructor has returned.
        auto updates = std::make_shared<AsyncStream<std::int64_t>>(feature->updates());
        watcher = Task::spawn(h.executor, [this, updates]() -> Awaitable<void> {
            // Ends when the stream does. Until then each revision is kept in order, so revision()
            // can return the latest.
            while (auto revision = co_await updates->next())
                revisions.push_back(*revision);
        });
        auto failures = std::make_shared<AsyncStream<std::uint64_t>>(feature->undeliveredActions());
        undeliveredWatcher = Task::spawn(h.executor, [this, failures]() -> Awaitable<void> {
            while (auto count = co_await failures->next())
                undelivered.push_back(*count);
        });
        // Gets both watchers reading before the test body does anything.
        settle();
    }
    // The feature is closed and settled while all members are still alive. The watchers write to
    // members through this, so they are cancelled and run to their end before those members are
    // destroyed.
    ~NotificationsRig() {
        source->stop();
        h.start([f = feature]() { return f->close(); });
        settle();
        watcher.cancel();
        undeliveredWatcher.cancel();
        h.run();
    }

    /// Runs until nothing is ready and none of the feature's blocking calls (history, icon files) is
    /// under way: from then on nothing happens until the phone sends or time moves, however long the
    /// pool's thread was held up.
    void settle() { h.run(); }
    // The default capability is what tells the feature that the phone has listener access; a test
    // passes another list to take it away. On return the start has settled, including the snapshot
    // and the filters that go with it.
    std::shared_ptr<PhoneSession> connect(std::vector<std::string> capabilities = {"notif.listener"}) {
        VLHelloAck ack;
        for (auto& capability : capabilities)
            ack.add_capabilities(capability);
        auto session = startSession(ack);
        h.start([this, session]() { return feature->sessionStarted(session); });
        settle();
        return session;
    }
    template <class Body>
    void run(Body body) {
        h.start(std::move(body));
        settle();
    }
    // A failed listing is reported with its error and then reads as no rows, so the caller never
    // touches a missing value.
    std::vector<HistoryEntry> entries(std::optional<std::string> search = std::nullopt) {
        auto listed = h.start([this, search]() { return feature->entries(search); });
        settle();
        EXPECT_TRUE(listed->succeeded()) << describe(listed->error);
        return listed->value.value_or(std::vector<HistoryEntry>{});
    }
    // Gives -1 while nothing has been published.
    std::int64_t revision() const { return revisions.empty() ? -1 : revisions.back(); }
    std::vector<std::string> lines(std::string_view prefix) const {
        std::vector<std::string> found;
        for (auto& line : sink->lines())
            if (line.find(prefix) != std::string::npos) found.push_back(line);
        return found;
    }
};

} // namespace

TEST(NotificationSettings, JSONAndFilters) {
    // Keys that are absent take their defaults: no apps, the phone's do-not-disturb followed, and
    // a day of history.
    const auto partial = NotificationSettings::fromJSON(R"({"showOnMac":false})");
    ASSERT_TRUE(partial);
    EXPECT_EQ(*partial, (NotificationSettings{{}, true, HistoryRetention::day, false}));
    // An explicit null counts as an absent key.
    EXPECT_EQ(NotificationSettings::fromJSON(R"({"apps":null,"retention":null})"), NotificationSettings{});
    // One unknown word or wrong type rejects the whole document; the bad part is not replaced by
    // its default.
    for (const char* bad : {R"({"retention":"month"})", R"({"apps":{"a":"loud"}})", R"({"apps":[]})",
                            R"({"showOnMac":"yes"})", R"({"apps":{"a":1}})", "[]"})
        EXPECT_FALSE(NotificationSettings::fromJSON(bad)) << bad;
    NotificationSettings settings{{{"c", AppMode::show}, {"a", AppMode::silent}, {"b", AppMode::off}},
                                  false,
                                  HistoryRetention::week,
                                  true};
    EXPECT_EQ(NotificationSettings::fromJSON(settings.toJSON()), settings);
    const auto update = settings.filterUpdate();
    // The apps were written c, a, b and come out by package name: a silent, b off, c shown. The
    // order is therefore the same however the settings were put together.
    ASSERT_EQ(update.filters_size(), 3);
    EXPECT_EQ(update.filters(0).package(), "a");
    EXPECT_EQ(update.filters(0).mode(), VLAppFilter::SILENT);
    EXPECT_EQ(update.filters(1).mode(), VLAppFilter::OFF);
    EXPECT_EQ(update.filters(2).mode(), VLAppFilter::SHOW);
    EXPECT_FALSE(update.follow_phone_dnd());
}

TEST(NotificationsMacFeature, SessionStartAsksForASnapshotThenSendsTheFilters) {
    NotificationsRig rig;
    // Access is assumed until a session says otherwise. The capabilities passed below lack
    // "notif.listener", which turns it off.
    EXPECT_TRUE(rig.feature->phoneHasListenerAccess());
    rig.source->setActive({payload("early", "T", "x")});
    rig.connect({"peers.multi"});
    EXPECT_FALSE(rig.feature->phoneHasListenerAccess());
    // Only these two kinds of envelope are kept, so whatever else is exchanged at a session's
    // start does not disturb the comparison.
    std::vector<int> order;
    for (const auto& envelope : rig.phone->received())
        if (envelope.has_feature_resync() || envelope.has_notification_filter_update())
            order.push_back(envelope.body_case());
    EXPECT_EQ(order, (std::vector<int>{VLEnvelope::kFeatureResync, VLEnvelope::kNotificationFilterUpdate}));
    EXPECT_TRUE(rig.sent(VLEnvelope::kFeatureResync).at(0).feature_resync().want_notification_snapshot());
    EXPECT_EQ(rig.lines("notif.session"),
              std::vector<std::string>{"I test notif.session phoneListener=false showOnMac=true"});
    // The phone's snapshot answers the resync: its notification appears as backlog and is recorded.
    EXPECT_EQ(rig.lines("notif.snapshot"),
              std::vector<std::string>{"I test notif.snapshot active=1 showOnMac=true"});
    ASSERT_EQ(rig.poster->posts().size(), 1u);
    EXPECT_EQ(rig.poster->posts()[0].alert, AlertStyle::backlog);
    EXPECT_EQ(rig.entries().size(), 1u);
    EXPECT_EQ(rig.revision(), 2);
    // The end of a session does not bring back the initial assumption of access.
    rig.run([&] { return rig.feature->sessionStarted(nullptr); });
    EXPECT_FALSE(rig.feature->phoneHasListenerAccess());
}

TEST(NotificationsMacFeature, PostedNotificationsAreShownRecordedAndCounted) {
    NotificationsRig rig;
    rig.connect();
    // Read after connecting, since the session's start publishes revisions of its own.
    const auto before = rig.revision();
    auto p = payload("k", "Hello", "there");
    p.set_app_icon_ref("ic1");
    rig.source->setIcon("ic1", png);
    rig.run([&] { return rig.source->post(p); });
    ASSERT_EQ(rig.poster->posts().size(), 1u);
    EXPECT_EQ(rig.poster->posts()[0].alert, AlertStyle::banner);
    // The post touches the desktop, the icon folder and the history, yet moves the revision by
    // exactly one.
    EXPECT_EQ(rig.revision(), before + 1);
    // The icon is looked up by the bytes of the phone's reference and read back in binary, to show
    // that it was stored unchanged.
    const auto file = rig.icons->url(asBytes("ic1"));
    ASSERT_TRUE(file);
    std::ifstream in(*file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
    // A second notification with a cached icon does not ask again.
    auto q = payload("k2", "Hi", "again");
    q.set_app_icon_ref("ic1");
    rig.run([&] { return rig.source->post(q); });
    EXPECT_EQ(rig.source->iconRequests(), std::vector<std::string>{"ic1"});
    // The search ignores case and finds only the "Hello" row, not "Hi".
    EXPECT_EQ(rig.entries("HELLO").size(), 1u);
    rig.run([&] { return rig.source->remove("k"); });
    EXPECT_EQ(rig.poster->shown(phoneID).size(), 1u);
    EXPECT_EQ(rig.entries().size(), 2u); // the history keeps removed notifications
}

TEST(NotificationsMacFeature, IconsThatCannotBeFiledAreNotAskedForOrStored) {
    NotificationsRig rig;
    rig.connect();
    // The requests field is what this case adds to the running total, and stored tells whether a
    // file exists under the reference afterwards.
    struct Case {
        const char* name;
        std::string ref;
        std::string icon;
        std::size_t requests;
        bool stored;
    };
    // The first two cases end before the phone is asked: there is nothing to ask for, or the
    // reference of 65 bytes is over the bound. The third is asked for, and the answer is turned
    // down because it does not start like a PNG.
    const Case cases[] = {
        {"no reference", "", png, 0, false},
        {"reference too long", std::string(65, 'r'), png, 0, false},
        {"not a PNG", "bad", "GIF89a", 1, false},
        {"answer for another reference is filed under the asked one", "good", png, 1, true},
    };
    std::size_t requests = 0;
    int n = 0;
    for (const auto& c : cases) {
        rig.source->setIcon(c.ref, c.icon);
        // A fresh key for each case makes it a new notification and not an update of the one
        // before.
        auto p = payload("k" + std::to_string(n++), "T", "x");
        p.set_app_icon_ref(c.ref);
        rig.run([&] { return rig.source->post(p); });
        // The phone's list of requests is never cleared, so the totals expected after the four
        // cases are 0, 0, 1 and 2.
        requests += c.requests;
        EXPECT_EQ(rig.source->iconRequests().size(), requests) << c.name;
        EXPECT_EQ(rig.icons->url(asBytes(c.ref)).has_value(), c.stored) << c.name;
    }
    EXPECT_EQ(rig.poster->posts().size(), std::size(cases)); // shown all the same
    EXPECT_EQ(rig.lines("notif.icon_refused").size(), 2u);
}

TEST(NotificationsMacFeature, AnIconThatNeverComesDoesNotHoldUpThePhonesOtherEnvelopes) {
    NotificationsRig rig;
    rig.connect();
    // The phone takes the request and never answers, so the notification is held back until the
    // request times out.
    rig.source->setIconAnswer(SimulatedPhoneNotifications::IconAnswer::silence);
    auto p = payload("k", "T", "x");
    p.set_app_icon_ref("slow");
    rig.run([&] { return rig.source->post(p); });
    EXPECT_TRUE(rig.poster->posts().empty());
    // A clock request stands in for the phone's other traffic. It must be answered while the icon
    // is still awaited, so the wait must not block the handling of envelopes.
    VLEnvelope sync;
    sync.mutable_clock_sync_request()->set_t0_us(1);
    auto answered = rig.h.start([&] { return rig.phone->request(sync); });
    rig.settle();
    EXPECT_TRUE(answered->succeeded());
    // Moves the test clock far enough for the icon request to run out.
    rig.h.advance(10s);
    rig.settle();
    EXPECT_EQ(rig.poster->posts().size(), 1u); // shown without its icon once the request ran out
    // The next notification with the same reference asks again.
    rig.source->setIconAnswer(SimulatedPhoneNotifications::IconAnswer::error);
    // This update has no icon reference and asks for nothing. The two requests counted below come
    // from the two posts that name "slow".
    rig.run([&] { return rig.source->post(payload("k", "T", "y")); });
    auto q = payload("k2", "T", "x");
    q.set_app_icon_ref("slow");
    rig.run([&] { return rig.source->post(q); });
    EXPECT_EQ(rig.source->iconRequests().size(), 2u);
}

TEST(NotificationsMacFeature, WithShowOnMacOffNothingIsShownOrRecordedButRemovalsStillApply) {
    NotificationsRig rig;
    rig.connect();
    // The update below also purges by age, so the row needs a current post time to survive the
    // default retention of one day.
    const auto now = static_cast<std::uint64_t>(rig.h.clock.wallMillis());
    rig.run([&] { return rig.source->post(payload("k", "T", "x", now)); });
    NotificationSettings hidden;
    hidden.showOnMac = false;
    rig.run([&] { return rig.feature->update(hidden); });
    // Read after the update, which moves the revision itself, so the comparison covers only the
    // post made while hidden.
    const auto revision = rig.revision();
    rig.h.advance(RateLimitedLog::defaultInterval); // the line is written at most once an interval
    rig.run([&] { return rig.source->post(payload("k2", "T", "x")); });
    EXPECT_EQ(rig.lines("notif.received").back(), "I test notif.received showOnMac=false");
    EXPECT_EQ(rig.poster->posts().size(), 1u);
    EXPECT_EQ(rig.entries().size(), 1u);
    EXPECT_EQ(rig.revision(), revision);
    // The first notification was shown before the setting changed, and without this it would stay
    // on the desktop for good.
    rig.run([&] { return rig.source->remove("k"); });
    EXPECT_TRUE(rig.poster->shown(phoneID).empty());
}

TEST(NotificationsMacFeature, ActionsAndRepliesReachThePhoneAndItsVerdictIsApplied) {
    NotificationsRig rig;
    rig.connect();
    auto p = payload("k", "T", "x");
    auto* reply = p.add_actions();
    reply->set_title("Reply");
    // The only action, at position 0, has the phone's index 2, so the check below can tell whether
    // the index or the position is sent.
    reply->set_index(2);
    reply->mutable_remote_input()->set_label("Message");
    rig.run([&] { return rig.source->post(p); });
    const auto before = rig.revision();
    rig.run([&] { return rig.feature->reply("k", 2, "on my way"); });
    ASSERT_EQ(rig.source->actions().size(), 1u);
    EXPECT_EQ(rig.source->actions()[0].action_index(), 2u);
    EXPECT_EQ(rig.source->actions()[0].reply_text(), "on my way");
    EXPECT_EQ(rig.revision(), before + 1); // OK changes nothing else
    EXPECT_EQ(rig.poster->shown(phoneID).size(), 1u);
    // The key decides which notification the phone acts on; the desktop identifier passed here is
    // not the one that was posted. Dismissing makes the simulated phone drop "k", which sets up
    // the next step.
    rig.run([&] { return rig.feature->userResponded("id", "k", UserAction::dismissed()); });
    EXPECT_TRUE(rig.source->actions().back().dismiss());
    // The phone no longer has it: the next action comes back GONE, which withdraws it and its row.
    rig.run([&] { return rig.feature->userResponded("id", "k", UserAction::open()); });
    EXPECT_TRUE(rig.poster->shown(phoneID).empty());
    EXPECT_TRUE(rig.entries().empty());
}

TEST(NotificationsMacFeature, ActionsThatCannotReachThePhoneAreCountedNotLost) {
    NotificationsRig rig;
    // There is no session yet, so the reply is counted as undelivered at once.
    rig.run([&] { return rig.feature->reply("k", 0, "hello"); });
    EXPECT_EQ(rig.undelivered.back(), 1u);
    rig.connect();
    // With no result set the phone leaves the action unanswered, and the reply counts as
    // undelivered only when its request runs out after the 10 s below. The count adds up: first 1,
    // then 2.
    rig.source->setActionResult(std::nullopt);
    rig.run([&] { return rig.feature->reply("k", 0, "hello"); });
    rig.h.advance(10s);
    rig.settle();
    EXPECT_EQ(rig.undelivered.back(), 2u);
    EXPECT_EQ(rig.lines("notif.action_undelivered").size(), 2u);
}

TEST(NotificationsMacFeature, SettingsMuteSilentAppsSendFiltersAndPurgeTheHistory) {
    NotificationsRig rig;
    rig.connect();
    rig.run([&] { return rig.source->post(payload("k", "T", "x", 1, "a")); });
    // A row of another phone in the same history shows that turning the history off clears the
    // rows of all phones, not just this one's.
    rig.history->record("another-phone", payload("o", "T", "x"));
    const auto filtersBefore = rig.source->filterUpdates().size();
    NotificationSettings settings{{{"c", AppMode::show}, {"a", AppMode::silent}, {"b", AppMode::off}},
                                  true,
                                  HistoryRetention::off,
                                  true};
    rig.run([&] { return rig.feature->update(settings); });
    const auto filters = rig.source->filterUpdates();
    // One update of the settings sends one filter list, holding all apps in package order.
    ASSERT_EQ(filters.size(), filtersBefore + 1);
    EXPECT_EQ(filters.back().filters(0).package(), "a");
    EXPECT_EQ(filters.back().filters(1).package(), "b");
    EXPECT_EQ(filters.back().filters(2).package(), "c");
    EXPECT_TRUE(rig.entries().empty());
    EXPECT_TRUE(rig.history->entries("another-phone", std::nullopt).empty());
    rig.run([&] { return rig.source->post(payload("k2", "T", "y", 2, "a")); });
    // "a" is silent in the new settings, so its next notification is still posted, but without an
    // alert.
    EXPECT_EQ(rig.poster->posts().back().alert, AlertStyle::silent);
    EXPECT_EQ(rig.entries().size(), 1u); // recorded again until the next update
    const auto revision = rig.revision();
    // Applying the same settings again is not skipped: it sends the filters once more and moves
    // the revision by one.
    rig.run([&] { return rig.feature->update(settings); });
    EXPECT_EQ(rig.revision(), revision + 1);
    EXPECT_EQ(rig.source->filterUpdates().size(), filtersBefore + 2);
}

TEST(NotificationsMacFeature, SilentAppsOfTheStoredSettingsAreSilentFromTheFirstNotification) {
    // As at a start: the settings come with the feature and no update follows.
    NotificationsRig rig(NotificationSettings{{{"a", AppMode::silent}}, true, HistoryRetention::day, true});
    rig.connect();
    rig.run([&] { return rig.source->post(payload("k", "T", "x", 1, "a")); });
    // "b" has no entry in the settings and therefore keeps an audible or visible alert, which
    // shows that silence is decided per app.
    rig.run([&] { return rig.source->post(payload("k2", "T", "x", 2, "b")); });
    ASSERT_EQ(rig.poster->posts().size(), 2u);
    EXPECT_EQ(rig.poster->posts()[0].alert, AlertStyle::silent);
    EXPECT_NE(rig.poster->posts()[1].alert, AlertStyle::silent);
}

TEST(NotificationsMacFeature, AReplyFromTheHistoryGoesWithTheActionThatTakesRemoteInput) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, bool>> actions; // phone index, takes remote input
        std::optional<std::uint32_t> sentWith;
    };
    // The action is chosen by whether it takes input, not by its place. With indexes 3, 5 and 6,
    // where 5 and 6 take input, the first match is 5, and it is the phone's index that is sent,
    // not the position 1.
    const Case cases[] = {
        {"reply after mark as read", {{0, false}, {1, true}}, 1},
        {"first of two replies", {{3, false}, {5, true}, {6, true}}, 5},
        {"reply alone", {{0, true}}, 0},
        {"no action takes a reply", {{0, false}, {1, false}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so that action and undelivered counts start from nothing.
        NotificationsRig rig;
        rig.connect();
        auto p = payload("k", "T", "x");
        for (const auto& [index, input] : c.actions) {
            auto* action = p.add_actions();
            action->set_index(index);
            action->set_title(input ? "Reply" : "Mark as read");
            if (input) action->mutable_remote_input()->set_label("Message");
        }
        rig.run([&] { return rig.source->post(p); });
        // This form of reply() takes no action index, so the feature has to find the right action
        // among those of the notification itself.
        rig.run([&] { return rig.feature->reply(std::string("k"), std::string("on my way")); });
        if (c.sentWith) {
            ASSERT_EQ(rig.source->actions().size(), 1u);
            EXPECT_EQ(rig.source->actions()[0].action_index(), *c.sentWith);
            EXPECT_EQ(rig.source->actions()[0].reply_text(), "on my way");
            // Either nothing was published or the count is zero. The emptiness check has to come
            // first, since back() on an empty vector is undefined.
            EXPECT_TRUE(rig.undelivered.empty() || rig.undelivered.back() == 0u);
        } else {
            // With no action that takes input, nothing is sent with another action instead; the
            // reply is counted as undelivered.
            EXPECT_TRUE(rig.source->actions().empty());
            EXPECT_EQ(rig.undelivered.back(), 1u);
        }
    }
    // A notification the phone no longer shows takes no reply either.
    NotificationsRig rig;
    rig.connect();
    rig.run([&] { return rig.feature->reply(std::string("gone"), std::string("hello")); });
    EXPECT_TRUE(rig.source->actions().empty());
    EXPECT_EQ(rig.undelivered.back(), 1u);
}

TEST(NotificationsMacFeature, WipeForgetsRowsAndDesktopNotifications) {
    NotificationsRig rig;
    rig.connect();
    rig.run([&] { return rig.source->post(payload("k", "T", "x")); });
    // Runs with the session still up, so clearing the rows and the desktop does not depend on
    // disconnecting first.
    rig.run([&] { return rig.feature->wipe(); });
    EXPECT_TRUE(rig.entries().empty());
    EXPECT_TRUE(rig.poster->shown(phoneID).empty());
}

TEST(NotificationsMacFeature, AnEmptySnapshotWithdrawsEverythingAndAnUnsetNotificationReadsAsDefaults) {
    NotificationsRig rig;
    rig.connect();
    rig.run([&] { return rig.source->post(payload("k", "T", "x")); });
    VLEnvelope snapshot;
    // Touching the field selects the snapshot as the envelope's body without adding entries. An
    // empty snapshot means that the phone shows nothing, which is different from having sent no
    // snapshot.
    snapshot.mutable_notification_snapshot();
    const auto revision = rig.revision();
    rig.phoneSends(snapshot);
    rig.settle();
    EXPECT_EQ(rig.lines("notif.snapshot").back(), "I test notif.snapshot active=0 showOnMac=true");
    EXPECT_TRUE(rig.poster->shown(phoneID).empty());
    EXPECT_EQ(rig.revision(), revision + 1);
    VLEnvelope unset;
    // The body is chosen but its notification is left unset. Protobuf then reads the fields as
    // empty strings and zeros, so it is handled as a notification with an empty key and no icon
    // reference.
    unset.mutable_notification_posted();
    rig.phoneSends(unset);
    rig.settle();
    // "k" from the start of the test and the unset one; the snapshot itself posted nothing.
    ASSERT_EQ(rig.poster->posts().size(), 2u);
    EXPECT_EQ(rig.poster->posts().back().userInfoKey, "");
    EXPECT_TRUE(rig.source->iconRequests().empty());
}

// The worker is held up by an icon that never comes while the phone goes on: posts past the queue's
// bound are dropped with a warning, but the removal of a shown notification is never lost.
TEST(NotificationsMacFeature, AFullQueueDropsPostsButNeverARemoval) {
    // The bound counts notifications waiting behind the one being worked on, so the held-up "slow"
    // takes no place in it.
    NotificationsRig rig({},
                         [](NotificationsMacFeature::Dependencies& options) { options.inbox.maxQueued = 2; });
    rig.connect();
    // Posted while the worker is free, so it is already on the desktop when its removal comes
    // later.
    rig.run([&] { return rig.source->post(payload("shown", "T", "x")); });
    rig.source->setIconAnswer(SimulatedPhoneNotifications::IconAnswer::silence);
    auto slow = payload("slow", "T", "x");
    slow.set_app_icon_ref("slow");
    rig.run([&] { return rig.source->post(slow); }); // the worker now waits for the icon
    // p0 and p1 fill the two places, and p2 to p39 are dropped, which makes 38.
    for (int i = 0; i < 40; ++i)
        rig.run([&, i] { return rig.source->post(payload("p" + std::to_string(i), "T", "x")); });
    // Comes while the queue is full. A dropped post costs one notification, but a dropped removal
    // would leave "shown" on the desktop with nothing to withdraw it.
    rig.run([&] { return rig.source->remove("shown"); });
    EXPECT_EQ(rig.lines("notif.queue_full"), std::vector<std::string>{"W test notif.queue_full queued=2"})
        << "38 posts dropped: the first written, the rest counted";
    // Lets the icon request run out, after which the worker finishes "slow" and goes through what
    // was queued, the removal included.
    rig.h.advance(10s);
    rig.settle();
    EXPECT_EQ(rig.poster->shown(phoneID),
              (std::set<std::string>{NotificationIdentifier::make(phoneID, "slow"),
                                     NotificationIdentifier::make(phoneID, "p0"),
                                     NotificationIdentifier::make(phoneID, "p1")}));
}

TEST(NotificationsMacFeature, WhatThePhoneSendsIsCutToTheLimits) {
    NotificationsRig rig({}, [](NotificationsMacFeature::Dependencies& options) {
        options.limits.maxActions = 2;
        options.limits.maxTextBytes = 8;
        options.limits.maxKeyBytes = 16;
        options.limits.maxSnapshotEntries = 3;
    });
    rig.connect();
    // Title and text of 100 bytes are cut to 8 each. Of the 1000 actions the first two, a0 and a1,
    // remain, both in the desktop category and in the history row.
    auto many = payload("many", std::string(100, 't'), std::string(100, 'x'));
    for (int i = 0; i < 1000; ++i)
        many.add_actions()->set_title("a" + std::to_string(i));
    rig.run([&] { return rig.source->post(many); });
    ASSERT_EQ(rig.poster->posts().size(), 1u);
    EXPECT_EQ(rig.poster->posts()[0].title, std::string(8, 't'));
    EXPECT_EQ(rig.poster->posts()[0].body, std::string(8, 'x'));
    ASSERT_EQ(rig.poster->categoryCalls().size(), 1u);
    EXPECT_EQ(rig.poster->categoryCalls()[0].at(0).actions.size(), 2u);
    EXPECT_EQ(rig.entries().at(0).actions, (std::vector<std::string>{"a0", "a1"}));

    // A key longer than the bound is refused, once, without content.
    rig.run([&] { return rig.source->post(payload(std::string(17, 'k'), "T", "x")); });
    EXPECT_EQ(rig.poster->posts().size(), 1u);
    EXPECT_EQ(rig.lines("notif.refused"),
              std::vector<std::string>{"W test notif.refused reason=key keyBytes=17"});

    // Of a snapshot, the entries with the newest post times are worked on, in the phone's order.
    VLEnvelope snapshot;
    // With room for three entries, the times 9, 7 and 5 are kept while 1 and 3 fall out. The
    // phone's order among them stays as sent: 5, 9, 7.
    for (std::uint64_t time : {5, 1, 9, 3, 7})
        *snapshot.mutable_notification_snapshot()->add_active() =
            payload("s" + std::to_string(time), "T", "x", time);
    // Forgets the earlier post, so the list read below holds only what the snapshot caused.
    rig.poster->clearCalls();
    rig.phoneSends(snapshot);
    rig.settle();
    std::vector<std::string> presented;
    for (const auto& post : rig.poster->posts())
        presented.push_back(post.userInfoKey);
    EXPECT_EQ(presented, (std::vector<std::string>{"s5", "s9", "s7"}));
    EXPECT_EQ(rig.lines("notif.snapshot_cut").size(), 1u);
}

TEST(NotificationsMacFeature, AnIconLargerThanTheCacheTakesIsNotFiled) {
    NotificationsRig rig({}, [](NotificationsMacFeature::Dependencies& options) {
        // The replacement uses the same folder with a limit one byte below the icon's size, 13
        // against 14. The rig's own cache object still refers to that folder, which is how the
        // check below looks for a file.
        options.icons = std::make_shared<AppIconCache>(options.icons->directory(),
                                                       AppIconCache::Limits{.maxIconBytes = png.size() - 1});
    });
    rig.connect();
    rig.source->setIcon("big", png);
    auto p = payload("k", "T", "x");
    p.set_app_icon_ref("big");
    rig.run([&] { return rig.source->post(p); });
    // A refused icon does not hold back its notification, which is posted all the same.
    EXPECT_EQ(rig.poster->posts().size(), 1u);
    EXPECT_FALSE(rig.icons->url(asBytes("big")));
    EXPECT_EQ(rig.lines("notif.icon_refused").size(), 1u);
}
