// The desktop client's log, as the real program wires it: every feature of a connection and the
// session manager under it write the failures they absorb to the client's log, each under its own
// tag. The simulated phone, over real TLS on 127.0.0.1, makes each of them fail once.

#include "DesktopScenarioRig.h"

#include "FeatureControl/InputSender.h"
#include "FeatureNotifications/AppIconCache.h"

#include <algorithm>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

bool isLive(const MirrorState& state) {
    return state.kind == MirrorState::Kind::live;
}

} // namespace

TEST(DesktopFailureLog, EveryFeatureAndTheSessionLogTheFailuresTheyAbsorbUnderTheirOwnTag) {
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(rig.connect(phone->deviceID));
    // The first line that begins with `start`, once one has been written (bounded wait).
    const auto lineStarting = [&](std::string_view start) -> std::optional<std::string> {
        std::optional<std::string> found;
        eventually([&] {
            for (const auto& line : rig.log->lines()) {
                if (line.starts_with(start)) {
                    found = line;
                    return true;
                }
            }
            return false;
        });
        return found;
    };

    // Notifications: an icon reference longer than any the cache files is refused.
    VLNotificationPayload payload;
    payload.set_key("0|com.chat|1");
    payload.set_package("com.chat");
    payload.set_app_label("Chat");
    payload.set_title("Wombat-7");
    payload.set_post_time_ms(1'700'000'000'000);
    payload.set_app_icon_ref(std::string(AppIconCache::maxRefBytes + 1, 'r'));
    rig.phone([notifications = rig.phoneNotifications, payload]() { return notifications->post(payload); });
    EXPECT_EQ(lineStarting("W core.notif notif.icon_refused "),
              "W core.notif notif.icon_refused reason=ref refBytes=65");

    // Camera: the phone answers the start with something else than a started camera.
    rig.server.on(VLEnvelope::kCameraStart, [](const VLEnvelope&) {
        VLEnvelope wrong;
        wrong.mutable_system_status();
        return PhoneAction::reply(wrong);
    });
    auto camera = std::make_shared<NumberReader>([](std::uint32_t, std::uint64_t) {});
    auto cameraStarted = rig.result<CameraStreamState>([c = rig.client, camera]() {
        return c->startCamera(CameraLensInfo::Facing::back, CameraControls{}, false, camera);
    });
    EXPECT_TRUE(cameraStarted.first);
    EXPECT_EQ(lineStarting("I core.camera camera.start_failed "),
              "I core.camera camera.start_failed body=" + std::to_string(VLEnvelope::kSystemStatus));

    // Microphone: a live stream whose settings change the phone refuses.
    auto ring = std::make_shared<RingMicrophone>();
    ring->setReading(true);
    auto microphoneStates = rig.watch(rig.client->microphoneUpdates());
    ASSERT_TRUE(rig.run(
        [c = rig.client, output = ring->output()]() { return c->startMicrophone(output, false); }, 20s));
    ASSERT_TRUE(microphoneStates->waitForAny(
        [](const MicStreamState& s) { return std::holds_alternative<MicStreamState::Live>(s.value()); }));
    rig.server.on(VLEnvelope::kMicControl,
                  [](const VLEnvelope&) { return PhoneAction::replyError(VLErrorCode::BUSY, "busy"); });
    MicPreferences muted;
    muted.settings.muted = true;
    auto stored = rig.result<bool>([c = rig.client, muted]() { return c->setMicPreferences(muted); });
    EXPECT_EQ(stored.first, true);
    EXPECT_EQ(lineStarting("I core.microphone mic_control_failed "),
              "I core.microphone mic_control_failed errorCode=" + std::to_string(VLErrorCode::BUSY));
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->stopMicrophone(); }));

    // Remote control: while mirroring, the phone stops acknowledging input, and the events beyond
    // those it may leave unanswered are refused.
    rig.control.sendAvailability(VLControlState::AVAILABLE);
    auto reader = std::make_shared<NumberReader>([](std::uint32_t, std::uint64_t) {});
    auto mirror = rig.watch(rig.client->mirrorUpdates());
    auto started =
        rig.result<MirrorState>([c = rig.client, reader]() { return c->startMirror(false, reader); }, 20s);
    ASSERT_TRUE(started.first);
    ASSERT_TRUE(mirror->waitForAny(isLive));
    rig.control.setAckPolicy([](std::uint64_t) { return SimulatedPhoneInput::AckFate::drop; });
    for (std::size_t i = 0; i <= InputSender::maxUnacked; ++i)
        rig.client->input().action(GlobalAction::home);
    EXPECT_EQ(lineStarting("I core.control control.input_overflow "),
              "I core.control control.input_overflow unacked=" + std::to_string(InputSender::maxUnacked));
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->stopMirror(); }));

    // Mirroring and the session: the phone drops the connection instead of answering a start. The
    // start fails, and the session manager tells why its session ended.
    rig.server.on(VLEnvelope::kMirrorStart, [](const VLEnvelope&) { return PhoneAction::closeStream(); });
    auto refused =
        rig.result<MirrorState>([c = rig.client, reader]() { return c->startMirror(false, reader); }, 20s);
    EXPECT_TRUE(refused.first);
    EXPECT_EQ(lineStarting("I core.mirror mirror.start_failed"), "I core.mirror mirror.start_failed");
    EXPECT_EQ(lineStarting("I core.session rpc.closed "), "I core.session rpc.closed reason=peerClosed");
    EXPECT_TRUE(lineStarting("I core.session session.ended dropped=true "));

    // The clipboard's lines go to the same log.
    EXPECT_TRUE(lineStarting("I core.clip "));
    for (const auto& line : rig.log->lines())
        EXPECT_EQ(line.find("Wombat"), std::string::npos) << line;
}
