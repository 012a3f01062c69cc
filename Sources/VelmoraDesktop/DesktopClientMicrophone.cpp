// The phone's microphone as a microphone of the computer: the virtual microphone on demand, the
// microphone preferences and section, the panel, and the lip-sync link to the camera's latency.

#include "VelmoraDesktop/DesktopClientConnection.h"

#include "FeatureCamera/CameraMacFeature.h"
#include "FeatureMicrophone/MicMacFeature.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace velmora {

// Falls back to default-constructed preferences when the settings hold no value for the microphone
// file. The coroutines below reach it through `offStrand` or the pool, so that the settings are
// not read on the actor; keep to that when adding a caller there.
MicPreferences DesktopClient::micPreferences() const {
    return settings_->value(micFile(), MicPreferences{});
}

std::optional<std::string> DesktopClient::microphoneSectionJSON() const {
    return SettingsDocument<MicPreferences>::encode(micPreferences());
}

// Text that does not decode gives false before anything is written, so the stored preferences stay
// as they were. Decoded preferences take the same path as `setMicPreferences`, including the
// update of a running microphone.
Awaitable<bool> DesktopClient::setMicrophoneSection(std::string json) {
    // On the actor.
    auto value = SettingsDocument<MicPreferences>::decode(json);
    if (!value) co_return false;
    co_return co_await storeMicPreferences(std::move(*value));
}

// The result tells only whether the preferences were stored. They are written first and applied
// second: a failed write returns false and leaves a running stream on its old settings, so stream
// and store do not drift apart.
Awaitable<bool> DesktopClient::storeMicPreferences(MicPreferences preferences) {
    // On the actor.
    auto write = [self = shared_from_this(), preferences] {
        return self->settings_->set(self->micFile(), preferences);
    };
    const bool stored = co_await offStrand(std::move(write));
    if (!stored) co_return false;
    // Looked up after the write, because the connection may have changed while this coroutine was
    // suspended.
    if (auto* connection = connection_.get()) {
        auto microphone = connection->microphone;
        // An idle microphone needs no call here, since each start in this file reads the stored
        // preferences anew.
        if (microphone->currentState().isActive()) co_await microphone->control(preferences.settings);
    }
    co_return true;
}

Awaitable<bool> DesktopClient::setMicPreferences(MicPreferences preferences) {
    auto self = shared_from_this();
    return onActor([self, preferences = std::move(preferences)]() -> Awaitable<bool> {
        co_return co_await self->storeMicPreferences(preferences);
    });
}

// Does nothing without a connection, and the caller is not told. The feature is copied out of the
// connection before the preferences are read, because a disconnect may run during that wait and
// the raw `connection` pointer must not be used after it.
Awaitable<void> DesktopClient::startMicrophone(std::shared_ptr<MicOutput> output, bool takeOver) {
    auto self = shared_from_this();
    return onActor([self, output = std::move(output), takeOver]() -> Awaitable<void> {
        auto* connection = self->connection_.get();
        if (!connection) co_return;
        auto microphone = connection->microphone;
        auto read = [self] { return self->micPreferences(); };
        const auto preferences = co_await self->offStrand(std::move(read));
        co_await microphone->start(preferences.settings, output, takeOver);
    });
}

// Also the stop action of the on-demand controller. It leaves `microphoneDemand_` and
// `microphoneOutput_` alone, so the virtual microphone stays enabled and can start the stream
// again.
Awaitable<void> DesktopClient::stopMicrophone() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        if (auto* connection = self->connection_.get()) {
            auto microphone = connection->microphone;
            co_await microphone->stop();
        }
    });
}

// Works only between enabling and disabling the virtual microphone, as it needs the output kept by
// `enableMicrophone`. Unlike the controller's own start, it passes true for `takeOver`.
Awaitable<void> DesktopClient::takeOverMicrophone() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        if (!self->microphoneOutput_ || !self->connection_) co_return;
        auto microphone = self->connection_->microphone;
        // Copied before the wait below, during which disabling could reset the member.
        auto output = self->microphoneOutput_;
        auto read = [self] { return self->micPreferences(); };
        const auto preferences = co_await self->offStrand(std::move(read));
        co_await microphone->start(preferences.settings, output, true);
    });
}

// Tears down any earlier setup, then builds a controller fed by two tasks: one passes on whether
// the virtual microphone is being read, the other whether the session is ready. The controller
// calls `start` and `stop`, which go back through the actor.
Awaitable<void> DesktopClient::enableMicrophone(std::shared_ptr<VirtualMicrophone> microphone) {
    auto self = shared_from_this();
    return onActor([self, microphone = std::move(microphone)]() -> Awaitable<void> {
        co_await self->disableMicrophoneOnActor();
        // Checked after the teardown, which suspends: the client may have been closed meanwhile,
        // and nothing new may be set up then.
        if (self->closed_) co_return;
        auto output = microphone->output();
        self->microphoneOutput_ = output;
        // The client owns the controller and the controller owns both actions, so a strong
        // reference in them would form a cycle that keeps the client alive.
        std::weak_ptr<DesktopClient> weak = self;
        auto start = [weak, output]() -> Awaitable<bool> {
            auto client = weak.lock();
            if (!client) co_return false;
            auto body = [client, output]() -> Awaitable<bool> {
                auto* connection = client->connection_.get();
                if (!connection) co_return false;
                auto feature = connection->microphone;
                auto read = [client] { return client->micPreferences(); };
                const auto preferences = co_await client->offStrand(std::move(read));
                co_await feature->start(preferences.settings, output, false);
                // Reports the state reached and not merely that a start was tried. The controller
                // also gets false when the client is gone or there is no connection.
                co_return feature->currentState().isActive();
            };
            co_return co_await client->onActor(std::move(body));
        };
        auto stop = [weak]() -> Awaitable<void> {
            if (auto client = weak.lock()) co_await client->stopMicrophone();
        };
        auto demand = OnDemand::create(self->env_.executor, {.sleeper = self->env_.sleeper,
                                                             .stopAfter = microphoneStopDelay,
                                                             .start = std::move(start),
                                                             .stop = std::move(stop),
                                                             .log = self->log_.child("microphone")});
        self->microphoneDemand_ = demand;
        auto reading = microphone->readingUpdates();
        self->microphoneTasks_.push_back(Task::spawn(
            self->env_.executor, [demand, reading = std::move(reading)]() mutable -> Awaitable<void> {
                // The virtual microphone reports a yes or no, not a count: true becomes 1 reader
                // and false 0. The loop ends when the stream gives no further value.
                while (auto value = co_await reading.next())
                    co_await demand->readers(*value ? 1 : 0);
            }));
        auto sessions = self->sessionReady_->stream();
        self->microphoneTasks_.push_back(Task::spawn(
            self->env_.executor, [demand, sessions = std::move(sessions)]() mutable -> Awaitable<void> {
                while (auto up = co_await sessions.next())
                    co_await demand->connected(*up);
            }));
    });
}

Awaitable<void> DesktopClient::disableMicrophone() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> { co_await self->disableMicrophoneOnActor(); });
}

// Must run on the actor. The order matters: the feeding tasks are cancelled and joined before the
// controller is closed, so neither can pass it a reader or session change afterwards.
Awaitable<void> DesktopClient::disableMicrophoneOnActor() {
    // Emptied before the first suspension, so a second call that runs during the joins does not
    // join the same tasks again.
    auto tasks = std::exchange(microphoneTasks_, {});
    for (auto& task : tasks)
        task.cancel();
    for (auto& task : tasks)
        co_await task.join();
    // Cleared before the controller closes, so a take-over asked for during that wait finds no
    // output and does nothing.
    microphoneOutput_.reset();
    if (auto demand = std::exchange(microphoneDemand_, nullptr)) co_await demand->close();
    // Stopped whoever started it: a microphone that streams into another output would keep it, since
    // a start of a running microphone changes nothing. Enabling the virtual microphone comes through
    // here first, so its controller then starts the microphone afresh into the virtual one.
    if (auto* connection = connection_.get()) {
        auto microphone = connection->microphone;
        co_await microphone->stop();
    }
}

Awaitable<void> DesktopClient::microphoneChanged(MicStreamState state) {
    auto self = shared_from_this();
    return onActor([self, state = std::move(state)]() -> Awaitable<void> {
        // A stream that ended without its controller's stop is started again at the next change of
        // readers instead of being taken as running.
        if (std::holds_alternative<MicStreamState::Stopped>(state.value())) {
            // The local copy keeps the controller alive through the call even if disabling clears
            // the member meanwhile.
            if (auto demand = self->microphoneDemand_) co_await demand->streamEnded();
        }
    });
}

// With no live stream the panel shows the stored settings, an empty codec, no inputs and level 0.
// With one, codec, inputs and settings come from the stream itself, so the settings shown can
// differ from the stored ones.
Awaitable<std::string> DesktopClient::microphonePanelJSON() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<std::string> {
        auto read = [self] { return self->micPreferences(); };
        const auto preferences = co_await self->offStrand(std::move(read));
        const auto state = self->microphoneOut_->value();
        const auto info = state.info();
        auto settings = preferences.settings;
        std::string codec;
        // Made an array explicitly: a default JSON value would be written as null when there are
        // no inputs.
        nlohmann::json inputs = nlohmann::json::array();
        float level = 0;
        if (info) {
            codec = info->codec == MicCodec::opus ? "opus" : "pcm";
            for (const auto& input : info->inputs)
                inputs.push_back({{"id", input.id}, {"name", input.name}});
            settings = info->settings;
            if (auto* connection = self->connection_.get()) {
                auto microphone = connection->microphone;
                const auto stats = co_await microphone->stats();
                // A level that is not a number would make the whole panel unwritable.
                if (stats && std::isfinite(stats->level)) level = stats->level;
            }
        }
        // The settings are parsed back from text so that they nest as an object and not as a
        // quoted string. The false argument makes a parse failure yield a discarded value instead
        // of an exception.
        nlohmann::json panel = {
            {"live", info.has_value()},
            {"codec", codec},
            {"inputs", std::move(inputs)},
            {"settings", nlohmann::json::parse(micSettingsJSON(settings), nullptr, false)},
            {"level", level},
            {"cameraLive", std::holds_alternative<CameraStreamState::Live>(self->cameraOut_->value().value)},
        };
        co_return DesktopShellTexts::encode(panel);
    });
}

// Each round passes the camera's current latency and the sync preference to the microphone, then
// sleeps. The loop has no exit of its own, so whoever holds the returned task has to cancel it.
Task DesktopClient::lipSyncTask(std::shared_ptr<CameraMacFeature> camera,
                                std::shared_ptr<MicMacFeature> microphone) {
    std::weak_ptr<DesktopClient> weak = weak_from_this();
    // Sleeper and pool are copied out so that the loop can use them without holding the client.
    auto sleeper = env_.sleeper;
    auto pool = env_.pool;
    return Task::spawn(env_.executor, [weak, camera, microphone, sleeper, pool]() -> Awaitable<void> {
        for (;;) {
            // Stays empty while the camera has no statistics; the latency is then worked out from
            // the camera's state alone.
            std::optional<double> median;
            if (const auto stats = camera->stats()) median = stats->latencyP50Ms;
            const auto latency = camera->currentState().videoLatencyUs(median);
            // Read again each round, so a changed preference takes effect at the next one without
            // a notification. True stands in once the client is gone. The strong reference ends
            // with the block below, so the sleep does not prolong the client's life.
            bool keepInSync = true;
            if (auto client = weak.lock()) {
                auto read = [client] { return client->micPreferences().keepInSync; };
                keepInSync = co_await pool->run(std::move(read));
            }
            co_await microphone->setVideoLatency(latency, keepInSync);
            co_await sleeper->sleep(lipSyncPeriod);
        }
    });
}

} // namespace velmora
