// The phone's microphone as a microphone of the computer: the virtual microphone on demand, the
// microphone preferences and section, the panel, and the lip-sync link to the camera's latency.

#include "VelmoraDesktop/MicrophoneWiring.h"

#include "FeatureCamera/CameraMacFeature.h"
#include "FeatureMicrophone/MicRealtime.h"
#include "VelmoraDesktop/ConnectionFollowers.h"
#include "VelmoraDesktop/DesktopShellTexts.h"
#include "VelmoraDesktop/SettingsDocuments.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace velmora {

using namespace std::chrono_literals;

MicrophoneWiring::MicrophoneWiring(std::shared_ptr<const WiringServices> services,
                                   std::shared_ptr<Broadcaster<CameraStreamState>> cameraStates)
    : WiringOf(std::move(services), "microphone"), cameraStates_(std::move(cameraStates)) {}

std::vector<std::string> MicrophoneWiring::phoneSettingsKeys(std::string_view deviceID) const {
    return {perPhoneKey("microphone-", deviceID)};
}

// The key follows the first paired phone in the registry, not the connection. With no paired phone
// the id is empty and the key is "microphone-.json".
std::string MicrophoneWiring::settingsFile() const {
    return perPhoneKey("microphone-", services().firstDeviceID());
}

// Reads the settings store on the calling thread, so code on the strand goes through
// readPreferences or the pool instead. A default MicPreferences is the fallback value.
MicPreferences MicrophoneWiring::preferences() const {
    return services().settings->value(settingsFile(), MicPreferences{});
}

Awaitable<MicPreferences> MicrophoneWiring::readPreferences() {
    // The closure owns the wiring, so it is still there when a pool thread gets round to the read.
    auto read = [self = weakly(this).lock()] { return self->preferences(); };
    return services().offStrand(std::move(read));
}

std::shared_ptr<PhoneFeature> MicrophoneWiring::attach(ConnectionContext& context) {
    // The clock is captured by value rather than through the wiring, so the feature's time source
    // does not depend on the wiring's life.
    MicMacFeature::Dependencies microphone{
        .realtime = MicRealtime::overHub(context.hub),
        .linkIsUSB = MicMacFeature::liveLink(),
        .nowNanos = [clock = env().clock] { return clock->monotonicNanos(); },
        .pumpInterval = 2ms,
        .startTimeout = 60s,
        .slowStartAfter = 2s,
        .sleeper = env().sleeper,
        .log = log_};
    // Assigned only when the platform supplies a decoder; otherwise the default in Dependencies
    // stays in place.
    if (services().platform.micDecoder) microphone.makeDecoder = services().platform.micDecoder;
    return attached(MicMacFeature::create(env().executor, std::move(microphone)));
}

void MicrophoneWiring::follow(ConnectionContext& context) {
    auto weak = weakly(this);
    // Both callbacks hold the wiring weakly and may run after it has gone: this one then returns
    // an empty Task, and the state callback does nothing. The camera can be looked up here because
    // every feature is attached before the first follow.
    auto lipSync = [weak, camera = context.feature<CameraMacFeature>(), microphone = feature_]() {
        if (auto self = weak.lock()) return self->lipSyncTask(camera, microphone);
        return Task();
    };
    auto changed = [weak](const MicStreamState& state) -> Awaitable<void> {
        if (auto self = weak.lock()) co_await self->changed(state);
    };
    context.followers.push_back(Followers::followMicrophone(feature_->stateUpdates(), out_, context.gate,
                                                            std::move(lipSync), std::move(changed)));
}

// --- Preferences -----------------------------------------------------------------------------------

Awaitable<bool> MicrophoneWiring::setPreferences(MicPreferences preferences) {
    // Stored first and applied second: if the write fails, the running microphone keeps its
    // settings and the caller gets false.
    auto write = [self = weakly(this).lock(), preferences] {
        return self->services().settings->set(self->settingsFile(), preferences);
    };
    const bool stored = co_await services().offStrand(std::move(write));
    if (!stored) co_return false;
    // feature_ is read after the write, so a connection that went or came meanwhile is seen as it
    // is now. An inactive microphone needs no call, because its next start reads the stored
    // preferences.
    if (auto microphone = feature_) {
        if (microphone->currentState().isActive()) co_await microphone->control(preferences.settings);
    }
    co_return true;
}

Awaitable<bool> MicrophoneWiring::setSection(std::string json) {
    auto value = SettingsDocument<MicPreferences>::decode(json);
    // A document that does not decode is refused before anything is written.
    if (!value) co_return false;
    co_return co_await setPreferences(std::move(*value));
}

// --- The stream --------------------------------------------------------------------------------------

Awaitable<void> MicrophoneWiring::start(std::shared_ptr<MicOutput> output, bool takeOver) {
    // Taken before the preferences are read, since a detach during that wait resets feature_; the
    // start below then still has a live object to call.
    auto microphone = feature_;
    if (!microphone) co_return;
    const auto preferences = co_await readPreferences();
    co_await microphone->start(preferences.settings, output, takeOver);
}

Awaitable<void> MicrophoneWiring::stop() {
    if (auto microphone = feature_) co_await microphone->stop();
}

Awaitable<void> MicrophoneWiring::takeOver() {
    // Needs an enabled virtual microphone as well as a connection, because output_ is set by
    // enable and cleared by disable.
    if (!output_ || !feature_) co_return;
    co_await start(output_, true);
}

// --- The virtual microphone ------------------------------------------------------------------------

Awaitable<void> MicrophoneWiring::enable(std::shared_ptr<VirtualMicrophone> microphone) {
    // Ends the previous controller and its tasks before new ones are made, so two controllers
    // never drive the feature at once.
    co_await disable();
    // close may have run while disable was suspended. Going on would start tasks that nothing
    // joins any more.
    if (closed_) co_return;
    auto output = microphone->output();
    output_ = output;
    // The wiring owns the controller, so its actions hold the wiring weakly; a strong reference
    // would form a cycle. Once the wiring is gone, this action yields false.
    auto start =
        onStrandWhileAlive(this, [output](MicrophoneWiring& self) { return self.startOnDemand(output); });
    auto stop = onStrandWhileAlive(this, [](MicrophoneWiring& self) { return self.stop(); });
    auto demand = OnDemand::create(env().executor, {.sleeper = env().sleeper,
                                                    .stopAfter = stopDelay,
                                                    .start = std::move(start),
                                                    .stop = std::move(stop),
                                                    .log = log_});
    demand_ = demand;
    auto reading = microphone->readingUpdates();
    tasks_.push_back(
        Task::spawn(env().executor, [demand, reading = std::move(reading)]() mutable -> Awaitable<void> {
            // The virtual microphone reports just whether it is being read, so true counts as one
            // reader and false as none. The loop ends when the stream does.
            while (auto value = co_await reading.next())
                co_await demand->readers(*value ? 1 : 0);
        }));
    auto sessions = services().sessionReady->stream();
    tasks_.push_back(
        Task::spawn(env().executor, [demand, sessions = std::move(sessions)]() mutable -> Awaitable<void> {
            while (auto up = co_await sessions.next())
                co_await demand->connected(*up);
        }));
}

Awaitable<bool> MicrophoneWiring::startOnDemand(std::shared_ptr<MicOutput> output) {
    auto microphone = feature_;
    if (!microphone) co_return false;
    const auto preferences = co_await readPreferences();
    co_await microphone->start(preferences.settings, output, false);
    // The controller is told the state reached, not merely that a start was attempted.
    co_return microphone->currentState().isActive();
}

Awaitable<void> MicrophoneWiring::disable() {
    // Emptied before the first suspension, so a second disable that runs during the joins finds no
    // tasks and does not join the same ones again.
    auto tasks = std::exchange(tasks_, {});
    for (auto& task : tasks)
        task.cancel();
    // All tasks are cancelled before the first join, so they wind down together. The joins come
    // before the controller is closed, as both tasks call into it.
    for (auto& task : tasks)
        co_await task.join();
    output_.reset();
    // demand_ is cleared before the wait, so a stopped state that arrives while the controller
    // closes no longer reaches it through changed.
    if (auto demand = std::exchange(demand_, nullptr)) co_await demand->close();
    // Stopped whoever started it: a microphone that streams into another output would keep it, since
    // a start of a running microphone changes nothing. Enabling the virtual microphone comes through
    // here first, so its controller then starts the microphone afresh into the virtual one.
    if (auto microphone = feature_) co_await microphone->stop();
}

Awaitable<void> MicrophoneWiring::close() {
    // Set ahead of disable, so that an enable suspended in its own disable sees it on resuming and
    // gives up.
    closed_ = true;
    co_await disable();
}

Awaitable<void> MicrophoneWiring::changed(MicStreamState state) {
    auto self = weakly(this).lock();
    // The closure carries the wiring and its own copy of the state, so neither depends on the
    // caller while the body waits for the strand.
    return onStrand([self, state = std::move(state)]() -> Awaitable<void> {
        // A stream that ended without its controller's stop is started again at the next change of
        // readers instead of being taken as running.
        if (std::holds_alternative<MicStreamState::Stopped>(state.value())) {
            if (auto demand = self->demand_) co_await demand->streamEnded();
        }
    });
}

// --- The panel and lip sync ------------------------------------------------------------------------

Awaitable<std::string> MicrophoneWiring::panelJSON() {
    const auto preferences = co_await readPreferences();
    const auto state = out_->value();
    const auto info = state.info();
    auto settings = preferences.settings;
    std::string codec;
    nlohmann::json inputs = nlohmann::json::array();
    float level = 0;
    // Without stream info the panel shows the stored settings, an empty codec, no inputs and level
    // 0. With it, the stream's own settings replace the stored ones.
    if (info) {
        codec = info->codec == MicCodec::opus ? "opus" : "pcm";
        for (const auto& input : info->inputs)
            inputs.push_back({{"id", input.id}, {"name", input.name}});
        settings = info->settings;
        // Looked up after the preferences were read, because the connection may have gone during
        // that wait; the level then stays 0.
        if (auto microphone = feature_) {
            const auto stats = co_await microphone->stats();
            // A level that is not a number would make the whole panel unwritable.
            if (stats && std::isfinite(stats->level)) level = stats->level;
        }
    }
    nlohmann::json panel = {
        {"live", info.has_value()},
        {"codec", codec},
        {"inputs", std::move(inputs)},
        {"settings", nlohmann::json::parse(micSettingsJSON(settings), nullptr, false)},
        {"level", level},
        {"cameraLive", std::holds_alternative<CameraStreamState::Live>(cameraStates_->value().value)},
    };
    co_return DesktopShellTexts::encode(panel);
}

// Repeatedly passes the camera's current latency to the microphone, once per lipSyncPeriod. The
// loop has no exit condition of its own, so the returned Task has to be ended from outside.
Task MicrophoneWiring::lipSyncTask(std::shared_ptr<CameraMacFeature> camera,
                                   std::shared_ptr<MicMacFeature> microphone) {
    auto weak = weakly(this);
    auto sleeper = env().sleeper;
    auto pool = env().pool;
    return Task::spawn(env().executor, [weak, camera, microphone, sleeper, pool]() -> Awaitable<void> {
        for (;;) {
            // Stays empty while the camera has no stats, and is handed on that way.
            std::optional<double> median;
            if (const auto stats = camera->stats()) median = stats->latencyP50Ms;
            const auto latency = camera->currentState().videoLatencyUs(median);
            bool keepInSync = true;
            // Locked anew each round and released before the sleep, so this task does not keep the
            // wiring alive between rounds. Reading the preference every time lets a changed
            // setting take effect at the next round; without the wiring, true is used.
            if (auto self = weak.lock()) {
                auto read = [self] { return self->preferences().keepInSync; };
                keepInSync = co_await pool->run(std::move(read));
            }
            co_await microphone->setVideoLatency(latency, keepInSync);
            co_await sleeper->sleep(lipSyncPeriod);
        }
    });
}

} // namespace velmora
