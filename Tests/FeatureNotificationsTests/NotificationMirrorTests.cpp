/*
 * Checks how a phone's notifications become desktop notifications and how the user's answers
 * travel back as actions for the phone. MirrorRig drives a NotificationMirror whose poster records
 * the requests and whose send function appends to a list, so a test reads both directions without
 * a desktop or a phone. Its helpers start a call and run the harness before they return, which
 * suits calls that have nothing to wait for. GatedPoster holds its posts back instead, so that a
 * second call can reach the mirror while the first still waits. The identifier and category tests
 * use those classes alone.
 */
#include "FeatureNotifications/NotificationMirror.h"

#include "NotificationTesting.h"

#include "Support/AsyncTesting.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraCore/RecordingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace velmora;
using namespace velmora::test;

namespace {

const std::string phoneID = "0123456789abcdef0123456789abcdef";

// The mirror is declared last because its constructor takes the executor, the poster and the log
// sink, and its send function writes to sent; as the last member it is also destroyed first, while
// those still exist.
struct MirrorRig {
    explicit MirrorRig(NotificationLimits limits = {})
        : mirror(
              h.executor, phoneID, poster,
              [this](VLNotificationAction action) -> Awaitable<void> {
                  sent.push_back(std::move(action));
                  co_return;
              },
              limits, RedactingLogger(sink, "test")) {}

    AsyncHarness h;
    std::shared_ptr<RecordingLogSink> sink = std::make_shared<RecordingLogSink>();
    std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
    std::vector<VLNotificationAction> sent;
    NotificationMirror mirror;

    template <class Body>
    void run(Body body) {
        h.start(std::move(body));
        h.run();
    }
    void post(VLNotificationPayload p) {
        run([&, p]() { return mirror.posted(SharedNotificationPayload(p)); });
    }
    void snapshot(std::vector<VLNotificationPayload> list) {
        std::vector<SharedNotificationPayload> shared(list.begin(), list.end());
        run([&, shared]() { return mirror.snapshot(shared); });
    }
    AlertStyle lastAlert() const { return poster->posts().back().alert; }
    std::size_t live() {
        auto count = h.start([this] { return mirror.liveCount(); });
        h.run();
        return count->value.value_or(0);
    }
    std::size_t logged(std::string_view event) const {
        return static_cast<std::size_t>(std::ranges::count_if(
            sink->lines(), [&](const std::string& line) { return line.find(event) != std::string::npos; }));
    }
};

VLNotificationActionSpec action(std::string title, bool reply = false, std::uint32_t index = 0,
                                std::string label = {}) {
    VLNotificationActionSpec spec;
    spec.set_title(std::move(title));
    spec.set_index(index);
    if (reply) spec.mutable_remote_input()->set_label(std::move(label));
    return spec;
}

} // namespace

// The fixed answer keeps identifiers from changing between builds. A changed scheme would leave
// notifications already on the desktop under names that the mirror no longer computes, so it could
// not replace or withdraw them.
TEST(NotificationIdentifier, KnownAnswerAndShape) {
    EXPECT_EQ(NotificationIdentifier::make("ab", "c"), "n:ungWv48Bz-pBQUDeXa4iI7");
    const auto id = NotificationIdentifier::make(phoneID, "0|com.chat|42|null|10001");
    EXPECT_EQ(id.size(), 24u);
    EXPECT_TRUE(NotificationIdentifier::isOurs(id));
    EXPECT_FALSE(NotificationIdentifier::isOurs("x:abc"));
}

TEST(CategoryRegistry, IdsDependOnTitlesOrderAndReplyFlagsOnly) {
    CategoryRegistry registry;
    google::protobuf::RepeatedPtrField<VLNotificationActionSpec> one;
    *one.Add() = action("abc");
    // The pair holds the category's id and whether the registry had to add it.
    EXPECT_EQ(registry.category(one), (std::pair<std::string, bool>{"c:39674985912ef849", true}));
    google::protobuf::RepeatedPtrField<VLNotificationActionSpec> withReply;
    *withReply.Add() = action("abc", true);
    EXPECT_NE(registry.category(withReply).first, "c:39674985912ef849");

    // The two sets differ only in the indexes, 0 and 1 against 5 and 6, and in the reply label.
    // They share one id, and the registry keeps the entry from the first set: label Message, not
    // Other.
    google::protobuf::RepeatedPtrField<VLNotificationActionSpec> first, second;
    *first.Add() = action("Reply", true, 0, "Message");
    *first.Add() = action("Mark read", false, 1);
    *second.Add() = action("Reply", true, 5, "Other");
    *second.Add() = action("Mark read", false, 6);
    const auto [id, changed] = registry.category(first);
    EXPECT_TRUE(changed);
    EXPECT_EQ(registry.category(second), (std::pair<std::string, bool>{id, false}));
    const auto all = registry.all();
    EXPECT_EQ(all.back().id, id);
    EXPECT_EQ(all.back().actions,
              (std::vector<CategoryAction>{{0, "Reply", "Message"}, {1, "Mark read", std::nullopt}}));

    // An empty reply label falls back to the action's title, so the reply button has a text.
    google::protobuf::RepeatedPtrField<VLNotificationActionSpec> emptyLabel;
    *emptyLabel.Add() = action("Answer", true, 2, "");
    registry.category(emptyLabel);
    EXPECT_EQ(registry.all().back().actions.at(0).replyLabel, "Answer");
}

// A title holding the separator must not spell out another list of actions: the two lists would
// share an id, and the second notification would show the first one's buttons and send its indexes.
TEST(CategoryRegistry, ATitleCannotSpellOutAnotherList) {
    using Actions = std::vector<VLNotificationActionSpec>;
    struct Case {
        const char* name;
        Actions first;
        Actions second;
    };
    // Suppose titles and reply marks were simply joined with | and \x1f: Reply with its mark r,
    // then Delete, would give the same string as one action titled Reply|r\x1fDelete. The literals
    // are split after \x1f because the D or b that follows is a hex digit and would be read as
    // part of the escape.
    const std::vector<Case> cases{
        {"ReplyAndDeleteAsOneTitle",
         {action("Reply", true, 0), action("Delete", false, 1)},
         {action("Reply|r\x1f"
                 "Delete",
                 false, 7)}},
        {"TwoPlainActionsAsOneTitle",
         {action("a"), action("b")},
         {action("a|\x1f"
                 "b")}},
        {"ThreeActionsAsTwo",
         {action("a"), action("b"), action("c")},
         {action("a|\x1f"
                 "b"),
          action("c")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CategoryRegistry registry;
        google::protobuf::RepeatedPtrField<VLNotificationActionSpec> first(c.first.begin(), c.first.end());
        google::protobuf::RepeatedPtrField<VLNotificationActionSpec> second(c.second.begin(), c.second.end());
        const auto [firstID, firstNew] = registry.category(first);
        const auto [secondID, secondNew] = registry.category(second);
        EXPECT_TRUE(firstNew);
        EXPECT_TRUE(secondNew);
        EXPECT_NE(firstID, secondID);
        ASSERT_NE(registry.find(secondID), nullptr);
        // The lookup must lead to the second list's own actions, so their number is compared too:
        // in the first case one, where the first list has two.
        EXPECT_EQ(registry.find(secondID)->actions.size(), c.second.size());
    }
}

// After a0 is used again the order, oldest first, is a1, a2 to a63, a0. The new set is the 65th,
// so a1 goes, a2 becomes the front, and a0 stands just before the new one.
TEST(CategoryRegistry, The65thSetEvictsTheLeastRecentlyUsed) {
    CategoryRegistry registry;
    std::vector<std::string> ids;
    for (int i = 0; i < 64; ++i) {
        google::protobuf::RepeatedPtrField<VLNotificationActionSpec> set;
        *set.Add() = action("a" + std::to_string(i));
        ids.push_back(registry.category(set).first);
    }
    google::protobuf::RepeatedPtrField<VLNotificationActionSpec> reused;
    *reused.Add() = action("a0");
    EXPECT_FALSE(registry.category(reused).second); // a0 is now the most recent
    google::protobuf::RepeatedPtrField<VLNotificationActionSpec> fresh;
    *fresh.Add() = action("new");
    EXPECT_TRUE(registry.category(fresh).second);
    const auto all = registry.all();
    ASSERT_EQ(all.size(), 64u);
    EXPECT_EQ(all.front().id, ids[2]);
    EXPECT_TRUE(std::ranges::none_of(all, [&](const CategorySpec& s) { return s.id == ids[1]; }));
    EXPECT_EQ(all[all.size() - 2].id, ids[0]);
}

TEST(NotificationMirror, RequestFields) {
    MirrorRig rig;
    auto p = payload("k", "Title", "text", 5, "com.p");
    p.set_big_text("big");
    p.set_app_icon_ref("icon");
    p.set_picture_jpeg(std::string("\xff\xd8jpeg", 6));
    p.set_shortcut_id("s");
    p.set_conversation_title("Group");
    *p.add_actions() = action("Like");
    rig.post(p);
    const auto request = rig.poster->posts().at(0);
    EXPECT_EQ(request.identifier, NotificationIdentifier::make(phoneID, "k"));
    // The conversation title takes the place of the title, and the app label goes to the subtitle.
    // The thread is package and shortcut, com.p/s, or the package alone when there is no shortcut,
    // as the cases below show.
    EXPECT_EQ(request.title, "Group");
    EXPECT_EQ(request.subtitle, "Chat");
    EXPECT_EQ(request.body, "big");
    EXPECT_EQ(request.threadIdentifier, "com.p/s");
    EXPECT_EQ(request.userInfoKey, "k");
    EXPECT_EQ(request.deviceID, phoneID);
    EXPECT_EQ(request.iconRef, toBytes("icon"));
    ASSERT_TRUE(request.pictureJPEG);
    EXPECT_EQ(request.pictureJPEG->view(), std::string("\xff\xd8jpeg", 6));
    EXPECT_TRUE(request.categoryIdentifier && request.categoryIdentifier->starts_with("c:"));
    // The category has to reach the poster first, since the request carries only its identifier
    // and not the buttons themselves.
    EXPECT_EQ(rig.poster->calls().at(0), "categories 1"); // announced before the post

    struct Case {
        const char* name;
        std::function<void(VLNotificationPayload&)> change;
        std::string body;
    };
    // Each text source outranks the one before it: text, big text, last message, redaction. An
    // empty last message still wins over the big text, which gives an empty body.
    const Case cases[] = {
        {"plain text", [](VLNotificationPayload&) {}, "text"},
        {"big text wins", [](VLNotificationPayload& q) { q.set_big_text("big"); }, "big"},
        {"last message wins",
         [](VLNotificationPayload& q) {
             q.set_big_text("big");
             q.add_messages()->set_text("one");
             q.add_messages()->set_text("");
         },
         ""},
        {"redacted",
         [](VLNotificationPayload& q) {
             q.add_messages()->set_text("m");
             q.set_redacted(true);
         },
         "Sensitive content hidden on your phone"},
    };
    for (const auto& c : cases) {
        MirrorRig fresh;
        auto q = payload("k", "T", "text");
        c.change(q);
        fresh.post(q);
        const auto r = fresh.poster->posts().at(0);
        EXPECT_EQ(r.body, c.body) << c.name;
        EXPECT_EQ(r.threadIdentifier, "com.chat") << c.name;
        EXPECT_FALSE(r.categoryIdentifier) << c.name;
        EXPECT_FALSE(r.iconRef) << c.name;
        EXPECT_FALSE(r.pictureJPEG) << c.name;
    }
}

// The mirror compares a repost with what it last presented under the same key. Equal content is
// silent even with another post time, such as the 99 below, and a changed text alerts again.
TEST(NotificationMirror, AlertsOfPostsAndReposts) {
    MirrorRig rig;
    rig.post(payload("k", "T", "a"));
    EXPECT_EQ(rig.lastAlert(), AlertStyle::banner);
    rig.post(payload("k", "T", "a", 99));
    EXPECT_EQ(rig.lastAlert(), AlertStyle::silent);
    rig.post(payload("k", "T", "b"));
    EXPECT_EQ(rig.lastAlert(), AlertStyle::banner);
    auto once = payload("k", "T", "c");
    once.set_only_alert_once(true);
    rig.post(once);
    EXPECT_EQ(rig.lastAlert(), AlertStyle::silent);
    // A new key would get a banner; the silent flag here and the muted package below each prevent
    // it.
    auto quiet = payload("q", "T", "a");
    quiet.set_silent(true);
    rig.post(quiet);
    EXPECT_EQ(rig.lastAlert(), AlertStyle::silent);
    rig.run([&] { return rig.mirror.setMuted({"com.muted"}); });
    rig.post(payload("m", "T", "a", 1, "com.muted"));
    EXPECT_EQ(rig.lastAlert(), AlertStyle::silent);
}

TEST(NotificationMirror, BacklogFromASnapshotStaysUntilTheContentChanges) {
    MirrorRig rig;
    auto muted = payload("s", "T", "x", 1, "com.muted");
    // Muting comes before the snapshot, so that this notification meets both rules at once, muted
    // and backlog. Silent wins over backlog.
    rig.run([&] { return rig.mirror.setMuted({"com.muted"}); });
    rig.snapshot({payload("k", "T", "a"), muted});
    EXPECT_EQ(rig.poster->posts().at(0).alert, AlertStyle::backlog);
    EXPECT_EQ(rig.poster->posts().at(1).alert, AlertStyle::silent); // muted, but recorded as backlog
    // Only the post time differs, so the notification keeps its backlog alert, although it now
    // comes as a single post and not in a snapshot.
    rig.post(payload("k", "T", "a", 7));
    EXPECT_EQ(rig.lastAlert(), AlertStyle::backlog);
    rig.post(muted);
    EXPECT_EQ(rig.lastAlert(), AlertStyle::silent);
    rig.snapshot({payload("k", "T", "a", 8), muted});
    EXPECT_EQ(rig.poster->posts().back().alert, AlertStyle::backlog); // post time changed: presented again
    // New text ends the backlog state: it alerts once as a live post, and its repeat is then
    // silent instead of backlog.
    rig.post(payload("k", "T", "new"));
    EXPECT_EQ(rig.lastAlert(), AlertStyle::banner);
    rig.post(payload("k", "T", "new"));
    EXPECT_EQ(rig.lastAlert(), AlertStyle::silent);
}

TEST(NotificationMirror, ASnapshotWithdrawsStaleOnesAndSkipsUnchangedOnes) {
    MirrorRig rig;
    rig.post(payload("a", "T", "1"));
    rig.post(payload("b", "T", "2"));
    // This identifier does not have the form the mirror gives its own. The poster reports it for
    // the phone all the same, and a snapshot must not withdraw it.
    rig.poster->show(phoneID, "other-app");
    rig.poster->clearCalls();
    // Against a and b on the desktop, this list drops a, keeps b and brings c. The unchanged b
    // causes no call at all, so three calls remain: ask what is shown, remove a, post c.
    rig.snapshot({payload("b", "T", "2"), payload("c", "T", "3")});
    const auto calls = rig.poster->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "delivered " + phoneID);
    EXPECT_EQ(calls[1], "remove " + NotificationIdentifier::make(phoneID, "a"));
    EXPECT_EQ(calls[2], "post " + NotificationIdentifier::make(phoneID, "c"));
    EXPECT_EQ(rig.poster->posts().back().alert, AlertStyle::backlog);

    rig.poster->clearCalls();
    rig.snapshot({});
    // The poster gets both stale identifiers in one call, in sorted order, so the expected ones
    // are sorted as well.
    auto stale = std::vector<std::string>{NotificationIdentifier::make(phoneID, "b"),
                                          NotificationIdentifier::make(phoneID, "c")};
    std::ranges::sort(stale);
    EXPECT_EQ(rig.poster->calls().at(1), "remove " + stale[0] + " " + stale[1]);
    EXPECT_EQ(rig.poster->shown(phoneID), std::set<std::string>{"other-app"});
    rig.post(payload("b", "T", "2"));
    EXPECT_EQ(rig.lastAlert(), AlertStyle::banner);
}

TEST(NotificationMirror, ResponsesBecomeActionsForThePhone) {
    MirrorRig rig;
    rig.post(payload("k", "T", "a"));
    rig.run([&] { return rig.mirror.userResponded("id", "k", UserAction::action(3, "hi")); });
    rig.run([&] { return rig.mirror.userResponded("id", "k", UserAction::action(4)); });
    rig.run([&] { return rig.mirror.userResponded("id", "k", UserAction::open()); });
    // Neither -1 nor 4294967296, which is 2 to the power 32, fits an unsigned 32-bit index. Both
    // are dropped, so five calls send three messages; cut down to 32 bits, the second would press
    // action 0.
    rig.run([&] { return rig.mirror.userResponded("id", "k", UserAction::action(-1)); });
    rig.run([&] { return rig.mirror.userResponded("id", "k", UserAction::action(4294967296)); });
    ASSERT_EQ(rig.sent.size(), 3u);
    EXPECT_EQ(rig.sent[0].action_index(), 3u);
    EXPECT_EQ(rig.sent[0].reply_text(), "hi");
    EXPECT_EQ(rig.sent[1].reply_text(), "");
    EXPECT_TRUE(rig.sent[2].open_content());
    rig.run([&] { return rig.mirror.userResponded("id", "k", UserAction::dismissed()); });
    EXPECT_TRUE(rig.sent.back().dismiss());
    EXPECT_EQ(rig.sent.back().key(), "k");
    // A dismissal makes the mirror forget the content, so this repost of the same text alerts as a
    // new one.
    rig.post(payload("k", "T", "a"));
    EXPECT_EQ(rig.lastAlert(), AlertStyle::banner);
}

TEST(NotificationMirror, OnlyGoneWithdrawsAndClearAllAlwaysRemoves) {
    MirrorRig rig;
    rig.post(payload("k", "T", "a"));
    // None of these says that the notification has left the phone, so it stays on the desktop;
    // GONE below takes it away.
    for (auto status :
         {VLNotificationActionResult::OK, VLNotificationActionResult::FAILED,
          VLNotificationActionResult::BLOCKED_BY_PLATFORM, VLNotificationActionResult::STATUS_UNSPECIFIED})
        rig.run([&] { return rig.mirror.actionResult("k", status); });
    EXPECT_EQ(rig.poster->shown(phoneID).size(), 1u);
    rig.run([&] { return rig.mirror.actionResult("k", VLNotificationActionResult::GONE); });
    EXPECT_TRUE(rig.poster->shown(phoneID).empty());
    rig.poster->clearCalls();
    rig.run([&] { return rig.mirror.clearAll(); });
    EXPECT_EQ(rig.poster->calls(), (std::vector<std::string>{"delivered " + phoneID, "remove"}));
}

namespace {

// A poster whose posts wait until the test lets them through.
class GatedPoster final : public NotificationPoster {
public:
    // The call and the identifier are noted before the wait and the alert after it, because the
    // desktop can show a notification before the post returns. So calls is in the order of
    // starting, and alerts in the order of finishing.
    Awaitable<void> post(MacNotificationRequest request) override {
        calls.push_back("post " + request.userInfoKey);
        posted.insert(request.identifier);
        Promise<void> gate;
        gates.push_back(gate);
        co_await gate.take();
        alerts.push_back(request.alert);
    }
    // Records how many identifiers came and leaves posted as it is, so a later query for the
    // delivered ones still reports them.
    Awaitable<void> remove(std::vector<std::string> identifiers) override {
        calls.push_back("remove " + std::to_string(identifiers.size()));
        co_return;
    }
    Awaitable<void> setCategories(std::vector<CategorySpec>) override { co_return; }
    Awaitable<void> changeCategories(std::vector<CategorySpec>, std::vector<std::string>) override {
        co_return;
    }
    // The set is read after the wait, not when the question was asked, so the answer includes
    // whatever was posted meanwhile.
    Awaitable<std::set<std::string>> deliveredIdentifiers(std::string) override {
        if (holdDelivered) {
            Promise<void> gate;
            deliveredGates.push_back(gate);
            co_await gate.take();
        }
        co_return posted;
    }

    // Taking the list out first leaves an empty one for new gates: if a resumed coroutine posts
    // again, its gate waits for the next release and does not disturb this loop.
    void releaseAll() {
        for (auto& gate : std::exchange(gates, {}))
            gate.resolve();
    }
    void releaseDelivered() {
        for (auto& gate : std::exchange(deliveredGates, {}))
            gate.resolve();
    }
    bool holdDelivered = false;
    std::set<std::string> posted;
    std::vector<Promise<void>> deliveredGates;
    std::vector<Promise<void>> gates;
    std::vector<std::string> calls;
    std::vector<AlertStyle> alerts;
};

} // namespace

TEST(NotificationMirror, OtherOperationsRunWhileAPostWaitsAndThePostRecordsAfterwards) {
    AsyncHarness h;
    auto poster = std::make_shared<GatedPoster>();
    NotificationMirror mirror(
        h.executor, phoneID, poster, [](VLNotificationAction) -> Awaitable<void> { co_return; },
        NotificationLimits{}, RedactingLogger::none());
    auto first = h.start([&] { return mirror.posted(SharedNotificationPayload(payload("k", "T", "x"))); });
    h.run();
    EXPECT_FALSE(first->done);
    // The mirror is not held by the waiting post: a removal of the same key runs meanwhile.
    auto removal = h.start([&] { return mirror.removed("k"); });
    h.run();
    EXPECT_TRUE(removal->done);
    poster->releaseAll();
    h.run();
    EXPECT_TRUE(first->done);
    // The post finished after the removal, so it recorded the key: a repost is not new.
    auto again = h.start([&] { return mirror.posted(SharedNotificationPayload(payload("k", "T", "x"))); });
    h.run();
    poster->releaseAll();
    h.run();
    EXPECT_TRUE(again->done);
    EXPECT_EQ(poster->calls, (std::vector<std::string>{"post k", "remove 1", "post k"}));
    EXPECT_EQ(poster->alerts, (std::vector<AlertStyle>{AlertStyle::banner, AlertStyle::silent}));
}

// The desktop shows a notification while its post is still being awaited: a reply made as soon as it
// shows goes with the action that takes remote input.
TEST(NotificationMirror, AReplyWhileThePostWaitsGoesWithTheReplyAction) {
    AsyncHarness h;
    auto poster = std::make_shared<GatedPoster>();
    std::vector<VLNotificationAction> sent;
    NotificationMirror mirror(
        h.executor, phoneID, poster,
        [&sent](VLNotificationAction message) -> Awaitable<void> {
            sent.push_back(std::move(message));
            co_return;
        },
        NotificationLimits{}, RedactingLogger::none());
    // The reply action comes second and has index 1, so neither the first position nor a default
    // of 0 could pass as the right answer.
    auto withReply = payload("k", "T", "x");
    *withReply.add_actions() = action("Mark read", false, 0);
    *withReply.add_actions() = action("Reply", true, 1);
    auto post = h.start([&] { return mirror.posted(SharedNotificationPayload(withReply)); });
    h.run();
    ASSERT_FALSE(post->done);
    bool replied = false;
    auto reply = h.start([&]() -> Awaitable<void> { replied = co_await mirror.reply("k", "on my way"); });
    h.run();
    EXPECT_TRUE(reply->done);
    EXPECT_TRUE(replied);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].action_index(), 1u);
    EXPECT_EQ(sent[0].reply_text(), "on my way");
    poster->releaseAll();
    h.run();
    EXPECT_TRUE(post->done);
}

// A snapshot the phone sent before a post, still waiting on the desktop when the post is shown, does
// not take the newer notification away: it stays on the desktop and a reply to it still finds it.
// A reply and a dismissal asked one after the other may reach the mirror in either order: the reply
// still goes with the reply action.
TEST(NotificationMirror, AReplyAfterTheDismissalStillGoesWithTheReplyAction) {
    MirrorRig rig;
    auto withReply = payload("k", "T", "a");
    *withReply.add_actions() = action("Mark read", false, 0);
    *withReply.add_actions() = action("Reply", true, 1);
    rig.post(withReply);
    // The dismissal makes the mirror forget the content it compares reposts with, yet the reply
    // action of the key must outlast it.
    rig.run([&] { return rig.mirror.userResponded("id", "k", UserAction::dismissed()); });
    bool replied = false;
    rig.run([&]() -> Awaitable<void> { replied = co_await rig.mirror.reply("k", "on my way"); });
    EXPECT_TRUE(replied);
    ASSERT_EQ(rig.sent.size(), 2u);
    EXPECT_TRUE(rig.sent[0].dismiss());
    EXPECT_EQ(rig.sent[1].action_index(), 1u);
    EXPECT_EQ(rig.sent[1].reply_text(), "on my way");
    // One the mirror never showed has no reply action to go with.
    rig.run([&]() -> Awaitable<void> { replied = co_await rig.mirror.reply("other", "hi"); });
    EXPECT_FALSE(replied);
}

TEST(NotificationMirror, AnEarlierSnapshotLeavesANotificationPostedWhileItWaits) {
    AsyncHarness h;
    auto poster = std::make_shared<GatedPoster>();
    poster->holdDelivered = true;
    std::vector<VLNotificationAction> sent;
    NotificationMirror mirror(
        h.executor, phoneID, poster,
        [&sent](VLNotificationAction message) -> Awaitable<void> {
            sent.push_back(std::move(message));
            co_return;
        },
        NotificationLimits{}, RedactingLogger::none());
    // The empty snapshot stops at the query for what is on the desktop. By the time that query is
    // answered, k has been posted and appears in the answer, though the snapshot does not list it;
    // taken at face value, k would be withdrawn as stale.
    auto snapshot = h.start([&] { return mirror.snapshot({}); });
    h.run();
    ASSERT_FALSE(snapshot->done);
    auto withReply = payload("k", "T", "x");
    *withReply.add_actions() = action("Reply", true, 1);
    auto post = h.start([&] { return mirror.posted(SharedNotificationPayload(withReply)); });
    h.run();
    poster->releaseAll();
    h.run();
    ASSERT_TRUE(post->done);
    // Switched off before the release, so that a further query by the snapshot would go straight
    // through instead of waiting for another release.
    poster->holdDelivered = false;
    poster->releaseDelivered();
    h.run();
    ASSERT_TRUE(snapshot->done);
    EXPECT_EQ(poster->calls, (std::vector<std::string>{"post k"}));
    bool replied = false;
    auto reply = h.start([&]() -> Awaitable<void> { replied = co_await mirror.reply("k", "on my way"); });
    h.run();
    EXPECT_TRUE(replied);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].action_index(), 1u);
}

TEST(CategoryRegistry, KeepsTheFirstActionsOfALongSet) {
    // The limit is 3 actions per set. The id is worked out from the kept actions alone, so the
    // long set and its first three share it, and the last call finds the entry already there.
    CategoryRegistry registry(3);
    google::protobuf::RepeatedPtrField<VLNotificationActionSpec> many, firstThree;
    for (int i = 0; i < 90'000; ++i)
        *many.Add() = action("a" + std::to_string(i), false, static_cast<std::uint32_t>(i));
    for (int i = 0; i < 3; ++i)
        *firstThree.Add() = action("a" + std::to_string(i), false, static_cast<std::uint32_t>(i));
    const auto [id, changed] = registry.category(many);
    EXPECT_TRUE(changed);
    ASSERT_EQ(registry.all().size(), 1u);
    EXPECT_EQ(registry.all()[0].actions.size(), 3u);
    EXPECT_EQ(registry.category(firstThree), (std::pair<std::string, bool>{id, false}));
}

// Live notifications are bounded by count and by the bytes of their keys; past either bound the least
// recently posted are withdrawn from the desktop, and one line says so per flood.
TEST(NotificationMirror, PastItsBoundsTheOldestAreWithdrawnAndLoggedOnce) {
    struct Case {
        const char* name;
        NotificationLimits limits;
        std::string keyTail;
    };
    NotificationLimits byCount;
    byCount.maxLive = 3;
    NotificationLimits byBytes;
    // By this formula a key of 101 bytes, one digit and the tail of 100, costs 458 bytes. Three
    // keys fill the bound of 1374 exactly, and a fourth goes past it.
    byBytes.maxLiveBytes = 3 * (2 * 101 + 256); // three keys of 101 bytes
    for (const auto& c : {Case{"count", byCount, ""}, Case{"bytes", byBytes, std::string(100, 'x')}}) {
        SCOPED_TRACE(c.name);
        MirrorRig rig(c.limits);
        auto key = [&](int i) { return std::to_string(i) + c.keyTail; };
        for (int i = 0; i < 3; ++i)
            rig.post(payload(key(i), "T", "x"));
        // The update moves key 0 to the end, so the order is 1, 2, 0. Posting 3 then withdraws 1,
        // and posting 4 withdraws 2, which leaves 0, 3 and 4.
        rig.post(payload(key(0), "T", "updated")); // now the most recent
        EXPECT_EQ(rig.logged("notif.evicted"), 0u);
        rig.post(payload(key(3), "T", "x"));
        rig.post(payload(key(4), "T", "x"));
        EXPECT_EQ(rig.live(), 3u);
        EXPECT_EQ(rig.poster->shown(phoneID),
                  (std::set<std::string>{NotificationIdentifier::make(phoneID, key(0)),
                                         NotificationIdentifier::make(phoneID, key(3)),
                                         NotificationIdentifier::make(phoneID, key(4))}));
        // Two notifications have been withdrawn but only one line logged, since both belong to the
        // same flood.
        EXPECT_EQ(rig.logged("notif.evicted"), 1u);
        // An evicted notification is new again when the phone posts it once more.
        rig.post(payload(key(1), "T", "x"));
        EXPECT_EQ(rig.lastAlert(), AlertStyle::banner);
        EXPECT_EQ(rig.logged("notif.evicted"), 1u);
    }
}

TEST(NotificationMirror, PostsThenRemovalsLeaveNothingBehind) {
    MirrorRig rig;
    // Each cycle uses keys of its own, so anything left from one cycle would show in the count at
    // its end and add up over the next.
    for (int cycle = 0; cycle < 3; ++cycle) {
        for (int i = 0; i < 50; ++i)
            rig.post(payload("k" + std::to_string(cycle) + "-" + std::to_string(i), "T", "x"));
        for (int i = 0; i < 50; ++i)
            rig.run(
                [&, i] { return rig.mirror.removed("k" + std::to_string(cycle) + "-" + std::to_string(i)); });
        EXPECT_EQ(rig.live(), 0u);
        EXPECT_TRUE(rig.poster->shown(phoneID).empty());
    }
}

// A new button set costs the poster that set alone (and the one it evicted), however many the
// registry holds.
TEST(NotificationMirror, HandsThePosterOnlyTheCategoriesThatChanged) {
    MirrorRig rig;
    std::vector<std::string> ids;
    // With one new button set per post, the 65th goes one past the 64 that the registry holds, and
    // the set of the first post is evicted.
    for (int i = 0; i < 65; ++i) {
        auto p = payload("k" + std::to_string(i), "T", "x");
        *p.add_actions() = action("a" + std::to_string(i));
        rig.post(p);
        ids.push_back(*rig.poster->posts().back().categoryIdentifier);
    }
    const auto handed = rig.poster->categoryCalls();
    ASSERT_EQ(handed.size(), 65u);
    EXPECT_TRUE(std::ranges::all_of(handed, [](const auto& added) { return added.size() == 1; }));
    EXPECT_EQ(handed.back().at(0).id, ids.back());
    // The last call is the post itself and the one before it the category change, which names the
    // evicted set after the minus sign.
    EXPECT_EQ(rig.poster->calls().at(rig.poster->calls().size() - 2), "categories 1 -" + ids.front());
}
