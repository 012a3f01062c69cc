// The virtual webcam and the host's camera preview: both run the phone camera on demand through
// one fan-out; a preview counts as one more reader of the webcam.

#include "VelmoraDesktop/DesktopClientConnection.h"

#include "FeatureCamera/CameraMacFeature.h"

namespace velmora {

std::shared_ptr<OnDemand> DesktopClient::makeCameraDemand(std::shared_ptr<FramePresenting> sink) {
    std::weak_ptr<DesktopClient> weak = weak_from_this();
    // Both actions hold the client weakly: an enabled webcam does not keep a dropped client alive.
    auto start = [weak, sink]() -> Awaitable<bool> {
        auto self = weak.lock();
        if (!self) co_return false;
        auto body = [self, sink]() -> Awaitable<bool> {
            auto read = [self] { return self->cameraPreferences(); };
            const auto preferences = co_await self->offStrand(std::move(read));
            try {
                const auto state =
                    co_await self->startCameraOnActor(self->webcamFacing_, preferences.controls, false, sink);
                co_return state.isActive();
            } catch (const DesktopError&) {
                // No connection: nothing started; the controller tries again at the next change.
                co_return false;
            }
        };
        co_return co_await self->onActor(std::move(body));
    };
    auto stop = [weak]() -> Awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->stopCamera();
    };
    return OnDemand::create(env_.executor, {.sleeper = env_.sleeper,
                                            .stopAfter = cameraStopDelay,
                                            .start = std::move(start),
                                            .stop = std::move(stop),
                                            .log = log_.child("webcam")});
}

Awaitable<void> DesktopClient::enableWebcam(std::shared_ptr<VirtualCamera> camera,
                                            std::optional<CameraLensInfo::Facing> facing) {
    auto self = shared_from_this();
    return onActor([self, camera = std::move(camera), facing]() -> Awaitable<void> {
        co_await self->disableWebcamOnActor();
        // A preview shown on its own now counts as one reader of the webcam instead.
        co_await self->endPreviewOnly(false);
        if (self->closed_) co_return;
        self->webcamFacing_ = facing;
        self->webcamCamera_ = camera;
        auto demand = self->makeCameraDemand(std::make_shared<CameraFanOut>(camera, self->cameraPreview_));
        self->webcamDemand_ = demand;
        auto read = [self] { return self->cameraPreferences(); };
        const auto preferences = co_await self->offStrand(std::move(read));
        camera->setOrientation(self->shownOrientationFor(preferences));

        std::weak_ptr<DesktopClient> weak = self;
        auto counts = camera->readerUpdates();
        self->webcamTasks_.push_back(
            Task::spawn(self->env_.executor, [weak, counts = std::move(counts)]() mutable -> Awaitable<void> {
                while (auto count = co_await counts.next()) {
                    auto client = weak.lock();
                    if (!client) continue;
                    co_await client->setAppReaders(*count);
                }
            }));
        auto sessions = self->sessionReady_->stream();
        self->webcamTasks_.push_back(
            Task::spawn(self->env_.executor,
                        [camera, demand, sessions = std::move(sessions)]() mutable -> Awaitable<void> {
                            while (auto up = co_await sessions.next()) {
                                // The picture first, then the controller: a reader sees the placeholder at
                                // once.
                                camera->setPlaceholder(*up ? CameraPlaceholder::starting
                                                           : CameraPlaceholder::notConnected);
                                co_await demand->connected(*up);
                            }
                        }));
    });
}

Awaitable<void> DesktopClient::setAppReaders(int count) {
    auto self = shared_from_this();
    return onActor([self, count]() -> Awaitable<void> {
        self->appReaders_ = count;
        auto demand = self->webcamDemand_;
        if (!demand) co_return;
        const int readers = count + (self->cameraPreview_->get() ? 1 : 0);
        co_await demand->readers(readers);
    });
}

Awaitable<void> DesktopClient::disableWebcam() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> { co_await self->disableWebcamOnActor(); });
}

Awaitable<void> DesktopClient::disableWebcamOnActor() {
    auto tasks = std::exchange(webcamTasks_, {});
    for (auto& task : tasks)
        task.cancel();
    for (auto& task : tasks)
        co_await task.join();
    auto demand = std::exchange(webcamDemand_, nullptr);
    webcamCamera_.reset();
    appReaders_ = 0;
    if (demand) co_await demand->close();
    // Stopped whoever started it: a camera that runs into another sink (the preview shown on its own,
    // say) would keep it, since a start of a running camera changes nothing. Enabling the webcam comes
    // through here first, so its controller then starts the camera afresh into the fan-out that feeds
    // both the webcam and the preview.
    if (auto* connection = connection_.get()) {
        auto camera = connection->camera;
        co_await camera->stop();
    }
}

Awaitable<void> DesktopClient::endPreviewOnly(bool stopCamera) {
    if (!previewOnly_) co_return;
    auto task = std::move(*previewOnly_);
    previewOnly_.reset();
    co_await task.cancelAndJoin();
    if (auto demand = std::exchange(previewDemand_, nullptr)) co_await demand->close();
    if (!stopCamera) co_return;
    if (auto* connection = connection_.get()) {
        auto camera = connection->camera;
        co_await camera->stop();
    }
}

Awaitable<void> DesktopClient::takeOverWebcam() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        if (!self->webcamCamera_) co_return;
        // Straight into the webcam, with the default controls: what the user asked for is the
        // camera back, whatever the stored preferences say.
        // Named first: a braced temporary must not be built inside the co_await (docs/ARCHITECTURE.md).
        const CameraControls defaults;
        co_await self->startCameraOnActor(self->webcamFacing_, defaults, true, self->webcamCamera_);
    });
}

Awaitable<void> DesktopClient::setWebcamFacing(CameraLensInfo::Facing facing) {
    auto self = shared_from_this();
    return onActor([self, facing]() -> Awaitable<void> {
        self->webcamFacing_ = facing;
        co_await self->switchCamera(facing);
    });
}

Awaitable<void> DesktopClient::setCameraPreview(std::shared_ptr<FramePresenting> preview) {
    auto self = shared_from_this();
    return onActor([self, preview = std::move(preview)]() -> Awaitable<void> {
        self->cameraPreview_->set(preview);
        if (auto demand = self->webcamDemand_) {
            co_await demand->readers(self->appReaders_ + (preview ? 1 : 0));
            co_return;
        }
        if (preview && !self->previewOnly_ && !self->closed_) {
            auto demand =
                self->makeCameraDemand(std::make_shared<CameraFanOut>(nullptr, self->cameraPreview_));
            self->previewDemand_ = demand;
            auto sessions = self->sessionReady_->stream();
            self->previewOnly_.emplace(Task::spawn(
                self->env_.executor, [demand, sessions = std::move(sessions)]() mutable -> Awaitable<void> {
                    while (auto up = co_await sessions.next())
                        co_await demand->connected(*up);
                }));
            co_await demand->readers(1);
        } else if (!preview) {
            co_await self->endPreviewOnly(true);
        }
    });
}

} // namespace velmora
