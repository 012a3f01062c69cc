#pragma once

#include "FeatureCamera/CameraStreamState.h"
#include "FeatureMicrophone/MicMacFeature.h"
#include "FeatureMicrophone/MicPreferences.h"
#include "VelmoraDesktop/FeatureWiring.h"
#include "VelmoraDesktop/OnDemand.h"
#include "VelmoraDesktop/VirtualDevices.h"

#include <optional>
#include <vector>

namespace velmora {

class CameraMacFeature;

/// The phone's microphone as a microphone of the computer: the state the host reads, the first
/// paired phone's microphone preferences, the virtual microphone run on demand (its controller and
/// tasks outlive connections; `close` ends them), and the lip-sync link that keeps the microphone's
/// delay on the camera's latency while the microphone is active (the camera is attached first).
class MicrophoneWiring final : public WiringOf<MicMacFeature> {
public:
    /// Stop delay of the virtual microphone.
    static constexpr Nanoseconds stopDelay = std::chrono::seconds(10);
    /// Period of the lip-sync link between camera latency and microphone delay.
    static constexpr Nanoseconds lipSyncPeriod = std::chrono::milliseconds(500);

    /// `cameraStates`: the camera's state as the host reads it (the panel shows whether it is live).
    MicrophoneWiring(std::shared_ptr<const WiringServices> services,
                     std::shared_ptr<Broadcaster<CameraStreamState>> cameraStates);

    AsyncStream<MicStreamState> updates() { return out_->stream(); }
    /// The first paired phone's preferences and their settings file (blocking reads).
    std::vector<std::string> phoneSettingsKeys(std::string_view deviceID) const override;
    std::string settingsFile() const;
    MicPreferences preferences() const;

    std::shared_ptr<PhoneFeature> attach(ConnectionContext& context) override;
    void follow(ConnectionContext& context) override;
    Awaitable<void> close() override;

    /// Stores the preferences and sends their settings to a running stream; false when the store
    /// could not write them (nothing is sent then).
    Awaitable<bool> setPreferences(MicPreferences preferences);
    /// The settings section as JSON: decoded, then as `setPreferences`.
    Awaitable<bool> setSection(std::string json);
    Awaitable<void> start(std::shared_ptr<MicOutput> output, bool takeOver);
    Awaitable<void> stop();
    Awaitable<void> takeOver();
    Awaitable<void> enable(std::shared_ptr<VirtualMicrophone> microphone);
    Awaitable<void> disable();
    Awaitable<std::string> panelJSON();

private:
    Awaitable<MicPreferences> readPreferences();
    /// The controller's start action: the microphone into `output` with the stored settings.
    Awaitable<bool> startOnDemand(std::shared_ptr<MicOutput> output);
    /// Hops onto the strand: the follower's call after each published state.
    Awaitable<void> changed(MicStreamState state);
    Task lipSyncTask(std::shared_ptr<CameraMacFeature> camera, std::shared_ptr<MicMacFeature> microphone);

    const std::shared_ptr<Broadcaster<CameraStreamState>> cameraStates_;
    const std::shared_ptr<Broadcaster<MicStreamState>> out_ =
        std::make_shared<Broadcaster<MicStreamState>>(MicStreamState::idle());

    // On the strand.
    bool closed_ = false;
    std::shared_ptr<MicOutput> output_;
    std::shared_ptr<OnDemand> demand_;
    std::vector<Task> tasks_;
};

} // namespace velmora
