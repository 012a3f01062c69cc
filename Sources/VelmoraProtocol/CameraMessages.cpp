/*
 * Translates between the desktop's camera types and the protobuf messages. Outgoing controls are
 * clamped and rounded into integer fields, and both the start and the control request build their
 * settings through the same function. Incoming lens lists are cut to fixed limits while they are
 * copied. An answer to a start becomes either the started info or a stop reason, and a later stop
 * notice maps to the same reason type.
 */
#include "VelmoraProtocol/CameraMessages.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {

namespace {

// Every 32-bit integer is exact in a double, so clamping to this bound loses nothing.
constexpr double largestField = std::numeric_limits<std::uint32_t>::max();

/// Rounds a value that is already known to lie in [0, largestField] with halves away from zero. The
/// range check comes first so that the conversion to an integer is always defined.
std::uint32_t roundedField(double value) {
    return static_cast<std::uint32_t>(std::min(std::round(value), largestField));
}

} // namespace

std::uint32_t cameraZoomMilli(double zoom) {
    // Clamping does not catch NaN, since its comparisons are false, and converting NaN to an
    // integer is undefined.
    if (std::isnan(zoom)) return 0;
    // Clamped after the multiplication, so a product that overflows to infinity still ends at the
    // largest value. 2.5 gives 2500; 0.0004 rounds to 0, which reads back as 1x.
    return roundedField(std::clamp(zoom * 1000.0, 0.0, largestField));
}

double cameraZoom(std::uint32_t zoomMilli) {
    return zoomMilli == 0 ? 1.0 : zoomMilli / 1000.0;
}

std::uint32_t cameraFocusCoordinate(double coordinate) {
    if (std::isnan(coordinate)) return 0;
    // 0.5 scales to 32767.5 and becomes 32768; 1.0 becomes 65535.
    return roundedField(std::clamp(coordinate, 0.0, 1.0) * 65535.0);
}

VLCameraSettings cameraSettings(const CameraControls& controls) {
    VLCameraSettings settings;
    settings.set_lens_id(controls.lensID);
    settings.set_zoom_milli(cameraZoomMilli(controls.zoom));
    settings.set_torch(controls.torch);
    settings.set_stabilization(controls.stabilization);
    // The separate flag is needed because a focus at the top left corner has both coordinates 0,
    // the same as fields never set.
    if (controls.focus) {
        settings.set_focus_point_set(true);
        settings.set_focus_x(cameraFocusCoordinate(controls.focus->x));
        settings.set_focus_y(cameraFocusCoordinate(controls.focus->y));
    }
    return settings;
}

CameraControls cameraControls(const VLCameraSettings& settings) {
    CameraControls controls;
    controls.lensID = settings.lens_id();
    controls.zoom = cameraZoom(settings.zoom_milli());
    controls.torch = settings.torch();
    controls.stabilization = settings.stabilization();
    // The round trip is not exact: 0.5 is sent as 32768 and comes back as about 0.500008, so
    // controls read back may compare unequal to those sent.
    if (settings.focus_point_set())
        controls.focus = CameraFocusPoint{settings.focus_x() / 65535.0, settings.focus_y() / 65535.0};
    return controls;
}

CameraLensInfo cameraLensInfo(const VLCameraLens& lens) {
    CameraLensInfo info;
    info.id = lens.id();
    info.facing = lens.facing() == v1::CAMERA_FACING_FRONT ? CameraLensInfo::Facing::front
                                                           : CameraLensInfo::Facing::back;
    // Divided directly rather than through cameraZoom, so a limit of 0 stays 0 instead of turning
    // into 1x.
    info.minZoom = lens.min_zoom_milli() / 1000.0;
    info.maxZoom = lens.max_zoom_milli() / 1000.0;
    // The phone chooses the count, so it is capped before it sizes the allocation; of 20 stops the
    // first 16 are kept.
    const auto stops = std::min<std::size_t>(static_cast<std::size_t>(lens.lens_zooms_milli_size()),
                                             CameraStartedInfo::maxZoomStops);
    info.stops.reserve(stops);
    for (std::size_t i = 0; i < stops; ++i)
        info.stops.push_back(lens.lens_zooms_milli(static_cast<int>(i)) / 1000.0);
    info.torch = lens.torch();
    info.sensorOrientation = lens.sensor_orientation();
    return info;
}

std::optional<CameraLensInfo> firstLensFacing(std::span<const CameraLensInfo> lenses,
                                              CameraLensInfo::Facing side) {
    // The search follows the order of the span, and the match is returned as a copy that does not
    // depend on the caller's list. An empty list gives no lens.
    const auto found = std::ranges::find(lenses, side, &CameraLensInfo::facing);
    if (found == lenses.end()) return std::nullopt;
    return *found;
}

CameraStartedInfo cameraStartedInfo(const VLCameraStarted& started) {
    CameraStartedInfo info;
    info.stream = streamInfo(started.config());
    info.lenses.reserve(
        std::min<std::size_t>(static_cast<std::size_t>(started.lenses_size()), CameraStartedInfo::maxLenses));
    for (const auto& lens : started.lenses()) {
        // Counts the lenses kept, not those seen, so one with an overlong id takes no place. If
        // the first of 18 has a 300-byte id, the second to the seventeenth are kept.
        if (info.lenses.size() == CameraStartedInfo::maxLenses) break;
        if (lens.id().size() > CameraStartedInfo::maxLensIDBytes) continue;
        info.lenses.push_back(cameraLensInfo(lens));
    }
    info.controls = cameraControls(started.settings());
    return info;
}

VLCameraStart makeCameraStart(const CameraControls& controls, bool takeOver) {
    VLCameraStart start;
    *start.mutable_settings() = cameraSettings(controls);
    start.set_width(CameraRequest::width);
    start.set_height(CameraRequest::height);
    start.set_max_fps(CameraRequest::maxFps);
    start.add_decodable_codecs(v1::VIDEO_CODEC_H264);
    start.set_take_over(takeOver);
    return start;
}

VLCameraControl makeCameraControl(const CameraControls& controls) {
    VLCameraControl control;
    *control.mutable_settings() = cameraSettings(controls);
    return control;
}

CameraStopReason cameraStopReason(const VLCameraStopped& stopped) {
    using K = CameraStopReason::Kind;
    switch (stopped.reason()) {
    case VLCameraStopped::STOPPED_ON_PHONE:
        return CameraStopReason::of(K::stoppedOnPhone);
    case VLCameraStopped::CAMERA_IN_USE:
        return CameraStopReason::of(K::cameraInUse);
    case VLCameraStopped::PERMISSION_DENIED:
        return CameraStopReason::of(K::permissionDenied);
    case VLCameraStopped::TAKEN_OVER:
        return CameraStopReason::takenOver(stopped.taken_over_by());
    // Also takes reason numbers this build does not know, which protobuf can deliver in an open
    // enum.
    default:
        return CameraStopReason::of(K::cameraError);
    }
}

CameraStopReason cameraStartRefusal(std::int32_t errorCode, std::string_view holderName) {
    using K = CameraStopReason::Kind;
    // The holder's name matters for BUSY alone; with any other code it is ignored. It is copied
    // into the reason, so the result does not refer to the view's memory.
    if (errorCode == v1::BUSY)
        return holderName.empty() ? CameraStopReason::of(K::cameraInUse)
                                  : CameraStopReason::held(std::string(holderName));
    if (errorCode == v1::PERMISSION_REQUIRED) return CameraStopReason::of(K::permissionDenied);
    return CameraStopReason::of(K::unavailable);
}

std::expected<CameraStartedInfo, CameraStopReason> cameraStartOutcome(const VLEnvelope& answer) {
    // A started body is tested before an error, and the final return covers an answer with
    // neither, so no answer is left without a result.
    if (answer.has_camera_started()) return cameraStartedInfo(answer.camera_started());
    if (answer.has_error())
        return std::unexpected(cameraStartRefusal(answer.error().code(), answer.error().holder_name()));
    return std::unexpected(CameraStopReason::of(CameraStopReason::Kind::unavailable));
}

} // namespace velmora
