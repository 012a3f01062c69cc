// The watchers of a handle over a desktop client without a phone: the states reported at creation,
// the content-free change events, the status line and connection JSON with their suppression and
// order, the code comparison answered from inside its own event, and a host without an event
// callback.

#include "EventRig.h"

#include <future>

using namespace velmora;
using namespace velmora::test;

namespace {

constexpr auto hangGuard = std::chrono::seconds(60);

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(EventWatcherTest, ANewHandleReportsTheCurrentStatesAndNoChangeEventForTheStartingValues) {
    EventRig rig;
    const std::pair<std::uint32_t, const char*> first[] = {{VELMORA_EVENT_CAMERA, "idle"},
                                                           {VELMORA_EVENT_MIC_STREAM, "idle"},
                                                           {VELMORA_EVENT_CONTROL, "unknown"},
                                                           {VELMORA_EVENT_MIRROR, "idle"}};
    for (const auto& [kind, word] : first) {
        ASSERT_TRUE(rig.host.waitFor(kind)) << kind;
        EXPECT_EQ(rig.host.events(kind).front(), (RecordedEvent{kind, word, 0})) << kind;
    }
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_SYSTEM_STATUS));
    EXPECT_EQ(rig.host.events(VELMORA_EVENT_SYSTEM_STATUS).front().text, R"({"availability":"loading"})");

    // Each camera-panel change gives one event; the counter's starting value gives none.
    auto panelCounter = [&] {
        auto stream = std::make_shared<AsyncStream<std::int64_t>>(rig.object->client->cameraPanelUpdates());
        return rig.object->blocking([stream]() { return stream->next(); }).value_or(-1);
    };
    rig.pair("0a1b", "My Phone");
    const auto before = panelCounter();
    rig.object->blocking([c = rig.object->client]() { return c->cameraRotate(); });
    const auto changes = static_cast<std::size_t>(panelCounter() - before);
    ASSERT_GT(changes, 0u);
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_CAMERA_PANEL, changes));
    EXPECT_EQ(rig.host.events(VELMORA_EVENT_CAMERA_PANEL),
              std::vector<RecordedEvent>(changes, RecordedEvent{VELMORA_EVENT_CAMERA_PANEL, "", 0}));
    EXPECT_TRUE(rig.host.events(VELMORA_EVENT_NOTIFICATION_HISTORY).empty());
    EXPECT_TRUE(rig.host.events(VELMORA_EVENT_DIAGNOSTICS).empty()); // the log is empty
    EXPECT_TRUE(rig.host.events(VELMORA_EVENT_STATUS).empty());      // no status before watch()
}

TEST(EventWatcherTest, TheConnectionJSONIsSentOnlyWhenItChangesAndInTheOrderOfItsCauses) {
    EventRig rig;
    rig.pair("0a1b", "My Phone");
    rig.object->watch();
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_STATUS));
    EXPECT_EQ(rig.host.events(VELMORA_EVENT_STATUS).front(),
              (RecordedEvent{VELMORA_EVENT_STATUS, "idle", 0}));
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_CONNECTION));
    EXPECT_EQ(rig.host.events(VELMORA_EVENT_CONNECTION).front().text,
              R"({"address":"","android":"","link":"","phone":"My Phone","state":"idle"})");

    auto setAddress = [&](std::string text) {
        EXPECT_TRUE(
            rig.object->blocking([c = rig.object->client, text]() { return c->setPhoneAddress(text); }));
        rig.object->refreshConnection();
    };
    // A new custom address changes the JSON of the same state: sent again, the status line is not.
    setAddress("10.0.0.7");
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_CONNECTION, 2));
    EXPECT_TRUE(contains(rig.host.events(VELMORA_EVENT_CONNECTION)[1].text, R"("address":"10.0.0.7")"));

    // Refreshing without a change sends nothing; a second watch() reports the current line again,
    // but not the unchanged JSON. The next change is the only connection event after them: the
    // connection events are sent one at a time in the order of their causes.
    rig.object->refreshConnection();
    rig.object->watch();
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_STATUS, 2));
    setAddress("10.0.0.8");
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_CONNECTION, 3));
    const auto connections = rig.host.events(VELMORA_EVENT_CONNECTION);
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_TRUE(contains(connections[2].text, R"("address":"10.0.0.8")"));
    EXPECT_EQ(
        rig.host.events(VELMORA_EVENT_STATUS),
        (std::vector<RecordedEvent>{{VELMORA_EVENT_STATUS, "idle", 0}, {VELMORA_EVENT_STATUS, "idle", 0}}));
}

TEST(EventWatcherTest, RefreshingBeforeAnyStatusSendsNothing) {
    EventRig rig;
    rig.pair("0a1b", "My Phone");
    rig.object->refreshConnection();
    // The first status after it is the first connection event.
    rig.object->watch();
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_CONNECTION));
    EXPECT_EQ(rig.host.events(VELMORA_EVENT_CONNECTION).size(), 1u);
}

TEST(EventWatcherTest, TheCodeComparisonIsAnsweredFromInsideItsOwnEvent) {
    EventRig rig;
    auto* object = rig.object.get();
    rig.host.onEvent = [object](const velmora_event& event) {
        if (event.kind == VELMORA_EVENT_PAIRING_CODE) object->answer(true);
    };
    object->answer(false); // nothing pending: nothing happens
    EXPECT_TRUE(object->blocking([object]() { return object->ask(42); }));
    EXPECT_EQ(rig.host.events(VELMORA_EVENT_PAIRING_CODE),
              (std::vector<RecordedEvent>{{VELMORA_EVENT_PAIRING_CODE, "000042", 42}}));
}

TEST(EventWatcherTest, ASecondComparisonDeclinesTheFirstInsteadOfLeavingItWaiting) {
    EventRig rig;
    auto* object = rig.object.get();
    auto ask = [object](std::uint32_t code) {
        return std::async(std::launch::async, [object, code] {
            return object->blocking([object, code]() { return object->ask(code); });
        });
    };
    auto first = ask(111111);
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_PAIRING_CODE));
    auto second = ask(222222);
    ASSERT_EQ(first.wait_for(hangGuard), std::future_status::ready);
    EXPECT_FALSE(first.get());
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_PAIRING_CODE, 2));
    object->answer(true);
    ASSERT_EQ(second.wait_for(hangGuard), std::future_status::ready);
    EXPECT_TRUE(second.get());
}

TEST(EventWatcherTest, StoppingTheWatchersDeclinesAPendingComparison) {
    EventRig rig;
    auto* object = rig.object.get();
    auto pending = std::async(std::launch::async,
                              [object] { return object->blocking([object]() { return object->ask(5); }); });
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_PAIRING_CODE));
    object->stopWatching();
    ASSERT_EQ(pending.wait_for(hangGuard), std::future_status::ready);
    EXPECT_FALSE(pending.get());
}

TEST(EventWatcherTest, DestroyingTheHandleDeclinesAPendingComparison) {
    EventRig rig;
    auto* object = rig.object.get();
    auto pending = std::async(std::launch::async, [object] {
        try {
            return object->blocking([object]() { return object->ask(7); }) ? 1 : 0;
        } catch (const HandleClosing&) {
            return -1; // the task was cancelled before it saw the answer
        }
    });
    ASSERT_TRUE(rig.host.waitFor(VELMORA_EVENT_PAIRING_CODE));
    rig.destroy();
    ASSERT_EQ(pending.wait_for(hangGuard), std::future_status::ready);
    EXPECT_NE(pending.get(), 1);
}

TEST(EventWatcherTest, WithoutAnEventCallbackTheWatchersStillKeepTheirState) {
    EventRig rig(/*withEventCallback=*/false);
    rig.pair("0a1b", "My Phone");
    rig.object->watch();
    // The connection JSON is remembered although nobody hears it.
    const auto deadline = std::chrono::steady_clock::now() + hangGuard;
    bool remembered = false;
    while (!remembered && std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard guard(rig.object->lock);
            remembered = rig.object->lastConnection.has_value();
        }
        if (!remembered) std::this_thread::yield();
    }
    EXPECT_TRUE(remembered);
    EXPECT_TRUE(rig.host.events().empty());
}
