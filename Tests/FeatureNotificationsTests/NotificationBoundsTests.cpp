// What the desktop keeps of what the phone sends: payloads cut to the limits, and the worker's inbox.

#include "FeatureNotifications/NotificationInbox.h"
#include "FeatureNotifications/NotificationLimits.h"

#include "NotificationTesting.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// `textBytes` sets the size of the text, so a case can go over the inbox's byte limit with a
// single post.
VLEnvelope posted(const std::string& key, std::size_t textBytes = 1) {
    VLEnvelope envelope;
    *envelope.mutable_notification_posted()->mutable_notification() =
        payload(key, "T", std::string(textBytes, 'x'));
    return envelope;
}

VLEnvelope removed(const std::string& key) {
    VLEnvelope envelope;
    envelope.mutable_notification_removed()->set_key(key);
    return envelope;
}

VLEnvelope snapshot() {
    VLEnvelope envelope;
    *envelope.mutable_notification_snapshot()->add_active() = payload("s", "T", "x");
    return envelope;
}

// What the inbox holds, in order: "+key" a post, "-key" a removal, "=" a snapshot, "?" a resync.
std::vector<std::string> drain(NotificationInbox& inbox) {
    // Empties the inbox, and relies on `take` returning nothing once it is empty instead of
    // waiting. The resync flag is tested first, so such an item reads "?" whatever its envelope
    // holds.
    std::vector<std::string> out;
    while (auto item = inbox.take()) {
        const auto& e = item->envelope;
        if (item->resync) {
            out.push_back("?");
        } else if (e.has_notification_posted()) {
            out.push_back("+" + e.notification_posted().notification().key());
        } else if (e.has_notification_removed()) {
            out.push_back("-" + e.notification_removed().key());
        } else {
            out.push_back("=");
        }
    }
    return out;
}

} // namespace

TEST(NotificationLimits, PayloadsAreCutToTheLimits) {
    NotificationLimits limits;
    // The limits are small enough for each to be passed by a short string. Text, big text and
    // message texts share the 5 bytes; the app label, package and action titles share the 3.
    limits.maxTextBytes = 5;
    limits.maxLabelBytes = 3;
    limits.maxMessages = 2;
    limits.maxActions = 2;
    limits.maxKeyBytes = 4;

    // The title is 6 bytes long. A plain cut at 5 would keep the first half of the two-byte
    // character, so the cut moves back to 4.
    auto sent = payload("key", "abcd\xc3\xa9", "0123456789"); // "é" would be split at byte 5
    sent.set_big_text("big text");
    sent.set_app_label("Chat app");
    sent.set_sub_text("never read");
    sent.set_picture_jpeg("jpeg");
    sent.set_silent(true);
    for (const char* text : {"m1", "m2", "m3 is long"})
        sent.add_messages()->set_text(text);
    for (const char* title : {"Reply", "Read", "Mute"}) {
        auto& action = *sent.add_actions();
        action.set_title(title);
        action.set_index(7);
        // The choices are dropped but the remote input itself stays present, so an action that has
        // one can still be told from an action without.
        action.mutable_remote_input()->add_choices("a choice");
    }
    PayloadCut cut;
    const auto p = boundedCopy(sent, limits, cut);
    EXPECT_FALSE(cut.refused);
    EXPECT_TRUE(cut.cut);
    EXPECT_EQ(p.title(), "abcd");
    EXPECT_EQ(p.text(), "01234");
    EXPECT_EQ(p.big_text(), "big t");
    EXPECT_EQ(p.app_label(), "Cha");
    EXPECT_EQ(p.package(), "com");
    EXPECT_TRUE(p.sub_text().empty());
    ASSERT_EQ(p.messages_size(), 2); // the newest
    EXPECT_EQ(p.messages(0).text(), "m2");
    EXPECT_EQ(p.messages(1).text(), "m3 is");
    ASSERT_EQ(p.actions_size(), 2); // the first
    EXPECT_EQ(p.actions(0).title(), "Rep");
    EXPECT_EQ(p.actions(1).title(), "Rea");
    EXPECT_EQ(p.actions(0).remote_input().choices_size(), 0);
    EXPECT_TRUE(p.actions(0).has_remote_input());
    EXPECT_EQ(p.actions(1).index(), 7u);
    EXPECT_EQ(p.picture_jpeg(), "jpeg");
    EXPECT_TRUE(p.silent());
    EXPECT_EQ(p.key(), "key");

    // What fits is copied whole.
    auto small = payload("k", "T", "x", 1, "pk");
    small.set_app_label("C");
    small.add_actions()->set_title("Ok");
    small.add_messages()->set_text("hi");
    // Comparing the serialized bytes covers every field at once. `cut` is still true from the
    // first call, so `boundedCopy` has to clear it for the next check to hold.
    EXPECT_EQ(boundedCopy(small, limits, cut).SerializeAsString(), small.SerializeAsString());
    EXPECT_FALSE(cut.cut);
    // A key of 5 bytes against a limit of 4 is refused, not shortened: removals find their posts
    // by key, and a shortened key could match another notification.
    boundedCopy(payload("12345", "T", "x"), limits, cut);
    EXPECT_TRUE(cut.refused);
}

TEST(NotificationInbox, RemovalsAndSnapshotsAreNeverLostPostsAreBounded) {
    struct Step {
        VLEnvelope envelope;
        // Queued is the default, so the cases name only refusals. Removals and snapshots are
        // expected to be queued in every case, even when posts are at their limit.
        NotificationInbox::Added added = NotificationInbox::Added::queued;
    };
    struct Case {
        const char* name;
        NotificationInbox::Limits limits;
        std::vector<Step> steps;
        std::vector<std::string> held;
    };
    using A = NotificationInbox::Added;
    // The count limit applies to posts alone: in the third case "+d" is accepted although "+b",
    // "-a" and "-c" are held against a limit of 2. The byte limit lets a 2000-byte post into an
    // empty inbox, then refuses the next. In the last case "-d" would be the third removal against
    // a limit of 2, so everything held, the post included, gives way to one resync, and "-e"
    // queues behind it.
    const std::vector<Case> cases = {
        {"posts past the count are refused",
         {.maxQueued = 2, .maxBytes = 1 << 20, .maxRemovals = 8},
         {{posted("a")}, {posted("b")}, {posted("c"), A::refused}},
         {"+a", "+b"}},
        {"posts past the bytes are refused, but one always fits",
         {.maxQueued = 8, .maxBytes = 1000, .maxRemovals = 8},
         {{posted("a", 2000)}, {posted("b", 10), A::refused}},
         {"+a"}},
        {"a removal when full drops the posts of its key",
         {.maxQueued = 2, .maxBytes = 1 << 20, .maxRemovals = 8},
         {{posted("a")}, {posted("b")}, {removed("a")}, {removed("c")}, {posted("d")}},
         {"+b", "-a", "-c", "+d"}},
        {"a second removal of a key replaces the first",
         {.maxQueued = 8, .maxBytes = 1 << 20, .maxRemovals = 8},
         {{removed("a")}, {posted("a")}, {removed("a")}},
         {"-a"}},
        {"a snapshot supersedes everything before it",
         {.maxQueued = 2, .maxBytes = 1 << 20, .maxRemovals = 8},
         {{posted("a")}, {removed("b")}, {snapshot()}, {snapshot()}, {removed("c")}},
         {"=", "-c"}},
        {"too many removals become one request for a snapshot",
         {.maxQueued = 8, .maxBytes = 1 << 20, .maxRemovals = 2},
         {{posted("a")}, {removed("b")}, {removed("c")}, {removed("d")}, {removed("e")}},
         {"?", "-e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationInbox inbox(c.limits);
        // The steps run in order on one inbox, and both the answer to each and what is left at the
        // end are checked, because a later step may remove an item that was accepted earlier.
        for (const auto& step : c.steps)
            EXPECT_EQ(inbox.add(step.envelope, nullptr).added, step.added);
        EXPECT_EQ(drain(inbox), c.held);
    }
    NotificationInbox closed({});
    closed.add(removed("a"), nullptr);
    // Closing also discards what is waiting: the removal of "a" was queued, yet `take` returns
    // nothing afterwards, and a further `add` is answered with `closed`.
    closed.close();
    EXPECT_EQ(closed.add(removed("b"), nullptr).added, NotificationInbox::Added::closed);
    EXPECT_FALSE(closed.take());
}
