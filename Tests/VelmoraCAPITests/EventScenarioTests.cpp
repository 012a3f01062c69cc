// A handle's events over the desktop client and the simulated phone, as a host sees them: a code
// pairing whose comparison is answered from inside its own event, then a connection's status lines
// and connection JSON, the phone's clipboard text and its notifications posted and withdrawn.

#include "../VelmoraDesktopTests/DesktopScenarioRig.h"

#include "EventRig.h"

#include "FeatureNotifications/NotificationIdentifier.h"
#include "VelmoraCAPI/CAPIEventTexts.h"

using namespace velmora;
using namespace velmora::test;

TEST(EventScenarioTest, APairingAndAConnectionAsTheHostHearsThem) {
    DesktopScenario rig;
    EventHost host;
    auto object = openObject(rig.client, host);
    auto* handle = object.get();
    host.onEvent = [handle](const velmora_event& event) {
        if (event.kind == VELMORA_EVENT_PAIRING_CODE) handle->answer(true);
    };

    // The phone's side of a code pairing, as the rig's own pairing plays it.
    const auto before = rig.server.handshakesCompleted();
    auto pairing = std::async(std::launch::async, [&] {
        return object->blocking([c = rig.client, port = rig.server.port(), handle]() {
            std::function<Awaitable<bool>(std::uint32_t)> confirm = [handle](std::uint32_t code) {
                return handle->ask(code);
            };
            return c->pairWithCode(HostPort{SimulatedPhoneServer::host, port}, confirm);
        });
    });
    ASSERT_TRUE(rig.server.waitForPhone(before));
    const auto macKey = rig.server.clientFingerprint();
    ASSERT_TRUE(macKey);
    CodeScript script{{rig.server.fingerprint(), *macKey, "Simulated Phone", "Simulator"},
                      rig.random.bytes(32)};
    auto notes = std::make_shared<PhoneNotes>();
    rig.server.on(VLEnvelope::kPairNonce, answerNonce(script, notes));
    rig.server.send(pairCommit(script.nPhone));
    ASSERT_TRUE(rig.server.waitForEnvelope(VLEnvelope::kPairNonce));
    rig.server.send(pairConfirm(script.identity, true));
    ASSERT_EQ(pairing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto phone = pairing.get();
    const auto codes = host.events(VELMORA_EVENT_PAIRING_CODE);
    ASSERT_EQ(codes.size(), 1u);
    const auto shown = notes->view().code;
    ASSERT_TRUE(shown);
    EXPECT_EQ(codes[0].code, *shown);
    EXPECT_EQ(codes[0].text, PairingText::code(*shown));

    // Connected: the status line names the phone and the connection JSON says so.
    object->watch();
    ASSERT_TRUE(rig.connect(phone.deviceID));
    ASSERT_TRUE(host.waitFor(VELMORA_EVENT_STATUS,
                             [](const RecordedEvent& e) { return e.text == "connected Simulated Phone"; }));
    EXPECT_EQ(host.events(VELMORA_EVENT_STATUS).front().text, "idle");
    ASSERT_TRUE(host.waitFor(VELMORA_EVENT_CONNECTION, [](const RecordedEvent& e) {
        return e.text.find(R"("phone":"Simulated Phone","state":"connected")") != std::string::npos;
    }));
    ASSERT_TRUE(host.waitFor(VELMORA_EVENT_DIAGNOSTICS, [](const RecordedEvent& e) {
        return e.text.starts_with("Simulated Phone: connected");
    }));

    // The phone's clipboard text, with its sensitivity mark.
    rig.phone([&]() -> Awaitable<void> {
        std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
        reps.emplace_back(VLClipRepresentation::PLAIN_TEXT, Bytes{'o', 't', 'p'});
        co_await rig.phoneClipboard->copy(std::move(reps), 2, true);
    });
    ASSERT_TRUE(host.waitFor(VELMORA_EVENT_CLIPBOARD_TEXT));
    EXPECT_EQ(host.events(VELMORA_EVENT_CLIPBOARD_TEXT).front(),
              (RecordedEvent{VELMORA_EVENT_CLIPBOARD_TEXT, "otp", 1}));

    // A notification shown and withdrawn; the history says it changed.
    rig.postLunchMessage();
    ASSERT_TRUE(host.waitFor(VELMORA_EVENT_NOTIFICATION_POSTED));
    const auto posted = host.events(VELMORA_EVENT_NOTIFICATION_POSTED).front().text;
    const auto id = NotificationIdentifier::make(phone.deviceID, "m1");
    EXPECT_TRUE(posted.starts_with(R"({"actions":[)")) << posted;
    EXPECT_NE(posted.find(R"("app":"Chat","body":"Lunch?")"), std::string::npos) << posted;
    EXPECT_NE(posted.find(R"("id":")" + id + R"(","silent":false,"title":"Ana"})"), std::string::npos)
        << posted;
    ASSERT_TRUE(host.waitFor(VELMORA_EVENT_NOTIFICATION_HISTORY));
    rig.phone([&]() { return rig.phoneNotifications->remove("m1"); });
    ASSERT_TRUE(host.waitFor(VELMORA_EVENT_NOTIFICATION_REMOVED));
    EXPECT_EQ(host.events(VELMORA_EVENT_NOTIFICATION_REMOVED).front().text, id);

    object->destroy();
    host.destroyed = true;
    rig.client.reset(); // closed by the handle's teardown
    EXPECT_EQ(host.callsAfterDestroy.load(), 0);
}
