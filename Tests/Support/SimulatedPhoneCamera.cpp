/*
 * Plays the phone's side of the camera protocol for tests through three handlers registered on the
 * simulated server. A start or control request is recorded, reduced to settings the chosen lens
 * can meet, and answered with the resulting state, while the shared video object runs the stream
 * itself. A refused start, or a control without a running stream, gets an error instead. mutex_
 * guards the settings, the refusal and the recorded requests; the stop count is atomic and needs
 * no lock.
 */
#include "Support/SimulatedPhoneCamera.h"

#include "VelmoraProtocol/SessionVocabulary.h"

#include <algorithm>

namespace velmora::test {

namespace {

// Zoom values are in thousandths, so 1'000 means 1x and 10'000 means 10x.
VLCameraLens makeLens(std::string id, VLCameraFacing facing, std::uint32_t minZoom, std::uint32_t maxZoom,
                      std::vector<std::uint32_t> stops, bool torch, std::uint32_t sensor) {
    VLCameraLens lens;
    lens.set_id(std::move(id));
    lens.set_facing(facing);
    lens.set_min_zoom_milli(minZoom);
    lens.set_max_zoom_milli(maxZoom);
    for (const auto stop : stops)
        lens.add_lens_zooms_milli(stop);
    lens.set_torch(torch);
    lens.set_sensor_orientation(sensor);
    return lens;
}

} // namespace

std::vector<VLCameraLens> SimulatedPhoneCamera::defaultLenses() {
    return {makeLens("0", v1::CAMERA_FACING_BACK, 1'000, 10'000, {1'000, 2'000, 5'000}, true, 90),
            makeLens("1", v1::CAMERA_FACING_FRONT, 1'000, 2'000, {1'000}, false, 270)};
}

SimulatedPhoneCamera::SimulatedPhoneCamera(SimulatedPhoneServer& server, SimulatedPhoneVideo& video)
    : SimulatedPhoneCamera(server, video, Options{}) {}

SimulatedPhoneCamera::SimulatedPhoneCamera(SimulatedPhoneServer& server, SimulatedPhoneVideo& video,
                                           Options options)
    : server_(server), video_(video), options_(std::move(options)) {
    video.serveOn(server);
    // The acknowledgement is read, extended and put back, so what the server already announces is
    // kept; the search stops the capability from being listed twice.
    auto ack = server.helloAck();
    if (std::ranges::find(ack.capabilities(), Capabilities::camera) == ack.capabilities().end())
        ack.add_capabilities(std::string(Capabilities::camera));
    server.setHelloAck(ack);
    server.on(VLEnvelope::kCameraStart, [this](const VLEnvelope& received) {
        {
            // The lock must end with this block, because answerStart takes mutex_ again and a
            // std::mutex is not recursive. Recording comes before the refusal check, so starts()
            // includes refused requests.
            std::lock_guard lock(mutex_);
            starts_.push_back(received.camera_start());
            if (refusal_) return PhoneAction::replyError(*refusal_, "refused", holder_);
        }
        return PhoneAction::reply(answerStart(received.camera_start()));
    });
    server.on(VLEnvelope::kCameraControl, [this](const VLEnvelope& received) {
        {
            std::lock_guard lock(mutex_);
            controls_.push_back(received.camera_control());
        }
        // A control that arrives while nothing streams has been recorded by now, but settings_
        // stays as it was.
        if (!video_.streaming(RtStream::camera))
            return PhoneAction::replyError(v1::NOT_FOUND, "the camera is not running");
        return PhoneAction::reply(answerControl(received.camera_control()));
    });
    server.on(VLEnvelope::kCameraStop, [this](const VLEnvelope&) {
        ++stops_;
        video_.stopStreaming(RtStream::camera);
        return PhoneAction::ignore();
    });
}

// The refusal applies to each later start until this is called with no code; a stream that is
// already running is not touched.
void SimulatedPhoneCamera::refuseWith(std::optional<VLErrorCode> code, std::string holder) {
    std::lock_guard lock(mutex_);
    refusal_ = code;
    holder_ = std::move(holder);
}

void SimulatedPhoneCamera::stopFromPhone(VLCameraStopped::Reason reason, std::string takenOverBy) {
    // The stream ends before the notice goes out, so a computer reacting to the notice finds it
    // already stopped.
    video_.stopStreaming(RtStream::camera);
    VLEnvelope notice;
    notice.mutable_camera_stopped()->set_reason(reason);
    notice.mutable_camera_stopped()->set_taken_over_by(std::move(takenOverBy));
    server_.send(notice);
}

VLCameraSettings SimulatedPhoneCamera::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

std::vector<VLCameraStart> SimulatedPhoneCamera::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

std::vector<VLCameraControl> SimulatedPhoneCamera::controls() const {
    std::lock_guard lock(mutex_);
    return controls_;
}

// Starts from a copy of the request and corrects only what the lens cannot do. With the default
// lenses, asking lens "1" for zoom 5'000 and torch gives zoom 2'000 and no torch.
VLCameraSettings SimulatedPhoneCamera::apply(const VLCameraSettings& wanted) const {
    VLCameraSettings applied = wanted;
    const auto& lenses = options_.lenses;
    auto lens = std::ranges::find(lenses, wanted.lens_id(), &VLCameraLens::id);
    if (lens == lenses.end()) lens = lenses.begin();
    // Still at the end after the fallback means the lens list is empty: there is nothing to limit
    // the settings by, so only the lens id is dropped.
    if (lens == lenses.end()) {
        applied.clear_lens_id();
        return applied;
    }
    applied.set_lens_id(lens->id());
    // Zero counts as no zoom requested and becomes 1x before the range is applied.
    const auto zoom = wanted.zoom_milli() == 0 ? 1'000u : wanted.zoom_milli();
    // std::clamp requires its upper bound not to be below its lower one; the inner max keeps that
    // true for a lens whose maximum is under its minimum.
    applied.set_zoom_milli(
        std::clamp(zoom, lens->min_zoom_milli(), std::max(lens->min_zoom_milli(), lens->max_zoom_milli())));
    applied.set_torch(wanted.torch() && lens->torch());
    if (!wanted.focus_point_set()) {
        applied.clear_focus_x();
        applied.clear_focus_y();
    }
    return applied;
}

// Takes the configuration from the video object as it is now, so a start must change the stream
// and its rotation before calling this.
VLEnvelope SimulatedPhoneCamera::started() const {
    VLEnvelope reply;
    auto* started = reply.mutable_camera_started();
    *started->mutable_config() = video_.config(RtStream::camera);
    for (const auto& lens : options_.lenses)
        *started->add_lenses() = lens;
    *started->mutable_settings() = settings_;
    return reply;
}

VLEnvelope SimulatedPhoneCamera::answerStart(const VLCameraStart& start) {
    // Held to the end, so the settings, the epoch and the reply all belong to the same start.
    std::lock_guard lock(mutex_);
    settings_ = apply(start.settings());
    // Stays 0, meaning no rotation, when there is no lens to take an orientation from.
    std::uint32_t sensor = 0;
    if (const auto lens = std::ranges::find(options_.lenses, settings_.lens_id(), &VLCameraLens::id);
        lens != options_.lenses.end())
        sensor = lens->sensor_orientation();
    // A fresh stream: a new epoch, pictures as the sensor delivers them, turned by its orientation.
    video_.changeStream(CodecKind::h264, options_.width, options_.height, ++epoch_, RtStream::camera);
    video_.setRotation(sensor, RtStream::camera);
    video_.startStreaming(RtStream::camera);
    return started();
}

// Replaces the settings only; the running stream is not restarted and keeps its epoch.
VLEnvelope SimulatedPhoneCamera::answerControl(const VLCameraControl& control) {
    std::lock_guard lock(mutex_);
    settings_ = apply(control.settings());
    return started();
}

} // namespace velmora::test
