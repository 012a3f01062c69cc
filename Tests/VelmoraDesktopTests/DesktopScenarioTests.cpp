// The desktop client end to end, as a user runs it, against the simulated phone over real TLS on
// 127.0.0.1: pairing by code, connecting, every feature over the session, disconnecting, the phone
// going away and coming back, and forgetting it.

#include "DesktopScenarioRig.h"

#include "FeatureNotifications/NotificationIdentifier.h"
#include "Support/MemoryFileSource.h"
#include "Support/SimulatedPhoneFiles.h"
#include "VelmoraFUSE/FUSEVolume.h"

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

bool isConnected(const ConnectionStatus& status) {
    return status.state.is<ConnectionState::Connected>();
}

/// Waits until the newest clip the phone received is `text` alone.
bool waitForLastPush(SimulatedPhoneClipboard& phone, std::string_view text) {
    const auto wanted = bytesOf(text);
    return phone.state().waitUntil([&] {
        const auto& pushes = phone.pushesReceivedLocked();
        return !pushes.empty() && pushes.back().first.reps.size() == 1 &&
               pushes.back().first.reps[0].second == wanted;
    });
}

/// Whether the phone ever received a clip holding `text`.
bool pushedAny(SimulatedPhoneClipboard& phone, std::string_view text) {
    const auto wanted = bytesOf(text);
    for (const auto& [clip, applied] : phone.pushesReceived())
        for (const auto& [kind, bytes] : clip.reps)
            if (bytes == wanted) return true;
    return false;
}

} // namespace

TEST(DesktopScenario, PairByCodeStoresThePhoneWithTheKeyOfThatConnection) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->deviceID, rig.server.fingerprint().deviceID());
    EXPECT_EQ(phone->name, "Simulated Phone");
    EXPECT_EQ(phone->pinned(), rig.server.fingerprint());
    EXPECT_EQ(phone->lastAddress, (HostPort{SimulatedPhoneServer::host, rig.server.port()}));
    EXPECT_EQ(rig.client->pairedPhones(), std::vector<PairedPhone>{*phone});
    EXPECT_TRUE(rig.client->hasKey(phone->deviceID));
    // Nothing connects on its own.
    EXPECT_EQ(rig.client->status(), ConnectionStatus{});
}

TEST(DesktopScenario, ACodeTheUserDeclinesStoresNothing) {
    DesktopScenario rig;
    try {
        rig.pairByCode(/*userConfirms=*/false);
        ADD_FAILURE() << "pairing succeeded";
    } catch (const MacPairingError& error) {
        EXPECT_EQ(error.failure(), MacPairingFailure::declinedOnMac);
    }
    EXPECT_TRUE(rig.client->pairedPhones().empty());
    EXPECT_TRUE(rig.secure->keys().empty() ||
                std::ranges::none_of(rig.secure->keys(),
                                     [](const std::string& k) { return k.starts_with("kpair."); }));
}

TEST(DesktopScenario, ConnectingReachesThePhoneAndNothingIsPublishedAfterDisconnecting) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    auto statuses = rig.watch(rig.client->statusUpdates());
    auto diagnostics = rig.watch(rig.client->diagnosticsUpdates());
    ASSERT_TRUE(rig.connect(phone->deviceID));
    ASSERT_TRUE(statuses->waitForAny(isConnected));
    ASSERT_TRUE(diagnostics->waitForAny([](const DiagnosticsLog& log) { return log.reconnects == 1; }));
    EXPECT_EQ(rig.server.lastHello()->device().display_name(), "Test Desk");
    EXPECT_EQ(rig.server.lastHello()->device().model(), "Computer");
    const auto json = rig.client->connectionJSON(statuses->latest()->state);
    EXPECT_NE(json.find(R"("state":"connected")"), std::string::npos);

    // Disconnecting: the host sees no session and idle.
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->disconnect(); }));
    EXPECT_EQ(rig.client->status().state, ConnectionState::idle());
    EXPECT_FALSE(rig.client->currentSession());
    auto connecting = rig.result<bool>([c = rig.client]() { return c->isConnecting(); });
    EXPECT_EQ(connecting.first, false);
    ASSERT_TRUE(
        statuses->waitFor([](const ConnectionStatus& s) { return s.state == ConnectionState::idle(); }));
    const auto published = statuses->all().size();

    // Nothing of the old connection is published afterwards. A new connection's statuses come after
    // anything it would have published: before the new one's first attempt, only the new session
    // manager's idle may appear.
    ASSERT_TRUE(rig.connect(phone->deviceID));
    ASSERT_TRUE(statuses->waitFor(isConnected));
    const auto all = statuses->all();
    const std::vector<ConnectionStatus> later(all.begin() + static_cast<std::ptrdiff_t>(published),
                                              all.end());
    const auto attempt = std::ranges::find_if(
        later, [](const ConnectionStatus& s) { return s.state == ConnectionState::connecting(); });
    ASSERT_NE(attempt, later.end());
    for (auto it = later.begin(); it != attempt; ++it)
        EXPECT_EQ(it->state, ConnectionState::idle());
}

TEST(DesktopScenario, TheComputersClipboardReachesThePhoneButAConcealedTextNever) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->setClipboard("from the desk"); }));
    ASSERT_TRUE(waitForLastPush(*rig.phoneClipboard, "from the desk"));

    // A concealed text never leaves the computer: neither when it is copied nor when the clipboard
    // watcher comes across it (and says so). The clips go out in order, so once the text copied after
    // it has arrived, the concealed one would have come before it.
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->setClipboard("hunter2", true); }));
    ASSERT_TRUE(eventually([&] {
        return std::ranges::any_of(rig.log->lines(), [](const std::string& line) {
            return line.find("clip.local outcome=concealed") != std::string::npos;
        });
    }));
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->setClipboard("after the secret"); }));
    ASSERT_TRUE(waitForLastPush(*rig.phoneClipboard, "after the secret"));
    EXPECT_FALSE(pushedAny(*rig.phoneClipboard, "hunter2"));
}

TEST(DesktopScenario, ThePhonesClipboardReachesTheHostAndASensitiveTextIsNeitherEchoedNorLogged) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    // The host hears the text with the phone's mark.
    auto texts = rig.watch(rig.client->phoneClipboardUpdates());
    rig.phone([&]() -> Awaitable<void> {
        std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
        reps.emplace_back(VLClipRepresentation::PLAIN_TEXT, bytesOf("otp"));
        co_await rig.phoneClipboard->copy(std::move(reps), 2, true);
    });
    const auto text = texts->waitForAny([](const PhoneText&) { return true; });
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, (PhoneText{"otp", true}));
    EXPECT_EQ(rig.client->clipboardText(), "otp");

    // The phone's sensitive text is not echoed back to it: a text copied on the computer afterwards
    // replaces it there and goes out after anything the computer would have sent of it.
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->setClipboard("copied later"); }));
    ASSERT_TRUE(waitForLastPush(*rig.phoneClipboard, "copied later"));
    EXPECT_FALSE(pushedAny(*rig.phoneClipboard, "otp"));
    // The clip text never reached the log.
    for (const auto& line : rig.log->lines())
        EXPECT_EQ(line.find("otp"), std::string::npos) << line;
}

// A phone that still holds a clip pushes it again to a computer that does not say it has it, as at
// every start of the program: the host hears it once, at the copy, not again at the next start.
TEST(DesktopScenario, APhoneClipReachesTheHostOnceAcrossStarts) {
    DesktopScenario rig;
    rig.phoneClipboard->setPushWhenMissing(true);
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    auto texts = rig.watch(rig.client->phoneClipboardUpdates());
    // The phone copies once it has heard the computer's state: a clip copied before would be pushed
    // again in answer to it, in this run, and that push's acknowledgement is not the one looked for
    // below.
    ASSERT_TRUE(rig.phoneClipboard->state().waitUntil(
        [&] { return !rig.phoneClipboard->resyncsSeenLocked().empty(); }, 10s));
    rig.phone([&]() -> Awaitable<void> {
        std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
        reps.emplace_back(VLClipRepresentation::PLAIN_TEXT, bytesOf("otp"));
        co_await rig.phoneClipboard->copy(std::move(reps), 2, true);
    });
    ASSERT_TRUE(texts->waitForAny([](const PhoneText&) { return true; }));
    ASSERT_TRUE(rig.phoneClipboard->acksReceived().empty()) << "the phone pushed its clip again in this run";

    // The program starts again with the same files.
    rig.close();
    rig.client = rig.makeClient();
    auto again = rig.watch(rig.client->phoneClipboardUpdates());
    ASSERT_TRUE(rig.connect(phone->deviceID));
    ASSERT_TRUE(rig.phoneClipboard->state().waitUntil(
        [&] { return !rig.phoneClipboard->acksReceivedLocked().empty(); }, 10s))
        << "the phone pushed its clip again";
    EXPECT_TRUE(rig.phoneClipboard->acksReceived().front().applied());
    // Whatever else was on its way to the host has arrived by the time a later text does.
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->setClipboard("copied here"); }));
    ASSERT_TRUE(waitForLastPush(*rig.phoneClipboard, "copied here"));
    EXPECT_EQ(again->all(), std::vector<PhoneText>{});
}

TEST(DesktopScenario, NotificationsAreShownKeptAndAnsweredBackToThePhone) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    auto events = rig.watch(rig.client->notificationUpdates());
    auto history = rig.watch(rig.client->notificationHistoryUpdates());
    rig.postLunchMessage();
    const auto posted = events->waitForAny([](const DesktopNotificationEvent&) { return true; });
    ASSERT_TRUE(posted);
    const auto& shown = std::get<DesktopNotificationEvent::Posted>(posted->value).notification;
    EXPECT_EQ(shown.title, "Ana");
    EXPECT_EQ(shown.app, "Chat");
    EXPECT_EQ(shown.id, NotificationIdentifier::make(phone->deviceID, "m1"));
    ASSERT_TRUE(history->waitForAny([](std::int64_t v) { return v > 0; }));
    std::string panel;
    ASSERT_TRUE(eventually([&] {
        panel = rig.result<std::string>([c = rig.client]() { return c->notificationsJSON(std::nullopt); })
                    .first.value_or("");
        return panel.find(R"("key":"m1")") != std::string::npos;
    }));
    EXPECT_NE(panel.find(R"("phoneHasAccess":true)"), std::string::npos);
    ASSERT_TRUE(rig.run([c = rig.client, id = shown.id]() { return c->respond(id, UserAction::open()); }));
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->replyToNotification("m1", "yes"); }));
    ASSERT_TRUE(eventually([&] { return rig.phoneNotifications->actions().size() >= 2; }));
    const auto actions = rig.phoneNotifications->actions();
    EXPECT_EQ(actions[0].key(), "m1");
    EXPECT_TRUE(actions[0].open_content());
    EXPECT_EQ(actions[1].reply_text(), "yes");
    EXPECT_EQ(actions[1].action_index(), 1u); // the action that takes the reply, not "Mark as read"
    rig.phone([&]() { return rig.phoneNotifications->remove("m1"); });
    ASSERT_TRUE(events->waitForAny(
        [&](const DesktopNotificationEvent& e) { return e == DesktopNotificationEvent::removed(shown.id); }));
}

TEST(DesktopScenario, TheSystemStatusIsLiveWhileWatchedAndStaleOnceDisconnected) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    auto system = rig.watch(rig.client->systemStatusUpdates());
    rig.phoneStatus->setBatteryPercent(64);
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->watchSystemStatus(true); }));
    const auto live = system->waitForAny([](const SystemStatusAvailability& a) {
        return std::holds_alternative<SystemStatusAvailability::Live>(a.value);
    });
    ASSERT_TRUE(live);
    EXPECT_EQ(std::get<SystemStatusAvailability::Live>(live->value).status.battery().level_percent(), 64u);

    ASSERT_TRUE(rig.run([c = rig.client]() { return c->disconnect(); }));
    EXPECT_TRUE(system->waitForAny([](const SystemStatusAvailability& a) {
        return std::holds_alternative<SystemStatusAvailability::Stale>(a.value);
    }));
}

TEST(DesktopScenario, MirroredFramesReachTheHostsPresenterInOrder) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    auto reader = std::make_shared<NumberReader>(
        [c = rig.client](std::uint32_t id, std::uint64_t captureUs) { c->mirrorPresented(id, captureUs); });
    auto mirror = rig.watch(rig.client->mirrorUpdates());
    auto started =
        rig.result<MirrorState>([c = rig.client, reader]() { return c->startMirror(false, reader); }, 20s);
    ASSERT_TRUE(started.first);
    EXPECT_EQ(started.first->kind, MirrorState::Kind::live);
    ASSERT_TRUE(reader->waitForFrames(10));
    const auto numbers = reader->numbers();
    EXPECT_TRUE(std::ranges::is_sorted(numbers));
    ASSERT_TRUE(mirror->waitForAny([](const MirrorState& s) { return s.kind == MirrorState::Kind::live; }));
    EXPECT_EQ(rig.client->input().translator().geometry.videoSize,
              (ControlGeometry::Size{static_cast<double>(rig.video.config().width()),
                                     static_cast<double>(rig.video.config().height())}));
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->stopMirror(); }));
    ASSERT_TRUE(rig.server.waitForEnvelope(VLEnvelope::kMirrorStop));
}

// A clip set on the computer as the user disconnects may not reach the phone before the session
// goes; it must reach it once the next connection is up, whichever of the two ran first.
TEST(DesktopScenario, AClipSetAsTheUserDisconnectsReachesThePhoneOnTheNextConnection) {
    enum class Order { clipRacesAhead, disconnectRacesAhead, clipOnceDisconnected };
    struct Case {
        const char* name;
        Order order;
    };
    // The clip lands before the connection went, as it goes, or once it has gone: the last is the
    // one a new connection's clipboard never saw happen, whatever the machine's speed.
    const Case cases[] = {
        {"the clip set as the disconnect starts", Order::clipRacesAhead},
        {"the disconnect started as the clip is set", Order::disconnectRacesAhead},
        {"the clip set once the disconnect returned", Order::clipOnceDisconnected},
        {"the clip set as the disconnect starts, again", Order::clipRacesAhead},
        {"the disconnect started as the clip is set, again", Order::disconnectRacesAhead},
    };
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    int cycle = 0;
    for (const auto& step : cases) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(rig.connect(phone->deviceID));
        const auto text = "set at disconnect " + std::to_string(++cycle);
        std::function<bool()> setClip = [&rig, text] {
            return static_cast<bool>(rig.run([c = rig.client, text]() { return c->setClipboard(text); }));
        };
        std::function<bool()> disconnect = [&rig] {
            return static_cast<bool>(rig.run([c = rig.client]() { return c->disconnect(); }));
        };
        if (step.order == Order::clipOnceDisconnected) {
            ASSERT_TRUE(disconnect());
            ASSERT_TRUE(setClip());
        } else {
            const bool clipFirst = step.order == Order::clipRacesAhead;
            auto first = std::async(std::launch::async, clipFirst ? setClip : disconnect);
            const bool second = (clipFirst ? disconnect : setClip)();
            ASSERT_TRUE(first.get());
            ASSERT_TRUE(second);
        }
        ASSERT_TRUE(rig.connect(phone->deviceID));
        const auto wanted = bytesOf(text);
        EXPECT_TRUE(rig.phoneClipboard->state().waitUntil([&] {
            const auto& current = rig.phoneClipboard->currentLocked();
            return current && current->reps.size() == 1 && current->reps[0].second == wanted;
        }));
        ASSERT_TRUE(rig.run([c = rig.client]() { return c->disconnect(); }));
    }
}

TEST(DesktopScenario, ThePhoneRestartsAndTheClientReconnects) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    auto statuses = rig.watch(rig.client->statusUpdates());
    auto diagnostics = rig.watch(rig.client->diagnosticsUpdates());
    ASSERT_TRUE(rig.connect(phone->deviceID));
    ASSERT_TRUE(statuses->waitForAny(isConnected));
    const auto handshakes = rig.server.handshakesCompleted();
    statuses->clear();
    rig.server.restart();
    ASSERT_TRUE(statuses->waitForAny([](const ConnectionStatus& s) { return !isConnected(s); }));
    ASSERT_TRUE(statuses->waitForAny(isConnected, 15s));
    EXPECT_GT(rig.server.handshakesCompleted(), handshakes);
    ASSERT_TRUE(diagnostics->waitForAny([](const DiagnosticsLog& log) { return log.reconnects == 2; }));
    // The features are told of the new session before the host hears that it is ready.
    EXPECT_TRUE(eventually([&] { return rig.client->currentSession() != nullptr; }));
}

TEST(DesktopScenario, ForgettingTheConnectedPhoneTellsItAndRemovesEverything) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    auto events = rig.watch(rig.client->notificationUpdates());
    VLNotificationPayload payload;
    payload.set_key("k");
    payload.set_title("T");
    payload.set_post_time_ms(1);
    rig.phone([&]() { return rig.phoneNotifications->post(payload); });
    ASSERT_TRUE(events->waitForAny([](const DesktopNotificationEvent&) { return true; }));
    ASSERT_TRUE(rig.client->history());
    ASSERT_TRUE(eventually(
        [&] { return rig.client->history()->entries(phone->deviceID, std::nullopt).size() == 1; }));

    ASSERT_TRUE(rig.run([c = rig.client, id = phone->deviceID]() { return c->forget(id); }, 20s));
    EXPECT_TRUE(rig.server.waitForEnvelope(VLEnvelope::kUnpair));
    EXPECT_TRUE(rig.client->pairedPhones().empty());
    EXPECT_FALSE(rig.client->hasKey(phone->deviceID));
    EXPECT_TRUE(rig.client->history()->entries(phone->deviceID, std::nullopt).empty());
    ASSERT_TRUE(events->waitForAny([](const DesktopNotificationEvent& e) {
        return std::holds_alternative<DesktopNotificationEvent::Removed>(e.value);
    }));
    // The session manager's last word stands: the pairing is revoked.
    EXPECT_EQ(rig.client->status().state, ConnectionState::attention(Attention::revoked()));
    auto connecting = rig.result<bool>([c = rig.client]() { return c->isConnecting(); });
    EXPECT_EQ(connecting.first, false);
}

TEST(DesktopScenario, ConnectAndDisconnectCalledTogetherNeverBuildTwoConnections) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    // A burst of lifecycle calls from several tasks at once; they take turns.
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 6; ++i) {
        calls.push_back(std::async(std::launch::async, [&rig, &phone, i] {
            if (i % 2 == 0)
                return rig.run([c = rig.client, id = phone->deviceID]() { return c->connect(id); }, 20s);
            return rig.run([c = rig.client]() { return c->disconnect(); }, 20s);
        }));
    }
    for (auto& call : calls)
        EXPECT_TRUE(call.get());
    ASSERT_TRUE(rig.connect(phone->deviceID));
    // One session with the phone, whatever happened before.
    auto statuses = rig.watch(rig.client->statusUpdates());
    ASSERT_TRUE(statuses->waitForAny(isConnected));
    EXPECT_TRUE(rig.server.waitUntil([&] {
        auto current = rig.server.phone();
        return current && !current->streamEnded();
    }));
}

TEST(DesktopScenario, InputReachesThePhoneWhileMirroring) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    auto availability = rig.watch(rig.client->controlUpdates());
    rig.control.sendAvailability(VLControlState::AVAILABLE);
    ASSERT_TRUE(
        availability->waitForAny([](ControlAvailability a) { return a == ControlAvailability::available; }));

    auto reader = std::make_shared<NumberReader>([](std::uint32_t, std::uint64_t) {});
    auto mirror = rig.watch(rig.client->mirrorUpdates());
    auto started =
        rig.result<MirrorState>([c = rig.client, reader]() { return c->startMirror(false, reader); }, 20s);
    ASSERT_TRUE(started.first);
    // Control starts its input stream before the host hears that mirroring is live.
    ASSERT_TRUE(mirror->waitForAny([](const MirrorState& s) { return s.kind == MirrorState::Kind::live; }));

    const auto config = rig.video.config();
    auto& input = rig.client->input();
    input.setView(config.width(), config.height());
    input.pointer(DesktopInput::PointerAction::down, config.width() / 2.0, config.height() / 2.0,
                  PointerButton::primary);
    input.pointer(DesktopInput::PointerAction::up, config.width() / 2.0, config.height() / 2.0,
                  PointerButton::primary);
    input.text("hi");
    input.action(GlobalAction::home);
    ASSERT_TRUE(rig.control.waitForApplied(4));
    const auto applied = rig.control.applied();
    ASSERT_GE(applied.size(), 4u);
    const auto& down = std::get<InputEvent::PointerDown>(applied[0].value);
    EXPECT_NEAR(down.x, 32768, 200);
    EXPECT_NEAR(down.y, 32768, 200);
    EXPECT_TRUE(std::holds_alternative<InputEvent::PointerUp>(applied[1].value));
    EXPECT_EQ(std::get<InputEvent::Text>(applied[2].value).text, "hi");
    EXPECT_EQ(std::get<InputEvent::Global>(applied[3].value).action,
              static_cast<std::uint8_t>(GlobalAction::home));

    // Once disconnected, input goes nowhere and nothing blocks.
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->disconnect(); }));
    EXPECT_FALSE(input.hasControl());
    input.action(GlobalAction::back);
    rig.client->mirrorPresented(1, 1);
}

TEST(DesktopScenario, TheWebcamRunsThePhoneCameraWhileItIsRead) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    auto webcam = std::make_shared<FakeVirtualCamera>();
    ASSERT_TRUE(rig.run(
        [c = rig.client, webcam]() { return c->enableWebcam(webcam, CameraLensInfo::Facing::back); }));
    ASSERT_TRUE(eventually([&] { return !webcam->placeholders().empty(); }));
    EXPECT_EQ(webcam->placeholders().front(), CameraPlaceholder::notConnected);
    EXPECT_EQ(webcam->orientations().size(), 1u);

    ASSERT_TRUE(rig.connect(phone->deviceID));
    ASSERT_TRUE(eventually([&] { return webcam->placeholders().back() == CameraPlaceholder::starting; }));
    EXPECT_EQ(rig.camera.starts().size(), 0u); // nobody reads yet

    // An application opens the webcam: the phone camera starts and its frames reach the device.
    auto cameraStates = rig.watch(rig.client->cameraUpdates());
    webcam->setReaders(1);
    ASSERT_TRUE(webcam->waitForFrames(5));
    ASSERT_TRUE(cameraStates->waitForAny(
        [](const CameraStreamState& s) { return std::holds_alternative<CameraStreamState::Live>(s.value); }));
    EXPECT_EQ(rig.camera.starts().size(), 1u);
    auto panel = rig.result<std::string>([c = rig.client]() { return c->cameraPanelJSON(); });
    ASSERT_TRUE(panel.first);
    EXPECT_NE(panel.first->find(R"("live":true)"), std::string::npos);
    EXPECT_NE(panel.first->find(R"("facing":"front","id":"1")"), std::string::npos);

    // Adjustments reach the running stream and the device.
    const auto orientations = webcam->orientations().size();
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->cameraRotate(); }));
    EXPECT_GT(webcam->orientations().size(), orientations);
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->cameraFacing(CameraLensInfo::Facing::front); }));
    ASSERT_TRUE(eventually([&] { return rig.camera.settings().lens_id() == "1"; }));
    ASSERT_TRUE(rig.run([c = rig.client]() {
        return c->cameraUpdate(
            [](CameraControls& controls) { controls.zoom = std::numeric_limits<double>::quiet_NaN(); });
    }));
    EXPECT_EQ(rig.client->cameraPreferences().controls.lensID, "1"); // the refused change stored nothing

    // The last reader leaves: the camera stops three seconds later. The phone hearing the stop is not
    // the end of it: the client's camera is idle only once the stop is through (a reader who came
    // before that would have the camera started again only then).
    webcam->setReaders(0);
    ASSERT_TRUE(
        cameraStates->waitFor([](const CameraStreamState& s) { return s == CameraStreamState::idle(); }));
    ASSERT_TRUE(eventually([&] { return rig.camera.stopsReceived() >= 1; }, 10s));

    // Another computer holds the camera: the start is refused, and taking over starts it anyway.
    rig.camera.refuseWith(VLErrorCode::BUSY, "Other Desk");
    webcam->setReaders(1);
    ASSERT_TRUE(cameraStates->waitForAny([](const CameraStreamState& s) {
        const auto* stopped = std::get_if<CameraStreamState::Stopped>(&s.value);
        return stopped && stopped->reason == CameraStopReason::held("Other Desk");
    }));
    rig.camera.refuseWith(std::nullopt);
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->takeOverWebcam(); }, 20s));
    ASSERT_TRUE(eventually([&] { return rig.camera.starts().size() >= 3; }));
    EXPECT_TRUE(rig.camera.starts().back().take_over());

    // Disabling the webcam stops the camera at once.
    const auto stops = rig.camera.stopsReceived();
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->disableWebcam(); }));
    ASSERT_TRUE(eventually([&] { return rig.camera.stopsReceived() > stops; }));
}

TEST(DesktopScenario, TheMicrophoneRunsIntoTheRingWhileAnApplicationRecords) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    auto microphone = std::make_shared<RingMicrophone>();
    ASSERT_TRUE(rig.run([c = rig.client, microphone]() { return c->enableMicrophone(microphone); }));
    ASSERT_TRUE(rig.connect(phone->deviceID));
    auto states = rig.watch(rig.client->microphoneUpdates());
    microphone->setReading(true);
    ASSERT_TRUE(states->waitForAny(
        [](const MicStreamState& s) { return std::holds_alternative<MicStreamState::Live>(s.value()); }));
    // The phone's signal, not silence, arrives in the ring the audio server reads a period at a time.
    std::size_t loud = 0;
    ASSERT_TRUE(eventually(
        [&] {
            loud += microphone->readPeriodLevel() > 0.2f ? 1 : 0;
            return loud >= 20;
        },
        30s));
    auto panel = rig.result<std::string>([c = rig.client]() { return c->microphonePanelJSON(); });
    ASSERT_TRUE(panel.first);
    EXPECT_NE(panel.first->find(R"("codec":"pcm")"), std::string::npos);
    EXPECT_NE(panel.first->find(R"("live":true)"), std::string::npos);

    // The microphone section applies to the running stream.
    auto stored = rig.result<bool>([c = rig.client]() {
        return c->setSettingsJSON(
            "microphone",
            R"({"keepInSync":false,"settings":{"inputID":"","muted":true,"voiceIsolation":true}})");
    });
    EXPECT_EQ(stored.first, true);
    EXPECT_FALSE(rig.client->micPreferences().keepInSync);
    ASSERT_TRUE(rig.server.waitForEnvelope(VLEnvelope::kMicControl));

    // Disabling the virtual microphone stops the phone's at once.
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->disableMicrophone(); }));
    ASSERT_TRUE(eventually([&] { return rig.microphone.stopsReceived() >= 1; }));
}

namespace {

/// The folder factory of the shared library: the source served through a real FUSE volume.
class FUSEFolder final : public FolderMount {
public:
    FUSEFolder(const Executor& executor, std::shared_ptr<NFSFileSource> source,
               const std::filesystem::path& at)
        : volume_(executor, std::move(source), "velmora") {
        volume_.mount(at);
    }
    void unmount() override { volume_.unmount(); }

private:
    FUSEVolume volume_;
};

std::optional<std::string> fuseUnavailable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("/dev/fuse cannot be opened here");
    ::close(fd);
    if (::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0)
        return std::string("fusermount3 is not installed");
    return std::nullopt;
}

bool listedAt(const std::filesystem::path& folder) {
    std::ifstream file("/proc/mounts");
    std::string line;
    while (std::getline(file, line))
        if (line.find(" " + folder.string() + " ") != std::string::npos) return true;
    return false;
}

std::string textOf(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

} // namespace

// The phone's files stand in here as an in-memory volume handed out over the connection's session
// manager; the client's part is the mount's life: made on the pool while connected, kept once, taken
// down by disconnect before the session manager stops.
TEST(DesktopScenario, ThePhoneFilesAreMountedAsAFolderAndAFileIsCopied) {
    if (auto reason = fuseUnavailable()) GTEST_SKIP() << *reason;
    auto phoneFiles = std::make_shared<MemoryFileSource>();
    const auto photos = phoneFiles->addDirectory("", "Photos");
    phoneFiles->addFile(photos, "beach.jpg", bytesOf("a picture of the beach"));
    auto managers = std::make_shared<std::atomic<int>>(0);

    DesktopScenario rig;
    auto mounts = std::make_shared<std::atomic<int>>(0);
    rig.platform.phoneVolume = [phoneFiles, managers](std::shared_ptr<SessionManager> manager) {
        if (manager) ++*managers;
        return phoneFiles;
    };
    rig.platform.folders = [executor = rig.context.get_executor(),
                            mounts](std::shared_ptr<NFSFileSource> source, std::filesystem::path folder) {
        ++*mounts;
        return std::unique_ptr<FolderMount>(
            std::make_unique<FUSEFolder>(executor, std::move(source), folder));
    };
    rig.client = rig.makeClient();
    const auto folder = rig.dir.path / "Phone";
    const auto elsewhere = rig.dir.path / "Elsewhere";
    std::filesystem::create_directory(folder);
    std::filesystem::create_directory(elsewhere);

    // Not connected: refused before any factory is asked.
    auto early = rig.result<bool>([c = rig.client, folder]() -> Awaitable<bool> {
        co_await c->mountFiles(folder);
        co_return true;
    });
    ASSERT_TRUE(early.second);
    EXPECT_THROW(std::rethrow_exception(early.second), DesktopError);
    EXPECT_EQ(mounts->load(), 0);

    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    ASSERT_TRUE(rig.run([c = rig.client, folder]() { return c->mountFiles(folder); }, 20s));
    EXPECT_EQ(managers->load(), 1);
    EXPECT_TRUE(listedAt(folder));
    // A second mount elsewhere changes nothing.
    ASSERT_TRUE(rig.run([c = rig.client, elsewhere]() { return c->mountFiles(elsewhere); }));
    EXPECT_EQ(mounts->load(), 1);
    EXPECT_FALSE(listedAt(elsewhere));

    // Copy a file off the phone, and one onto it, as a file manager does (on this thread, never the
    // pool's).
    std::filesystem::copy_file(folder / "Photos" / "beach.jpg", rig.dir.path / "beach.jpg");
    EXPECT_EQ(textOf(rig.dir.path / "beach.jpg"), "a picture of the beach");
    {
        std::ofstream out(folder / "Photos" / "notes.txt", std::ios::binary);
        out << "from the desk";
    }
    EXPECT_EQ(textOf(folder / "Photos" / "notes.txt"), "from the desk");

    // Disconnecting takes the folder down.
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->disconnect(); }, 20s));
    EXPECT_FALSE(listedAt(folder));
    EXPECT_EQ(rig.result<bool>([c = rig.client]() { return c->filesMounted(); }).first, false);
    const auto written = phoneFiles->find("Photos/notes.txt");
    ASSERT_TRUE(written);
    EXPECT_EQ(phoneFiles->contents(*written), bytesOf("from the desk"));
}

// Without a stand-in the client serves the phone's own files over the session: a file written on
// the mount is still in its quiet period when the user disconnects, and disconnecting publishes it on
// the phone before the session goes.
TEST(DesktopScenario, ThePhoneStorageIsServedOverTheSessionAndAQuietUploadIsPublishedAtDisconnect) {
    if (auto reason = fuseUnavailable()) GTEST_SKIP() << *reason;
    DesktopScenario rig;
    SimulatedPhoneFiles files(rig.server);
    auto ack = rig.server.helloAck();
    ack.set_bulk_port(files.bulkPort());
    ack.add_capabilities("files.lookup");
    rig.server.setHelloAck(ack);
    const auto root = files.addRoot("Card", 64ull << 30, 10ull << 30);
    files.addFile(root, "hello.txt", bytesOf("hello from the phone"));

    rig.platform.folders = [executor = rig.context.get_executor()](std::shared_ptr<NFSFileSource> source,
                                                                   std::filesystem::path folder) {
        return std::unique_ptr<FolderMount>(
            std::make_unique<FUSEFolder>(executor, std::move(source), folder));
    };
    rig.client = rig.makeClient();
    const auto folder = rig.dir.path / "Phone";
    std::filesystem::create_directory(folder);
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    ASSERT_TRUE(rig.run([c = rig.client, folder]() { return c->mountFiles(folder); }, 20s));

    std::optional<std::filesystem::path> card;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        card = entry.path();
    ASSERT_TRUE(card);
    EXPECT_EQ(textOf(*card / "hello.txt"), "hello from the phone");
    {
        std::ofstream out(*card / "from-desk.txt", std::ios::binary);
        out << "written on the desk";
    }

    ASSERT_TRUE(rig.run([c = rig.client]() { return c->disconnect(); }, 20s));
    EXPECT_FALSE(listedAt(folder));
    const auto written = files.childNamed(root, "from-desk.txt");
    ASSERT_TRUE(written);
    EXPECT_EQ(files.contents(*written), bytesOf("written on the desk"));
}

TEST(DesktopScenario, AMountThatCannotBeMadeLeavesNothingMounted) {
    struct Case {
        const char* name;
        bool withFactory;
        bool expectDesktopError;
    };
    for (const auto& c : {Case{"no folder factory", false, true}, Case{"the factory fails", true, false}}) {
        SCOPED_TRACE(c.name);
        DesktopScenario rig;
        rig.platform.phoneVolume = [](std::shared_ptr<SessionManager>) {
            return std::make_shared<MemoryFileSource>();
        };
        if (c.withFactory)
            rig.platform.folders = [](std::shared_ptr<NFSFileSource>,
                                      std::filesystem::path) -> std::unique_ptr<FolderMount> {
                throw std::runtime_error("unusable mount point");
            };
        rig.client = rig.makeClient();
        const auto phone = rig.pairByCode();
        ASSERT_TRUE(phone);
        ASSERT_TRUE(rig.connect(phone->deviceID));
        auto failed = rig.result<bool>([client = rig.client, folder = rig.dir.path]() -> Awaitable<bool> {
            co_await client->mountFiles(folder);
            co_return true;
        });
        ASSERT_TRUE(failed.second);
        try {
            std::rethrow_exception(failed.second);
        } catch (const DesktopError& error) {
            EXPECT_TRUE(c.expectDesktopError);
            EXPECT_EQ(error, DesktopError::noFolders());
        } catch (const std::runtime_error&) {
            EXPECT_FALSE(c.expectDesktopError); // the factory's own error, unchanged
        }
        EXPECT_EQ(rig.result<bool>([client = rig.client]() { return client->filesMounted(); }).first, false);
    }
}
