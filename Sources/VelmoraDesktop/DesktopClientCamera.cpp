// The phone's camera as the hosts drive it: starting and stopping, lenses, the adjustments kept in
// the per-phone camera preferences, the orientation the webcam shows and the camera panel.

#include "VelmoraDesktop/DesktopClientConnection.h"

#include "FeatureCamera/CameraControlsDocument.h"
#include "FeatureCamera/CameraMacFeature.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

/// The live stream's description, or none. Points into `state`: keep the state in a variable.
const CameraStreamInfo* liveInfo(const CameraStreamState&& state) = delete;
// The deleted rvalue overload above makes a call such as liveInfo(camera->currentState()) fail to
// compile, because the returned pointer would outlive the temporary it points into. That is why
// callers store the state in a local first.
const CameraStreamInfo* liveInfo(const CameraStreamState& state) {
    const auto* live = std::get_if<CameraStreamState::Live>(&state.value);
    return live ? &live->info : nullptr;
}

// The earliest match in list order wins, so of two back lenses the one listed first is taken. The
// result is a copy and does not depend on how long the passed list lives.
std::optional<CameraLensInfo> firstOfFacing(const std::vector<CameraLensInfo>& lenses,
                                            CameraLensInfo::Facing facing) {
    const auto found = std::ranges::find(lenses, facing, &CameraLensInfo::facing);
    if (found == lenses.end()) return std::nullopt;
    return *found;
}

// Whatever is not front is written as "back". The view points at a string literal, so it never
// dangles.
std::string_view facingWord(CameraLensInfo::Facing facing) {
    return facing == CameraLensInfo::Facing::front ? "front" : "back";
}

// nlohmann turns this brace list into an object, not an array, because each element is a pair that
// begins with a string.
nlohmann::json orientationJSON(const CameraOrientation& orientation) {
    return {{"rotation", orientation.rotation}, {"mirrored", orientation.mirrored}};
}

} // namespace

// `self` in the closure holds the client for as long as the closure exists, so a caller may drop
// its own reference while the start is pending. The methods below that hop to the actor do the
// same.
Awaitable<CameraStreamState> DesktopClient::startCamera(std::optional<CameraLensInfo::Facing> facing,
                                                        CameraControls controls, bool takeOver,
                                                        std::shared_ptr<FramePresenting> into) {
    auto self = shared_from_this();
    return onActor([self, facing, controls = std::move(controls), takeOver,
                    into = std::move(into)]() -> Awaitable<CameraStreamState> {
        co_return co_await self->startCameraOnActor(facing, controls, takeOver, into);
    });
}

// The facing is a wish that counts only when the controls name no lens. It is tried twice: before
// the start from the lenses already known, and after it from the lenses the live stream reports.
// Without a connection this throws, whereas stopping or switching then does nothing.
Awaitable<CameraStreamState> DesktopClient::startCameraOnActor(std::optional<CameraLensInfo::Facing> facing,
                                                               CameraControls controls, bool takeOver,
                                                               std::shared_ptr<FramePresenting> into) {
    auto* connection = connection_.get();
    if (!connection) throw DesktopError::notConnected();
    // Taken out before the first suspension, so that nothing after an await reads `connection`: a
    // disconnect may have moved it out and destroyed it by then.
    auto camera = connection->camera;
    std::optional<CameraLensInfo::Facing> wanted;
    // An explicit lens ID wins over the facing; `wanted` then stays empty and the check after the
    // start is skipped. If no known lens has the facing, the ID stays empty and the phone picks.
    if (controls.lensID.empty() && facing) {
        wanted = facing;
        if (auto lens = firstOfFacing(knownLenses_->get(), *facing)) controls.lensID = lens->id;
    }
    co_await camera->start(controls, into, takeOver);
    if (wanted) {
        // The phone chose (or kept) a lens of the other facing: switch to the one asked for.
        const auto state = camera->currentState();
        if (const auto* info = liveInfo(state)) {
            const auto lens = info->lens();
            // A stream whose current lens cannot be resolved counts as a mismatch too. Asked for
            // front with no lens resolved, it is switched as long as its own list has a front
            // lens; otherwise it keeps running as it is.
            if (!lens || lens->facing != *wanted) {
                if (auto other = firstOfFacing(info->lenses, *wanted)) {
                    // Starts from the controls the stream runs with now, so only the lens changes.
                    auto switched = info->controls;
                    switched.lensID = other->id;
                    co_await camera->control(std::move(switched));
                }
            }
        }
    }
    // Read afresh, since `state` above dates from before a possible switch.
    co_return camera->currentState();
}

Awaitable<void> DesktopClient::stopCamera() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        if (auto* connection = self->connection_.get()) {
            auto camera = connection->camera;
            co_await camera->stop();
        }
    });
}

// Acts on the running stream alone: the lens comes from the stream's own list and nothing is
// written to the preferences, unlike cameraFacing. With no connection, no live stream or no lens
// of that facing it returns quietly.
Awaitable<void> DesktopClient::switchCamera(CameraLensInfo::Facing facing) {
    auto self = shared_from_this();
    return onActor([self, facing]() -> Awaitable<void> {
        auto* connection = self->connection_.get();
        if (!connection) co_return;
        auto camera = connection->camera;
        const auto state = camera->currentState();
        const auto* info = liveInfo(state);
        if (!info) co_return;
        auto lens = firstOfFacing(info->lenses, facing);
        if (!lens) co_return;
        auto controls = info->controls;
        controls.lensID = lens->id;
        co_await camera->control(std::move(controls));
    });
}

// --- Adjustments ---------------------------------------------------------------------------------------

Awaitable<std::optional<CameraPreferences>>
DesktopClient::editCamera(std::function<void(CameraPreferences&)> change) {
    // Every stored adjustment passes through here. The read, the change and the write happen under
    // one lock, so two edits running at once cannot lose each other's result. `change` runs off
    // the strand with the lock held, so it should work only on the preferences it is given and on
    // values captured beforehand.
    auto self = shared_from_this();
    auto edit = [self, change = std::move(change)]() -> std::optional<CameraPreferences> {
        std::lock_guard lock(self->cameraLock_);
        auto preferences = self->cameraPreferences();
        change(preferences);
        // JSON cannot carry a number that is not finite, and the phone must not receive one.
        if (!isFinite(preferences.controls)) return std::nullopt;
        // Reached only by an accepted edit; a refused one is dropped whole and the stored document
        // stays as it was.
        self->settings_->set(self->cameraFile(), preferences);
        return preferences;
    };
    auto edited = co_await offStrand(std::move(edit));
    if (!edited) {
        log_.warn("camera.controls_refused");
        co_return std::nullopt;
    }
    cameraPanelOut_->bump();
    co_return edited;
}

Awaitable<void> DesktopClient::applyOrientation(const CameraPreferences& preferences) {
    // The orientation is applied on the computer, to the webcam's picture; no control goes to the
    // phone for it. The panel is bumped here as well as in editCamera because cameraChanged
    // arrives without any edit.
    if (webcamCamera_) webcamCamera_->setOrientation(shownOrientationFor(preferences));
    cameraPanelOut_->bump();
    co_return;
}

// Without a live stream the controls are not sent, but the edit that led here is already stored.
Awaitable<void> DesktopClient::sendControlsWhenLive(CameraControls controls) {
    auto* connection = connection_.get();
    if (!connection) co_return;
    auto camera = connection->camera;
    const auto state = camera->currentState();
    if (!liveInfo(state)) co_return;
    co_await camera->control(std::move(controls));
}

// Stores first and sends second, so what the phone receives is the complete set of controls just
// saved, not only the field that changed. A refused edit sends nothing.
Awaitable<void> DesktopClient::adjustControls(std::function<void(CameraPreferences&)> change) {
    auto edited = co_await editCamera(std::move(change));
    if (edited) co_await sendControlsWhenLive(edited->controls);
}

Awaitable<void> DesktopClient::cameraUpdate(std::function<void(CameraControls&)> change) {
    auto self = shared_from_this();
    return onActor([self, change = std::move(change)]() -> Awaitable<void> {
        // Narrows the edit to the controls, leaving the orientation out of the caller's reach.
        auto edit = [change](CameraPreferences& preferences) { change(preferences.controls); };
        co_await self->adjustControls(std::move(edit));
    });
}

Awaitable<void> DesktopClient::cameraSelect(std::string lensID, double zoom) {
    auto self = shared_from_this();
    return onActor([self, lensID = std::move(lensID), zoom]() -> Awaitable<void> {
        // Read on the actor and captured by value, because the edit itself runs off the strand.
        const auto lenses = self->knownLenses_->get();
        auto edit = [lenses, lensID, zoom](CameraPreferences& preferences) {
            const auto known = std::ranges::find(lenses, lensID, &CameraLensInfo::id);
            // A lens without a torch turns it off; an unknown lens leaves it as it was.
            if (known != lenses.end() && !known->torch) preferences.controls.torch = false;
            preferences.controls.lensID = lensID;
            preferences.controls.zoom = zoom;
            // A focus point belongs to the picture of the lens it was set on, so choosing a lens
            // drops it.
            preferences.controls.focus.reset();
        };
        co_await self->adjustControls(std::move(edit));
    });
}

Awaitable<void> DesktopClient::cameraFacing(CameraLensInfo::Facing facing) {
    auto self = shared_from_this();
    return onActor([self, facing]() -> Awaitable<void> {
        // Set before the lookup, so the choice is remembered even when no lens of that facing is
        // known yet and the method stops below.
        self->webcamFacing_ = facing;
        auto lens = firstOfFacing(self->knownLenses_->get(), facing);
        if (!lens) co_return;
        co_await self->cameraSelect(lens->id, 1.0);
    });
}

// Rotating changes only the orientation, so it goes through editCamera and applyOrientation and
// skips the step that sends controls to the phone. A refused edit leaves the webcam's picture as
// it was.
Awaitable<void> DesktopClient::cameraRotate() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        auto edit = [](CameraPreferences& preferences) {
            preferences.orientation = preferences.orientation.next();
        };
        auto edited = co_await self->editCamera(std::move(edit));
        if (edited) co_await self->applyOrientation(*edited);
    });
}

Awaitable<void> DesktopClient::cameraMirror(bool on) {
    auto self = shared_from_this();
    return onActor([self, on]() -> Awaitable<void> {
        // Sets the given value instead of toggling, so repeating a call changes nothing further.
        auto edit = [on](CameraPreferences& preferences) { preferences.orientation.mirrored = on; };
        auto edited = co_await self->editCamera(std::move(edit));
        if (edited) co_await self->applyOrientation(*edited);
    });
}

Awaitable<void> DesktopClient::cameraFocus(double x, double y) {
    auto self = shared_from_this();
    return onActor([self, x, y]() -> Awaitable<void> {
        // Must come before the clamp: NaN passes through std::clamp unchanged, and an infinity
        // would become an edge of the picture and focus there.
        if (!std::isfinite(x) || !std::isfinite(y)) {
            self->log_.warn("camera.focus_refused");
            co_return;
        }
        // The point is mapped back through the orientation shown when the user tapped.
        const auto state =
            self->connection_ ? self->connection_->camera->currentState() : CameraStreamState::idle();
        // The coordinates are fractions of the shown picture, limited to its edges: 1.3 becomes
        // 1.0 and -0.2 becomes 0.0. The stream state was captured on the actor, while `p` is the
        // document as read under the edit's lock.
        auto edit = [self, state, x = std::clamp(x, 0.0, 1.0),
                     y = std::clamp(y, 0.0, 1.0)](CameraPreferences& p) {
            // The state is handed in, so the mapping does not touch connection_ from off the
            // strand.
            const auto [sx, sy] = self->shownOrientationIn(p, state).sourcePoint(x, y);
            p.controls.focus = CameraFocusPoint{sx, sy};
        };
        co_await self->adjustControls(std::move(edit));
    });
}

Awaitable<void> DesktopClient::cameraAutoFocus() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        auto edit = [](CameraPreferences& preferences) { preferences.controls.focus.reset(); };
        co_await self->adjustControls(std::move(edit));
    });
}

// --- Orientation and the panel -----------------------------------------------------------------------

CameraOrientation DesktopClient::shownOrientationIn(const CameraPreferences& preferences,
                                                    const CameraStreamState& state) {
    // The stored orientation is kept relative to the first back lens. For the lens in use, forLens
    // receives that lens's sensor orientation and the reference; with no back lens in the list,
    // the lens serves as its own reference. With nothing live, the stored orientation is returned
    // unchanged.
    const auto* info = liveInfo(state);
    if (!info) return preferences.orientation;
    const auto lens = info->lens();
    if (!lens) return preferences.orientation;
    const auto back = firstOfFacing(info->lenses, CameraLensInfo::Facing::back);
    const auto reference = back ? back->sensorOrientation : lens->sensorOrientation;
    return preferences.orientation.forLens(lens->sensorOrientation, reference);
}

// Reads connection_, so it belongs on the actor; edits running off the strand use
// shownOrientationIn instead.
CameraOrientation DesktopClient::shownOrientationFor(const CameraPreferences& preferences) const {
    const auto* connection = connection_.get();
    if (!connection) return preferences.orientation;
    return shownOrientationIn(preferences, connection->camera->currentState());
}

Awaitable<CameraOrientation> DesktopClient::shownOrientation() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<CameraOrientation> {
        auto read = [self] { return self->cameraPreferences(); };
        const auto preferences = co_await self->offStrand(std::move(read));
        // The stream state is looked up after the read has suspended, so it is the state of this
        // moment and not of the call.
        co_return self->shownOrientationFor(preferences);
    });
}

Awaitable<std::string> DesktopClient::cameraPanelJSON() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<std::string> {
        auto read = [self] { return self->cameraPreferences(); };
        const auto preferences = co_await self->offStrand(std::move(read));
        // Idle stands in when there is no connection; the panel is then built from the preferences
        // and the known lenses.
        auto state = CameraStreamState::idle();
        if (auto* connection = self->connection_.get()) state = connection->camera->currentState();
        const auto* info = liveInfo(state);
        nlohmann::json lenses = nlohmann::json::array();
        for (const auto& lens : self->knownLenses_->get()) {
            lenses.push_back({{"id", lens.id},
                              {"facing", facingWord(lens.facing)},
                              {"minZoom", lens.minZoom},
                              {"maxZoom", lens.maxZoom},
                              {"stops", lens.stops},
                              {"torch", lens.torch}});
        }
        // While live, "controls" are those the stream reports, otherwise the stored ones.
        // "orientation" is the user's stored choice and "shown" is that choice adjusted to the
        // current lens, so the two are equal when nothing is live.
        nlohmann::json panel = {
            {"live", info != nullptr},
            {"width", info ? info->stream.width : 0u},
            {"height", info ? info->stream.height : 0u},
            {"lenses", std::move(lenses)},
            {"controls", toJSON(info ? info->controls : preferences.controls)},
            {"orientation", orientationJSON(preferences.orientation)},
            {"shown", orientationJSON(shownOrientationIn(preferences, state))},
        };
        co_return DesktopShellTexts::encode(panel);
    });
}

// A plain function with no hop to the actor: it reads cameraPresentedTo_ instead of connection_.
// The presentation time is taken here, so any delay before this call counts towards it. With no
// camera set, the report is dropped.
void DesktopClient::cameraPresented(std::uint32_t frameID, std::uint64_t captureUs) {
    if (auto camera = cameraPresentedTo_->get())
        camera->presented(frameID, captureUs, env_.clock->monotonicMicros());
}

// A new state can mean a new lens, so the shown orientation is worked out again. That step reads
// the camera's current state; the `state` passed in only decides whether the demands are told that
// the stream ended.
Awaitable<void> DesktopClient::cameraChanged(CameraStreamState state) {
    auto self = shared_from_this();
    return onActor([self, state = std::move(state)]() -> Awaitable<void> {
        auto read = [self] { return self->cameraPreferences(); };
        const auto preferences = co_await self->offStrand(std::move(read));
        co_await self->applyOrientation(preferences);
        // A stream that ended without its controller's stop (refused, stopped on the phone) is
        // started again at the next change of readers instead of being taken as running.
        if (std::holds_alternative<CameraStreamState::Stopped>(state.value)) {
            // The local copy is used across the await, so a change to the member meanwhile does
            // not affect this call.
            if (auto demand = self->webcamDemand_) co_await demand->streamEnded();
            if (auto demand = self->previewDemand_) co_await demand->streamEnded();
        }
    });
}

} // namespace velmora
