// Finding and opening the virtual webcam on a video loopback device, and the plain picture sink the
// phone camera falls back to.

#include "VelmoraCAPI/CAPIDevices.h"

#include "VelmoraCore/LogField.h"
#include "VelmoraWebcam/WebcamDevice.h"
#include "VelmoraWebcam/WebcamSink.h"

#include <optional>
#include <string>
#include <utility>

namespace velmora {

namespace {

// The webcam as the C side keeps it: the loopback device behind the desktop client's seam.
class LoopbackWebcam final : public WebcamOutput {
public:
    explicit LoopbackWebcam(std::shared_ptr<WebcamDevice> device) : device_(std::move(device)) {}

    void submit(DecodedFrame frame) override { device_->submit(std::move(frame)); }
    AsyncStream<int> readerUpdates() override { return device_->readerUpdates(); }
    void setPlaceholder(CameraPlaceholder placeholder) override { device_->setPlaceholder(placeholder); }
    void setOrientation(CameraOrientation orientation) override { device_->setOrientation(orientation); }
    void setPlaceholderImage(CameraPlaceholder kind, std::span<const std::uint8_t> rgba, int width,
                             int height, int stride) override {
        // A picture of another size has been refused by the C function already.
        device_->setPlaceholderImage(kind, rgba, width, height, stride);
    }
    void close() override { device_->close(); }

private:
    const std::shared_ptr<WebcamDevice> device_;
};

class Loopback {
public:
    Loopback(LoopbackPlaces places, RedactingLogger log) : places_(std::move(places)), log_(std::move(log)) {}

    // The host's path, or the first device labelled as the virtual camera.
    std::optional<std::string> pathFor(const char* path) const {
        if (path) return std::string(path);
        return WebcamSink::find(places_.sysfs);
    }

    // The loopback device at `path` prepared as the webcam, or none (logged).
    std::shared_ptr<WebcamDevice> device(const std::string& path, PicturePresented presented) const {
        int error = 0;
        std::unique_ptr<LoopbackNode> node =
            places_.openNode ? places_.openNode(path, error) : V4L2LoopbackNode::open(path, error);
        if (!node) {
            log_.warn("webcam.cannot_open", LogField::id("errno", error));
            return nullptr;
        }
        try {
            return WebcamDevice::open(std::move(node), std::move(presented),
                                      WebcamDevice::Dependencies{.clock = places_.clock, .log = log_});
        } catch (const WebcamDevice::OpenError& failure) {
            log_.warn("webcam.not_a_video_device", LogField::id("errno", failure.error()));
            return nullptr;
        }
    }

    // The plain sink on `path`, or none (logged).
    std::shared_ptr<FramePresenting> plainSink(const std::string& path, PicturePresented presented) const {
        try {
            return WebcamSink::open(path, std::move(presented));
        } catch (const WebcamSink::OpenError& failure) {
            log_.warn("webcam.sink_cannot_open", LogField::id("errno", failure.error()));
            return nullptr;
        }
    }

private:
    const LoopbackPlaces places_;
    const RedactingLogger log_;
};

} // namespace

void openLoopbackDevices(DeviceOpeners& devices, LoopbackPlaces places, RedactingLogger log) {
    auto loopback = std::make_shared<const Loopback>(std::move(places), log.child("webcam"));
    devices.webcam = [loopback](const char* path,
                                PicturePresented presented) -> std::shared_ptr<WebcamOutput> {
        const auto found = loopback->pathFor(path);
        if (!found) return nullptr;
        auto device = loopback->device(*found, std::move(presented));
        if (!device) return nullptr;
        return std::make_shared<LoopbackWebcam>(std::move(device));
    };
    // The camera stream owns what is opened here: its last reference goes when the stream stops or
    // is replaced, and a device closes itself then (reader thread ended, descriptors released).
    devices.sink = [loopback](const char* path,
                              PicturePresented presented) -> std::shared_ptr<FramePresenting> {
        const auto found = loopback->pathFor(path);
        if (!found) return nullptr;
        if (auto device = loopback->device(*found, presented)) return device;
        return loopback->plainSink(*found, std::move(presented));
    };
}

} // namespace velmora
