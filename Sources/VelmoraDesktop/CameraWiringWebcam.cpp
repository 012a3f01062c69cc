// The virtual webcam and the host's camera preview: both run the phone camera on demand through
// one fan-out; a preview counts as one more reader of the webcam.

#include "VelmoraDesktop/CameraWiring.h"

namespace velmora {

Awaitable<bool> CameraWiring::startOnDemand(std::shared_ptr<FramePresenting> sink) {
    const auto preferences = co_await readPreferences();
    try {
        const auto state = co_await start(webcamFacing_, preferences.controls, false, sink);
        co_return state.isActive();
    } catch (const DesktopError&) {
        // No connection: nothing started; the controller tries again at the next change.
        co_return false;
    }
}

std::shared_ptr<OnDemand> CameraWiring::makeDemand(std::shared_ptr<FramePresenting> sink) {
    // Both actions hold the wiring weakly: an enabled webcam does not keep a dropped client alive.
    auto start = onStrandWhileAlive(this, [sink](CameraWiring& self) { return self.startOnDemand(sink); });
    auto stop = onStrandWhileAlive(this, [](CameraWiring& self) { return self.stop(); });
    return OnDemand::create(env().executor, {.sleeper = env().sleeper,
                                             .stopAfter = stopDelay,
                                             .start = std::move(start),
                                             .stop = std::move(stop),
                                             .log = services().log.child("webcam")});
}

Awaitable<void> CameraWiring::enableWebcam(std::shared_ptr<VirtualCamera> camera,
                                           std::optional<CameraLensInfo::Facing> facing) {
    co_await disableWebcam();
    // A preview shown on its own now counts as one reader of the webcam instead.
    co_await endPreviewOnly(false);
    if (closed_) co_return;
    webcamFacing_ = facing;
    webcam_ = camera;
    auto demand = makeDemand(std::make_shared<CameraFanOut>(camera, preview_));
    webcamDemand_ = demand;
    const auto preferences = co_await readPreferences();
    camera->setOrientation(shownOrientationFor(preferences));

    auto weak = weakly(this);
    auto counts = camera->readerUpdates();
    webcamTasks_.push_back(
        Task::spawn(env().executor, [weak, counts = std::move(counts)]() mutable -> Awaitable<void> {
            while (auto count = co_await counts.next()) {
                auto self = weak.lock();
                if (!self) continue;
                co_await self->setAppReaders(*count);
            }
        }));
    auto sessions = services().sessionReady->stream();
    webcamTasks_.push_back(Task::spawn(
        env().executor, [camera, demand, sessions = std::move(sessions)]() mutable -> Awaitable<void> {
            while (auto up = co_await sessions.next()) {
                // The picture first, then the controller: a reader sees the placeholder at once.
                camera->setPlaceholder(*up ? CameraPlaceholder::starting : CameraPlaceholder::notConnected);
                co_await demand->connected(*up);
            }
        }));
}

Awaitable<void> CameraWiring::setAppReaders(int count) {
    auto self = weakly(this).lock();
    return onStrand([self, count]() -> Awaitable<void> {
        self->appReaders_ = count;
        auto demand = self->webcamDemand_;
        if (!demand) co_return;
        const int readers = count + (self->preview_->get() ? 1 : 0);
        co_await demand->readers(readers);
    });
}

Awaitable<void> CameraWiring::disableWebcam() {
    auto tasks = std::exchange(webcamTasks_, {});
    for (auto& task : tasks)
        task.cancel();
    for (auto& task : tasks)
        co_await task.join();
    auto demand = std::exchange(webcamDemand_, nullptr);
    webcam_.reset();
    appReaders_ = 0;
    if (demand) co_await demand->close();
    // Stopped whoever started it: a camera that runs into another sink (the preview shown on its own,
    // say) would keep it, since a start of a running camera changes nothing. Enabling the webcam comes
    // through here first, so its controller then starts the camera afresh into the fan-out that feeds
    // both the webcam and the preview.
    if (auto camera = feature_) co_await camera->stop();
}

Awaitable<void> CameraWiring::endPreviewOnly(bool stopCamera) {
    if (!previewOnly_) co_return;
    auto task = std::move(*previewOnly_);
    previewOnly_.reset();
    co_await task.cancelAndJoin();
    if (auto demand = std::exchange(previewDemand_, nullptr)) co_await demand->close();
    if (!stopCamera) co_return;
    if (auto camera = feature_) co_await camera->stop();
}

Awaitable<void> CameraWiring::close() {
    closed_ = true;
    co_await disableWebcam();
    co_await endPreviewOnly(false);
}

Awaitable<void> CameraWiring::takeOverWebcam() {
    if (!webcam_) co_return;
    // Straight into the webcam, with the default controls: what the user asked for is the camera
    // back, whatever the stored preferences say.
    // Named first: a braced temporary must not be built inside the co_await (docs/ARCHITECTURE.md).
    const CameraControls defaults;
    co_await start(webcamFacing_, defaults, true, webcam_);
}

Awaitable<void> CameraWiring::setWebcamFacing(CameraLensInfo::Facing facing) {
    webcamFacing_ = facing;
    co_await switchTo(facing);
}

Awaitable<void> CameraWiring::setPreview(std::shared_ptr<FramePresenting> preview) {
    preview_->set(preview);
    if (auto demand = webcamDemand_) {
        co_await demand->readers(appReaders_ + (preview ? 1 : 0));
        co_return;
    }
    if (preview && !previewOnly_ && !closed_) {
        auto demand = makeDemand(std::make_shared<CameraFanOut>(nullptr, preview_));
        previewDemand_ = demand;
        auto sessions = services().sessionReady->stream();
        previewOnly_.emplace(Task::spawn(
            env().executor, [demand, sessions = std::move(sessions)]() mutable -> Awaitable<void> {
                while (auto up = co_await sessions.next())
                    co_await demand->connected(*up);
            }));
        co_await demand->readers(1);
    } else if (!preview) {
        co_await endPreviewOnly(true);
    }
}

} // namespace velmora
