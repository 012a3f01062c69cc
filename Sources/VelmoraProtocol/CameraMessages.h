#pragma once

// The desktop's side of the camera messages: the controls and lenses as the camera feature keeps them,
// their conversion to and from the wire's thousandths and 16-bit coordinates, the start request, and
// the reading of the phone's answers and stop notices.

#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/Generated/camera.pb.h"
#include "VelmoraProtocol/MirroringMessages.h"
#include "VelmoraProtocol/WireEnum.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using VLCameraLens = v1::CameraLens;
using VLCameraSettings = v1::CameraSettings;
using VLCameraStart = v1::CameraStart;
using VLCameraStarted = v1::CameraStarted;
using VLCameraControl = v1::CameraControl;
using VLCameraStop = v1::CameraStop;
using VLCameraStopped = v1::CameraStopped;
using VLCameraFacing = v1::CameraFacing;

/// A focus point: x and y from 0 to 1, measured from the left and the top edge of the picture as the
/// phone sends it.
struct CameraFocusPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const CameraFocusPoint&, const CameraFocusPoint&) = default;
};

/// The camera feature's controls. No focus point means automatic focus.
struct CameraControls {
    std::string lensID;
    double zoom = 1.0;
    bool torch = false;
    bool stabilization = false;
    std::optional<CameraFocusPoint> focus;
    friend bool operator==(const CameraControls&, const CameraControls&) = default;
};

/// One lens as the camera feature keeps it. Zoom factors are real numbers (1.0 means 1x).
struct CameraLensInfo {
    enum class Facing { back, front };
    std::string id;
    Facing facing = Facing::back;
    double minZoom = 0;
    double maxZoom = 0;
    std::vector<double> stops;
    bool torch = false;
    std::uint32_t sensorOrientation = 0;
    friend bool operator==(const CameraLensInfo&, const CameraLensInfo&) = default;
};

/// Why the camera stream stopped. `name` is the other computer's name for `held` and `takenOver` and
/// empty for every other kind.
struct CameraStopReason {
    enum class Kind {
        held,
        takenOver,
        stoppedOnPhone,
        cameraInUse,
        cameraError,
        permissionDenied,
        unavailable,
        sessionLost,
        timedOut,
    };
    Kind kind = Kind::cameraError;
    std::string name;

    static CameraStopReason held(std::string by) { return {Kind::held, std::move(by)}; }
    static CameraStopReason takenOver(std::string by) { return {Kind::takenOver, std::move(by)}; }
    static CameraStopReason of(Kind kind) { return {kind, {}}; }
    friend bool operator==(const CameraStopReason&, const CameraStopReason&) = default;
};

/// What a CameraStarted tells the desktop: the stream, the lenses in the phone's order and the
/// controls in effect. Absent config or settings read as their defaults (an H.264 stream of 0 by 0
/// pixels; no lens, zoom 1.0, automatic focus).
struct CameraStartedInfo {
    /// What is kept of a CameraStarted for the stream's life: phones have a handful of lenses with a
    /// few zoom stops each, and ids of a few dozen bytes; beyond these the phone is refused the room.
    /// Lenses past `maxLenses`, and any whose id is longer than `maxLensIDBytes`, are left out; zoom
    /// stops past `maxZoomStops` are dropped.
    static constexpr std::size_t maxLenses = 16;
    static constexpr std::size_t maxZoomStops = 16;
    static constexpr std::size_t maxLensIDBytes = 256;

    StreamInfo stream;
    std::vector<CameraLensInfo> lenses;
    CameraControls controls;
    friend bool operator==(const CameraStartedInfo&, const CameraStartedInfo&) = default;
};

/// The picture the desktop asks the camera for.
struct CameraRequest {
    static constexpr std::uint32_t width = 1920;
    static constexpr std::uint32_t height = 1080;
    static constexpr std::uint32_t maxFps = 30;
};

/// A zoom factor in thousandths, rounded to the nearest integer with halves away from zero. Negative
/// factors and a factor that is not a number give 0 (which `cameraZoom` reads back as 1x), and
/// factors beyond the field's range its largest value.
std::uint32_t cameraZoomMilli(double zoom);
/// A received zoom in thousandths as a factor; 0 reads as 1x.
double cameraZoom(std::uint32_t zoomMilli);
/// A focus coordinate limited to [0, 1], times 65535, rounded with halves away from zero; a
/// coordinate that is not a number gives 0.
std::uint32_t cameraFocusCoordinate(double coordinate);

/// The wire form of the controls; the defaults give a CameraSettings holding only zoom_milli 1000.
VLCameraSettings cameraSettings(const CameraControls& controls);
/// The controls that a received CameraSettings states.
CameraControls cameraControls(const VLCameraSettings& settings);

/// A lens as the feature keeps it: FRONT faces front, every other number (unspecified and unknown
/// ones included) faces back; zoom values are divided by 1000.
CameraLensInfo cameraLensInfo(const VLCameraLens& lens);
/// The first lens facing `side`, the lens the desktop names when its controls hold no lens id or the
/// user switches sides.
std::optional<CameraLensInfo> firstLensFacing(std::span<const CameraLensInfo> lenses,
                                              CameraLensInfo::Facing side);

/// Everything the desktop reads of a CameraStarted.
CameraStartedInfo cameraStartedInfo(const VLCameraStarted& started);

/// The CameraStart request: the controls, 1920 by 1080 at up to 30 frames per second, H.264 as the
/// only decodable codec, and the take-over flag.
VLCameraStart makeCameraStart(const CameraControls& controls, bool takeOver);
/// The CameraControl request carrying the complete new set of controls.
VLCameraControl makeCameraControl(const CameraControls& controls);

/// The stop reason that a CameraStopped notice reports.
CameraStopReason cameraStopReason(const VLCameraStopped& stopped);

/// The stop reason of a CameraStart refused by an error reply: BUSY with a holder is held by that
/// computer, BUSY without one means the camera is in use, PERMISSION_REQUIRED is permission denied,
/// any other code is unavailable.
CameraStopReason cameraStartRefusal(std::int32_t errorCode, std::string_view holderName);

/// How the answer to a CameraStart ends the start: what `camera_started` carries, the refusal of an
/// error reply, and unavailable for any other body or none. (A start with no answer in time is
/// `timedOut`; any other failure of the request is `unavailable`.)
std::expected<CameraStartedInfo, CameraStopReason> cameraStartOutcome(const VLEnvelope& answer);

} // namespace velmora

VELMORA_WIRE_ENUM(::velmora::v1::CameraFacing);
VELMORA_WIRE_ENUM(::velmora::v1::CameraStopped::Reason);
