#pragma once

// The phone's camera service on a SimulatedPhoneServer, backed by the camera stream of a
// SimulatedPhoneVideo (the same encoder and packetizer as the screen, its packets marked as the
// camera stream). The hello acknowledgement lists "camera.v1". CameraStart starts the lens the
// settings name (the first listed lens when they name none or one the phone does not have) and is
// answered with the stream's configuration (its rotation is the lens's sensor orientation), every
// lens and the settings in effect; CameraControl changes lens, zoom (kept within the lens's range),
// torch (only on a lens that has one), stabilisation and focus point, and is answered the same way;
// CameraStop stops the stream. The test can refuse starts, stop the camera from the phone, and read
// what the phone was asked and what it applied.
//
// Thread-safe; scripts run on the server's thread.

#include "Support/SimulatedPhoneServer.h"
#include "Support/SimulatedPhoneVideo.h"

#include "VelmoraProtocol/CameraMessages.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class SimulatedPhoneCamera {
public:
    struct Options {
        /// The lenses in the phone's order.
        std::vector<VLCameraLens> lenses = defaultLenses();
        /// The size the camera streams, whatever the computer asks for (small, so tests encode fast).
        int width = 320;
        int height = 180;
    };

    /// A back lens "0" (sensor at 90 degrees, zoom 1x to 10x with stops 1x, 2x, 5x, a torch) and a
    /// front lens "1" (sensor at 270 degrees, zoom 1x to 2x, no torch).
    static std::vector<VLCameraLens> defaultLenses();

    /// Attach before the computer connects.
    SimulatedPhoneCamera(SimulatedPhoneServer& server, SimulatedPhoneVideo& video);
    SimulatedPhoneCamera(SimulatedPhoneServer& server, SimulatedPhoneVideo& video, Options options);

    /// Answers CameraStart with this error instead of starting (none: start again).
    void refuseWith(std::optional<VLErrorCode> code, std::string holder = {});
    /// The phone ends the camera on its side and tells the computer.
    void stopFromPhone(VLCameraStopped::Reason reason, std::string takenOverBy = {});

    /// The settings in effect (the last ones the phone answered with).
    VLCameraSettings settings() const;
    /// Every CameraStart and CameraControl received, in order.
    std::vector<VLCameraStart> starts() const;
    std::vector<VLCameraControl> controls() const;
    std::size_t stopsReceived() const { return stops_.load(); }
    bool streaming() const { return video_.streaming(RtStream::camera); }

private:
    VLEnvelope answerStart(const VLCameraStart& start);
    VLEnvelope answerControl(const VLCameraControl& control);
    /// The settings as the phone applies them to its lenses. Under mutex_.
    VLCameraSettings apply(const VLCameraSettings& wanted) const;
    VLEnvelope started() const; // under mutex_

    SimulatedPhoneServer& server_;
    SimulatedPhoneVideo& video_;
    const Options options_;
    std::atomic<std::size_t> stops_{0};

    mutable std::mutex mutex_;
    std::optional<VLErrorCode> refusal_;
    std::string holder_;
    VLCameraSettings settings_;
    std::uint16_t epoch_ = 0;
    std::vector<VLCameraStart> starts_;
    std::vector<VLCameraControl> controls_;
};

} // namespace velmora::test
