// Remote control end to end against the simulated phone: a TLS session on 127.0.0.1 with Hello and
// HelloAck, mirroring started over RPC on the realtime client's sealed UDP path, and the
// remote-control feature wired as the desktop client wires it (its batches go out through the
// mirroring feature, acknowledgements come back through its side channel, mirroring's state starts
// and ends input). The phone decodes the batches, applies the reliable events in sequence order and
// acknowledges them, dropping or reordering acknowledgements as a test asks. Real threads and real
// time; every wait is bounded.

#include "FeatureControl/ControlMacFeature.h"
#include "FeatureControl/InputTranslator.h"
#include "FeatureMirroring/MirrorMacFeature.h"

#include "Support/EndToEndRig.h"
#include "Support/RealtimeTestPeer.h"
#include "Support/SimulatedPhoneControl.h"
#include "Support/SimulatedPhoneVideo.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

class NullPresenter final : public FramePresenting {
public:
    void submit(DecodedFrame) override {}
};

struct RemoteControl {
    SimulatedPhoneServer server;
    SimulatedPhoneVideo video{{.width = 160, .height = 320, .fps = 15, .fecK = 0}};
    SimulatedPhoneMirroring mirroring{server, video};
    SimulatedPhoneControl phoneInput{server, video};
    EndToEndRig rig;
    std::shared_ptr<MirrorMacFeature> mirror;
    std::shared_ptr<ControlMacFeature> control;
    Task mirrorWatcher;
    Task availabilityWatcher;
    std::mutex mutex;
    std::vector<ControlAvailability> availability;

    explicit RemoteControl(SimulatedPhoneInput::AckPolicy policy) {
        phoneInput.setAckPolicy(std::move(policy));
        mirror = MirrorMacFeature::create(rig.executor(), {.hub = rig.hub});
        mirror->registerOn(*rig.router);
        // Batches go out on the mirroring link; acknowledgements come back through its side channel.
        control = ControlMacFeature::create(
            std::nullopt,
            {.send = [weak = std::weak_ptr<MirrorMacFeature>(mirror)](RtType type, ByteView bytes) {
                if (auto m = weak.lock()) m->sendRealtime(type, bytes);
            }});
        control->registerOn(*rig.router);
        mirror->setSideChannel(
            [weak = std::weak_ptr<ControlMacFeature>(control)](RtType type, ByteView payload) {
                if (auto c = weak.lock()) c->onRealtime(type, payload);
            });
        rig.onSession(
            [m = mirror](std::shared_ptr<PhoneSession> session) { return m->sessionStarted(session); });
        // Input starts when mirroring shows video and ends when it stops showing it.
        auto states = std::make_shared<AsyncStream<MirrorState>>(mirror->stateUpdates());
        mirrorWatcher = Task::spawn(rig.executor(), [states, c = control]() -> Awaitable<void> {
            bool running = false;
            while (auto state = co_await states->next()) {
                if (state->showsVideo() && !running) c->mirrorLive();
                if (!state->showsVideo() && running) c->mirrorEnded();
                running = state->showsVideo();
            }
        });
        auto updates = std::make_shared<AsyncStream<ControlAvailability>>(control->availabilityUpdates());
        availabilityWatcher = Task::spawn(rig.executor(), [this, updates]() -> Awaitable<void> {
            while (auto value = co_await updates->next()) {
                std::lock_guard lock(mutex);
                availability.push_back(*value);
            }
        });
    }

    ~RemoteControl() {
        rig.run([this]() -> Awaitable<void> {
            co_await mirror->close();
            co_await control->close();
            // The availability watcher writes into this fixture: it must have ended before the
            // members go.
            co_await mirrorWatcher.cancelAndJoin();
            co_await availabilityWatcher.cancelAndJoin();
        });
        server.stop();
    }

    void startMirroring() {
        ASSERT_TRUE(rig.connect(server));
        ASSERT_TRUE(rig.run([this]() -> Awaitable<void> {
            co_await mirror->start(MirrorRequest{}, std::make_shared<NullPresenter>());
        }));
        ASSERT_EQ(mirror->currentState().kind, MirrorState::Kind::live);
        // The watcher has started input once the state reached it.
        ASSERT_TRUE(waitUntil([this] { return control->isLive(); }));
    }
};

// What a phone event says, without its number and time stamp: the draft it was made from.
InputDraft draftOf(const InputEvent& event) {
    return std::visit(
        [](const auto& e) -> InputDraft {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, InputEvent::PointerMove>) {
                return InputDraft::Move{e.x, e.y};
            } else if constexpr (std::is_same_v<E, InputEvent::PointerDown>) {
                return InputDraft::Down{e.x, e.y, *pointerButtonFromRaw(e.button)};
            } else if constexpr (std::is_same_v<E, InputEvent::PointerUp>) {
                return InputDraft::Up{e.x, e.y};
            } else if constexpr (std::is_same_v<E, InputEvent::Scroll>) {
                return InputDraft::Scroll{
                    e.x, e.y, e.dx, e.dy, *phaseFromRaw(e.phase), *phaseFromRaw(e.momentumPhase)};
            } else if constexpr (std::is_same_v<E, InputEvent::Magnify>) {
                return InputDraft::Magnify{e.x, e.y, e.scaleDelta, *phaseFromRaw(e.phase)};
            } else if constexpr (std::is_same_v<E, InputEvent::Key>) {
                return InputDraft::Key{*velmoraKeyFromRaw(e.key), KeyModifiers{e.modifiers},
                                       *keyActionFromRaw(e.action)};
            } else if constexpr (std::is_same_v<E, InputEvent::Text>) {
                return InputDraft::Text{e.text};
            } else {
                return InputDraft::Global{*globalActionFromRaw(e.action)};
            }
        },
        event.value);
}

// A desktop session's worth of input through the translator: drags, wheel and touchpad scrolls, a
// pinch, special keys, editing chords, text longer than one event holds, and the phone's actions.
struct Session {
    std::vector<std::vector<InputDraft>> events; // one list per desktop event, as submitted
    std::string text;
};

Session desktopSession(int rounds) {
    InputTranslator translator(ControlGeometry{{1000, 500}, {1080, 2400}, true});
    Session s;
    auto add = [&](std::vector<InputDraft> drafts) {
        if (!drafts.empty()) s.events.push_back(std::move(drafts));
    };
    const std::string chunk =
        "Gr\u00FC\u00DFe aus dem B\u00FCro \U0001F469\u200D\U0001F4BB e\u0301 \u4F60\u597D! ";
    for (int r = 0; r < rounds; ++r) {
        const double x = 400 + r % 200;
        add(translator.mouseDown({x, 100}, PointerButton::primary));
        for (int i = 0; i < 5; ++i)
            add(translator.mouseDragged({x + i * 3, 100.0 + i * 7}));
        add(translator.mouseUp({x + 20, 140}));
        add(translator.scroll({500, 250}, 0, -1, false, Phase::none, Phase::none));
        add(translator.scroll({500, 250}, 1.5, 2.25, true, Phase::changed, Phase::none));
        add(translator.magnify({500, 250}, 0.01 * (r % 5 + 1), Phase::changed));
        add(translator.keyDown(PCKey::named(VelmoraKey::enter), KeyModifiers::shift));
        add(translator.keyUp(PCKey::named(VelmoraKey::enter), KeyModifiers::shift));
        add(translator.keyDown(PCKey::letter("v"), KeyModifiers::control));
        add(translator.keyUp(PCKey::letter("v"), KeyModifiers::control));
        std::string text;
        for (int i = 0; i <= r % 7; ++i)
            text += chunk;
        s.text += text;
        add(translator.insertText(text));
    }
    return s;
}

void expectAppliedInOrder(const SimulatedPhoneControl& phone, const Session& session) {
    std::vector<InputDraft> expected;
    for (const auto& event : session.events)
        for (const auto& draft : event)
            if (!std::holds_alternative<InputDraft::Move>(draft.value)) expected.push_back(draft);
    ASSERT_TRUE(phone.waitForApplied(expected.size(), 30s))
        << phone.applied().size() << " of " << expected.size() << " events applied";
    const auto applied = phone.applied();
    ASSERT_EQ(applied.size(), expected.size());
    std::string text;
    for (std::size_t i = 0; i < applied.size(); ++i) {
        EXPECT_EQ(applied[i].seq(), i + 1);
        EXPECT_EQ(draftOf(applied[i]), expected[i]) << "event " << i + 1;
        if (const auto* t = std::get_if<InputEvent::Text>(&applied[i].value)) {
            EXPECT_LE(t->text.size(), 200u);
            text += t->text;
        }
        if (i > 0) {
            EXPECT_GE(applied[i].tMs(), applied[i - 1].tMs());
        }
    }
    EXPECT_EQ(text, session.text);
    // Moves follow the events they were sent after, and never go back in time.
    for (const auto& move : phone.moves())
        EXPECT_LE(move.seq, applied.size());
    EXPECT_EQ(phone.counts().malformedBatches, 0u);
}

struct Scenario {
    const char* name;
    double drop;
    double reorder;
    double batchLoss = 0;
};

class RemoteControlEndToEnd : public ::testing::TestWithParam<Scenario> {};

} // namespace

TEST_P(RemoteControlEndToEnd, InputArrivesDecodedInOrderAndNoneIsLost) {
    const auto& scenario = GetParam();
    RemoteControl e(SimulatedPhoneInput::randomFates(scenario.drop, scenario.reorder, 11));
    e.phoneInput.loseBatches(scenario.batchLoss, 12);
    e.startMirroring();
    const auto session = desktopSession(40);
    // Desktop events come from the host's thread, one after another, faster than acknowledgements.
    for (const auto& event : session.events) {
        e.control->submit(event);
        std::this_thread::sleep_for(200us);
    }
    expectAppliedInOrder(e.phoneInput, session);
    const auto counts = e.phoneInput.counts();
    if (scenario.drop > 0) {
        EXPECT_GT(counts.acksDropped, 0u);
        EXPECT_GT(counts.duplicates, 0u) << "lost acknowledgements are repaired by resending";
    }
    if (scenario.batchLoss > 0) {
        EXPECT_GT(counts.batchesLost, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Acknowledgements, RemoteControlEndToEnd,
                         ::testing::Values(Scenario{"AllSent", 0, 0}, Scenario{"ThirdDropped", 0.3, 0},
                                           Scenario{"ThirdReordered", 0, 0.3},
                                           Scenario{"HalfDroppedOrReordered", 0.3, 0.3},
                                           Scenario{"BatchesLostToo", 0.2, 0.2, 0.2}),
                         [](const auto& entry) { return std::string(entry.param.name); });

TEST(RemoteControlEndToEndActions, ShortcutsAndGlobalActionsReachThePhone) {
    RemoteControl e(SimulatedPhoneInput::sendAll());
    e.startMirroring();
    InputTranslator translator(ControlGeometry{{1000, 500}, {1080, 2400}, true});
    const auto controlShift = KeyModifiers::control | KeyModifiers::shift;
    // The default desktop shortcuts: control+shift+H is home, escape is back; releases are swallowed.
    for (auto drafts : {translator.keyDown(PCKey::letter("h"), controlShift),
                        translator.keyUp(PCKey::letter("h"), controlShift),
                        translator.keyDown(PCKey::named(VelmoraKey::escape), {}),
                        translator.keyUp(PCKey::named(VelmoraKey::escape), {})})
        e.control->submit(drafts);
    // Actions the host asks for directly.
    for (const auto action : {GlobalAction::recents, GlobalAction::notifications, GlobalAction::screenshot})
        e.control->submit({InputDraft::Global{action}});
    ASSERT_TRUE(e.phoneInput.waitForApplied(5));
    std::vector<InputDraft> applied;
    for (const auto& event : e.phoneInput.applied())
        applied.push_back(draftOf(event));
    EXPECT_EQ(applied, (std::vector<InputDraft>{InputDraft::Global{GlobalAction::home},
                                                InputDraft::Global{GlobalAction::back},
                                                InputDraft::Global{GlobalAction::recents},
                                                InputDraft::Global{GlobalAction::notifications},
                                                InputDraft::Global{GlobalAction::screenshot}}));
}

TEST(RemoteControlEndToEndActions, ThePhoneTellsWhetherItAcceptsInput) {
    RemoteControl e(SimulatedPhoneInput::sendAll());
    e.startMirroring();
    e.phoneInput.sendAvailability(VLControlState::ACCESSIBILITY_OFF);
    ASSERT_TRUE(
        waitUntil([&] { return e.control->availability() == ControlAvailability::accessibilityOff; }));
    e.phoneInput.sendAvailability(VLControlState::AVAILABLE);
    ASSERT_TRUE(waitUntil([&] { return e.control->availability() == ControlAvailability::available; }));
    // The watcher has seen it too.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(e.mutex);
        return e.availability.size() >= 3;
    }));
    std::lock_guard lock(e.mutex);
    EXPECT_EQ(e.availability, (std::vector<ControlAvailability>{ControlAvailability::unknown,
                                                                ControlAvailability::accessibilityOff,
                                                                ControlAvailability::available}));
}

TEST(RemoteControlEndToEndActions, InputStopsWithMirroringAndStartsAfreshWithTheNextRun) {
    RemoteControl e(SimulatedPhoneInput::sendAll());
    e.startMirroring();
    e.control->submit({InputDraft::Global{GlobalAction::home}});
    ASSERT_TRUE(e.phoneInput.waitForApplied(1));
    ASSERT_TRUE(e.rig.run([&]() -> Awaitable<void> { co_await e.mirror->stop(); }));
    ASSERT_TRUE(waitUntil([&] { return !e.control->isLive(); }));
    // Input while mirroring is not live is dropped, not kept for the next run: the next run's first
    // input, which arrives after anything the feature still held, is the first the phone applies.
    e.control->submit({InputDraft::Global{GlobalAction::back}});
    EXPECT_EQ(e.phoneInput.applied().size(), 1u);

    // The next run numbers from 1 again; the phone's input service starts over with it.
    e.phoneInput.reset();
    ASSERT_TRUE(e.rig.run([&]() -> Awaitable<void> {
        co_await e.mirror->start(MirrorRequest{}, std::make_shared<NullPresenter>());
    }));
    ASSERT_TRUE(waitUntil([&] {
        e.control->submit({InputDraft::Global{GlobalAction::lockScreen}});
        return e.phoneInput.waitForApplied(1, 50ms);
    }));
    const auto applied = e.phoneInput.applied();
    EXPECT_EQ(applied.front().seq(), 1u);
    for (const auto& event : applied)
        EXPECT_EQ(draftOf(event), (InputDraft{InputDraft::Global{GlobalAction::lockScreen}}))
            << "input of the stopped run reached the phone";
}

TEST(RemoteControlEndToEndActions, ABatchLostWithNothingAfterItIsResentByTheTimer) {
    RemoteControl e(SimulatedPhoneInput::sendAll());
    e.startMirroring();
    e.phoneInput.loseBatches(1.0, 1);
    e.control->submit({InputDraft::Key{VelmoraKey::tab, {}, KeyAction::down}});
    ASSERT_TRUE(waitUntil([&] { return e.phoneInput.counts().batchesLost >= 3; }));
    EXPECT_TRUE(e.phoneInput.applied().empty());
    e.phoneInput.loseBatches(0, 1);
    ASSERT_TRUE(e.phoneInput.waitForApplied(1));
    EXPECT_EQ(draftOf(e.phoneInput.applied().front()),
              (InputDraft{InputDraft::Key{VelmoraKey::tab, {}, KeyAction::down}}));
    // Once acknowledged, it is not sent again. A resend the timer made before the acknowledgement
    // reached the computer may still arrive (the phone drops it), so what counts is what the phone
    // sees of it once the computer holds nothing unacknowledged. The next input's batch is lost until
    // the timer has sent it again, so the timer has run since the acknowledgement; the batch that
    // then arrives holds only the new input.
    const auto down = e.phoneInput.applied().front().seq();
    ASSERT_TRUE(waitUntil([&] { return e.control->unacked() == 0; }));
    const auto seenAgain = e.phoneInput.duplicatesOf(down);
    const auto lost = e.phoneInput.counts().batchesLost;
    e.phoneInput.loseBatches(1.0, 1);
    e.control->submit({InputDraft::Key{VelmoraKey::tab, {}, KeyAction::up}});
    ASSERT_TRUE(waitUntil([&] { return e.phoneInput.counts().batchesLost >= lost + 2; }));
    e.phoneInput.loseBatches(0, 1);
    ASSERT_TRUE(e.phoneInput.waitForApplied(2));
    EXPECT_EQ(draftOf(e.phoneInput.applied().back()),
              (InputDraft{InputDraft::Key{VelmoraKey::tab, {}, KeyAction::up}}));
    EXPECT_EQ(e.phoneInput.duplicatesOf(down), seenAgain);
}
