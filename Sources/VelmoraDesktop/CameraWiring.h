#pragma once

#include "FeatureCamera/CameraMacFeature.h"
#include "VelmoraDesktop/CameraFanOut.h"
#include "VelmoraDesktop/CameraPreferences.h"
#include "VelmoraDesktop/ChangeCounter.h"
#include "VelmoraDesktop/FeatureWiring.h"
#include "VelmoraDesktop/OnDemand.h"
#include "VelmoraDesktop/VirtualDevices.h"

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora {

/// The phone's camera: the state and the panel counter the host reads, the lenses last seen live,
/// the cell through which frame threads report presentations (cleared once the gate closes), the
/// adjustments kept in the first paired phone's camera preferences, and the virtual webcam and the
/// host's preview, which run the camera on demand through one fan-out (a preview counts as one more
/// reader of the webcam). The webcam's and the preview's controllers and tasks outlive connections;
/// `close` ends them.
class CameraWiring final : public WiringOf<CameraMacFeature> {
public:
    /// Stop delay of the webcam's and the preview's camera.
    static constexpr Nanoseconds stopDelay = std::chrono::seconds(3);

    explicit CameraWiring(std::shared_ptr<const WiringServices> services);

    AsyncStream<CameraStreamState> updates() { return out_->stream(); }
    const std::shared_ptr<Broadcaster<CameraStreamState>>& states() const { return out_; }
    AsyncStream<std::int64_t> panelUpdates() { return panelOut_->stream(); }
    /// The first paired phone's camera preferences and their settings file (blocking reads).
    std::vector<std::string> phoneSettingsKeys(std::string_view deviceID) const override;
    std::string settingsFile() const;
    CameraPreferences preferences() const;
    /// A presentation report of a frame thread; never waits.
    void presented(std::uint32_t frameID, std::uint64_t captureUs);

    std::shared_ptr<PhoneFeature> attach(ConnectionContext& context) override;
    void follow(ConnectionContext& context) override;
    void gateClosed() override;
    Awaitable<void> close() override;

    // The camera.
    Awaitable<CameraStreamState> start(std::optional<CameraLensInfo::Facing> facing, CameraControls controls,
                                       bool takeOver, std::shared_ptr<FramePresenting> into);
    Awaitable<void> stop();
    Awaitable<void> switchTo(CameraLensInfo::Facing facing);
    Awaitable<void> update(std::function<void(CameraControls&)> change);
    Awaitable<void> select(std::string lensID, double zoom);
    Awaitable<void> face(CameraLensInfo::Facing facing);
    Awaitable<void> rotate();
    Awaitable<void> mirror(bool on);
    Awaitable<void> focus(double x, double y);
    Awaitable<void> autoFocus();
    Awaitable<CameraOrientation> shownOrientation();
    Awaitable<std::string> panelJSON();

    // The virtual webcam and the preview.
    Awaitable<void> enableWebcam(std::shared_ptr<VirtualCamera> camera,
                                 std::optional<CameraLensInfo::Facing> facing);
    Awaitable<void> disableWebcam();
    Awaitable<void> takeOverWebcam();
    Awaitable<void> setWebcamFacing(CameraLensInfo::Facing facing);
    Awaitable<void> setPreview(std::shared_ptr<FramePresenting> preview);

private:
    /// The shown orientation for these preferences and a camera state, and for the camera's state now.
    static CameraOrientation shownOrientationIn(const CameraPreferences& preferences,
                                                const CameraStreamState& state);
    CameraOrientation shownOrientationFor(const CameraPreferences& preferences) const;
    /// Reads, changes and writes the camera preferences as one step (under `lock_`, on the pool);
    /// the new preferences, or none when the change left a number JSON cannot carry.
    Awaitable<std::optional<CameraPreferences>> edit(std::function<void(CameraPreferences&)> change);
    Awaitable<CameraPreferences> readPreferences();
    Awaitable<void> applyOrientation(const CameraPreferences& preferences);
    Awaitable<void> sendControlsWhenLive(CameraControls controls);
    Awaitable<void> adjustControls(std::function<void(CameraPreferences&)> change);
    /// Hops onto the strand: the follower's call after each published state.
    Awaitable<void> changed(CameraStreamState state);
    std::shared_ptr<OnDemand> makeDemand(std::shared_ptr<FramePresenting> sink);
    /// The controller's start action: the camera into `sink` with the stored controls.
    Awaitable<bool> startOnDemand(std::shared_ptr<FramePresenting> sink);
    Awaitable<void> endPreviewOnly(bool stopCamera);
    Awaitable<void> setAppReaders(int count);

    const std::shared_ptr<Broadcaster<CameraStreamState>> out_ =
        std::make_shared<Broadcaster<CameraStreamState>>(CameraStreamState::idle());
    const std::shared_ptr<ChangeCounter> panelOut_ = std::make_shared<ChangeCounter>();
    // Shared with frame threads and followers (each guards itself).
    const std::shared_ptr<Locked<std::shared_ptr<CameraMacFeature>>> presentedTo_ =
        std::make_shared<Locked<std::shared_ptr<CameraMacFeature>>>();
    const std::shared_ptr<Locked<std::vector<CameraLensInfo>>> knownLenses_ =
        std::make_shared<Locked<std::vector<CameraLensInfo>>>();
    const std::shared_ptr<PreviewSlot> preview_ = std::make_shared<PreviewSlot>();
    // Held across each read-modify-write of the camera preferences.
    std::mutex lock_;

    // On the strand.
    bool closed_ = false;
    std::shared_ptr<VirtualCamera> webcam_;
    std::optional<CameraLensInfo::Facing> webcamFacing_;
    std::shared_ptr<OnDemand> webcamDemand_;
    std::vector<Task> webcamTasks_;
    int appReaders_ = 0;
    std::shared_ptr<OnDemand> previewDemand_;
    std::optional<Task> previewOnly_;
};

} // namespace velmora
