#pragma once

// The Linux devices a handle opens for the camera and microphone functions: the virtual webcam that
// video applications read, the plain picture sink the phone camera can be started into, and the
// virtual microphone. The desktop client only sees them through its seams (`VirtualCamera`,
// `FramePresenting`, `VirtualMicrophone`); what the C side needs beyond those is here.

#include "FeatureCamera/CameraPlaceholder.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraDesktop/VirtualDevices.h"
#include "VelmoraWebcam/LoopbackNode.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace velmora {

/// Reports that a device has written a phone picture: its frame id and capture time (microseconds),
/// on the thread that handed the picture to the device.
using PicturePresented = std::function<void(std::uint32_t frameID, std::uint64_t captureUs)>;

/// An open virtual webcam.
class WebcamOutput : public VirtualCamera {
public:
    /// A host picture to show for `kind`: RGBA, `width` by `height` pixels, rows of `stride` bytes.
    /// The bytes are read during the call only.
    virtual void setPlaceholderImage(CameraPlaceholder kind, std::span<const std::uint8_t> rgba, int width,
                                     int height, int stride) = 0;
    /// Closes the device; pictures submitted later are dropped.
    virtual void close() = 0;
};

/// An open virtual microphone.
class MicrophoneOutput : public VirtualMicrophone {
public:
    /// Removes the device.
    virtual void close() = 0;
};

/// How a handle finds and opens its devices; each answers null when there is no such device. `path`
/// is the host's device path, or null to search for the virtual camera device.
struct DeviceOpeners {
    /// The webcam that `velmora_webcam_enable` keeps.
    std::function<std::shared_ptr<WebcamOutput>(const char* path, PicturePresented presented)> webcam;
    /// The device `velmora_camera_start` starts the phone camera into: a webcam, or failing that a
    /// plain picture sink on the same path.
    std::function<std::shared_ptr<FramePresenting>(const char* path, PicturePresented presented)> sink;
    /// The virtual microphone that `velmora_mic_enable` keeps.
    std::function<std::shared_ptr<MicrophoneOutput>()> microphone;
};

/// Where the webcam openers find loopback devices and how they reach one. Tests point them at a
/// folder laid out as sysfs and at nodes of their own, since the loopback module cannot be loaded
/// everywhere; the plain picture sink always opens the path itself.
struct LoopbackPlaces {
    /// Searched for the device labelled as the virtual camera when the host gives no path.
    std::filesystem::path sysfs = "/sys/class/video4linux";
    /// Opens the node at a path, or answers nothing with the system error number set; the real V4L2
    /// node when empty.
    std::function<std::unique_ptr<LoopbackNode>(const std::string& path, int& error)> openNode;
    /// Times the placeholder pictures; the system's monotonic clock when null.
    std::shared_ptr<const DeviceClock> clock;
};

/// Makes `devices` open its webcam and picture sink on the loopback devices `places` describes. The
/// path the host gives is trusted input (the host runs in this process). Each opener blocks (sysfs
/// reads, the device's requests); a device that cannot be opened is logged on `log` as one line
/// with its system error number, and answered with none.
void openLoopbackDevices(DeviceOpeners& devices, LoopbackPlaces places, RedactingLogger log);

/// The openers of the Linux devices; what they cannot open is logged on `log`.
DeviceOpeners linuxDevices(const RedactingLogger& log);

/// The PipeWire virtual microphone "velmora_microphone" ("Velmora Microphone"); null when no PipeWire
/// daemon can be reached or the node cannot be made.
std::shared_ptr<MicrophoneOutput> pipeWireMicrophone();

} // namespace velmora
