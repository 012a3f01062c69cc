// The desktop notification model: posts become events with their category's actions and cached
// icon, backlog is never shown, removals are published once per shown identifier, and the phone key
// and device behind each identifier are remembered for answers and for forgetting a phone.

#include "VelmoraDesktop/DesktopNotifications.h"

#include "DesktopTesting.h"
#include "VelmoraCore/RecordingLogSink.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace velmora;
using namespace velmora::test;

namespace {

// Checks the notification model by posting, removing and changing categories, then comparing the
// events it publishes with the keys and identifiers it remembers. Requests come from a helper that
// fills in fixed texts, derives the key from the identifier and assigns one default phone, so a
// test changes just the fields it is about. A wrapper starts each asynchronous call on a harness
// and runs it before returning, which lets tests read as plain sequences. Events gather in one
// list, so an index counts removals as well as posts.
MacNotificationRequest request(std::string id, AlertStyle alert = AlertStyle::banner,
                               std::optional<std::string> category = std::nullopt) {
    MacNotificationRequest r;
    r.identifier = std::move(id);
    r.title = "Title";
    r.subtitle = "Chat";
    r.body = "Body";
    r.alert = alert;
    r.categoryIdentifier = std::move(category);
    r.userInfoKey = "key-of-" + r.identifier;
    r.deviceID = "phone-a";
    return r;
}

struct Model {
    AsyncHarness harness;
    std::shared_ptr<DesktopNotifications> model;
    std::shared_ptr<Collected<DesktopNotificationEvent>> events;

    explicit Model(std::shared_ptr<AppIconCache> icons = nullptr,
                   RedactingLogger log = RedactingLogger::none())
        : model(std::make_shared<DesktopNotifications>(std::move(log), std::move(icons))) {
        // Subscribes before anything is posted, since a stream does not deliver events published
        // before it was made.
        events = collect(harness, model->events());
    }
    void post(MacNotificationRequest r) {
        harness.start([this, r]() -> Awaitable<void> { co_await model->post(r); });
        harness.run();
    }
    void remove(std::vector<std::string> ids) {
        harness.start([this, ids]() -> Awaitable<void> { co_await model->remove(ids); });
        harness.run();
    }
    void changeCategories(std::vector<CategorySpec> added, std::vector<std::string> dropped) {
        harness.start([this, added, dropped]() -> Awaitable<void> {
            co_await model->changeCategories(added, dropped);
        });
        harness.run();
    }
    void setCategories(std::vector<CategorySpec> specs) {
        harness.start([this, specs]() -> Awaitable<void> { co_await model->setCategories(specs); });
        harness.run();
    }
    std::set<std::string> delivered(std::string device) {
        auto outcome = harness.start([this, device]() { return model->deliveredIdentifiers(device); });
        harness.run();
        // The value is there once the operation has finished, so the harness has to run before
        // this dereference.
        return *outcome->value;
    }
    const DesktopNotification& posted(std::size_t i) const {
        // Throws when there is no event at that index or when the event is a removal, so a wrong
        // index fails the test instead of reading something else.
        return std::get<DesktopNotificationEvent::Posted>(events->values.at(i).value).notification;
    }
};

} // namespace

TEST(DesktopNotificationsTest, BacklogIsNeitherShownNorRemembered) {
    Model m;
    m.post(request("n:1", AlertStyle::backlog));
    EXPECT_TRUE(m.events->values.empty());
    // Backlog leaves no trace in the model either: there is no key to answer with and nothing
    // listed as delivered for the phone.
    EXPECT_FALSE(m.model->key("n:1"));
    EXPECT_TRUE(m.delivered("phone-a").empty());
}

TEST(DesktopNotificationsTest, SilentAndBannerRequestsCarryTheirStyleAndTexts) {
    Model m;
    m.post(request("n:1", AlertStyle::silent));
    m.post(request("n:2", AlertStyle::banner));
    ASSERT_EQ(m.events->values.size(), 2u);
    EXPECT_TRUE(m.posted(0).silent);
    EXPECT_FALSE(m.posted(1).silent);
    // The request's subtitle becomes the app name of the event.
    EXPECT_EQ(m.posted(1).app, "Chat");
    EXPECT_EQ(m.posted(1).title, "Title");
    EXPECT_EQ(m.posted(1).body, "Body");
    EXPECT_EQ(m.model->key("n:2"), "key-of-n:2");
}

TEST(DesktopNotificationsTest, ActionsComeFromTheCategoryKnownAtPostTime) {
    Model m;
    const CategoryAction reply{0, "Reply", std::string("Message")};
    const CategoryAction later{1, "Mark read", std::nullopt};
    m.setCategories({{"c:1", {later}}, {"c:1", {reply}}}); // the later of one id wins
    m.post(request("n:1", AlertStyle::banner, "c:1"));
    // An unknown category does not hold the notification back; it is posted without actions.
    m.post(request("n:2", AlertStyle::banner, "c:unknown"));
    m.post(request("n:3", AlertStyle::banner));
    // Clearing the categories afterwards must not change the actions of notifications already
    // posted.
    m.setCategories({});
    ASSERT_EQ(m.events->values.size(), 3u);
    EXPECT_EQ(m.posted(0).actions, (std::vector<CategoryAction>{reply}));
    EXPECT_TRUE(m.posted(1).actions.empty());
    EXPECT_TRUE(m.posted(2).actions.empty());

    // A change touches only the categories it names.
    m.setCategories({{"c:1", {reply}}, {"c:2", {later}}});
    // Adds c:3, replaces the action of c:2 and drops c:1. The three posts that follow are events 3
    // to 5, after the three above.
    m.changeCategories({{"c:3", {reply}}, {"c:2", {reply}}}, {"c:1"});
    for (const char* category : {"c:1", "c:2", "c:3"})
        m.post(request(std::string("n:") + category, AlertStyle::banner, category));
    EXPECT_TRUE(m.posted(3).actions.empty());
    EXPECT_EQ(m.posted(4).actions, (std::vector<CategoryAction>{reply}));
    EXPECT_EQ(m.posted(5).actions, (std::vector<CategoryAction>{reply}));
}

TEST(DesktopNotificationsTest, RepostingKeepsOneEntryWithTheLaterKey) {
    Model m;
    auto first = request("n:1");
    auto second = request("n:1");
    second.userInfoKey = "newer";
    second.deviceID = "phone-b";
    m.post(first);
    m.post(second);
    // Both posts are published, but the identifier keeps a single entry. It moves to the later
    // phone, so phone-a no longer lists it.
    EXPECT_EQ(m.events->values.size(), 2u);
    EXPECT_EQ(m.model->key("n:1"), "newer");
    EXPECT_TRUE(m.delivered("phone-a").empty());
    EXPECT_EQ(m.delivered("phone-b"), (std::set<std::string>{"n:1"}));
}

TEST(DesktopNotificationsTest, RemovalsArePublishedOncePerShownIdentifierInOrder) {
    Model m;
    m.post(request("n:1"));
    m.post(request("n:2"));
    // n:9 was never shown and the second n:2 is already forgotten, so four identifiers give two
    // removals. They follow the order of this list, not the order of posting.
    m.remove({"n:9", "n:2", "n:1", "n:2"});
    ASSERT_EQ(m.events->values.size(), 4u);
    EXPECT_EQ(m.events->values[2], DesktopNotificationEvent::removed("n:2"));
    EXPECT_EQ(m.events->values[3], DesktopNotificationEvent::removed("n:1"));
    EXPECT_FALSE(m.model->key("n:1"));
    m.remove({"n:1"});
    EXPECT_EQ(m.events->values.size(), 4u);
}

TEST(DesktopNotificationsTest, TheIconIsTheCachedFileWhenThereIsOne) {
    DesktopTempDir dir;
    auto icons = std::make_shared<AppIconCache>(dir.path);
    const Bytes cached{0xab, 0xcd};
    // The file is named after the reference bytes in lowercase hex: 0xab, 0xcd gives abcd.png.
    icons->store(cached, Bytes{0x89, 'P', 'N', 'G'});
    Model m(icons);
    auto withIcon = request("n:1");
    withIcon.iconRef = cached;
    auto notCached = request("n:2");
    // A reference with no cached file leaves the icon empty, and the notification is still posted.
    notCached.iconRef = Bytes{0x01};
    m.post(withIcon);
    m.post(notCached);
    m.post(request("n:3"));
    ASSERT_EQ(m.events->values.size(), 3u);
    EXPECT_EQ(m.posted(0).icon, dir.path / "abcd.png");
    EXPECT_FALSE(m.posted(1).icon);
    EXPECT_FALSE(m.posted(2).icon);
}

TEST(DesktopNotificationsTest, AStreamMadeAfterAPostDoesNotSeeIt) {
    Model m;
    m.post(request("n:1"));
    auto late = collect(m.harness, m.model->events());
    m.post(request("n:2"));
    ASSERT_EQ(late->values.size(), 1u);
    EXPECT_EQ(std::get<DesktopNotificationEvent::Posted>(late->values[0].value).notification.id, "n:2");
}

// A listener that stops reading loses its oldest events, and the run of drops is told in the log once,
// with its count, when it reads again.
TEST(DesktopNotificationsTest, EventsALaggingListenerLostAreLoggedOnceWithTheirCount) {
    auto sink = std::make_shared<RecordingLogSink>();
    Model m(nullptr, RedactingLogger(sink, "notifications"));
    // Subscribed but not read, so its queue fills while the model's own collector keeps up and
    // loses nothing.
    auto stalled = m.model->events();
    constexpr std::size_t over = 5;
    // The constant is the number of events held for one listener, unrelated to the backlog alert
    // style. Five posts beyond it push out n:0 to n:4.
    for (std::size_t i = 0; i < DesktopNotifications::backlog + over; ++i)
        m.post(request("n:" + std::to_string(i)));
    // Five events were lost but one line is written, so a stalled listener cannot flood the log.
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_NE(sink->lines()[0].find("stream.behind"), std::string::npos) << sink->lines()[0];

    const auto caughtUp = collect(m.harness, std::move(stalled));
    EXPECT_EQ(caughtUp->values.size(), DesktopNotifications::backlog);
    // With the listener reading again, this post brings the log to its second line, which carries
    // the total of the run: values=5.
    m.post(request("after"));
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("stream.dropped values=" + std::to_string(over)), std::string::npos) << lines[1];
}
