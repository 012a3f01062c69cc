// The phone's camera as the hosts drive it: starting and stopping, lenses, the adjustments kept in
// the per-phone camera preferences, the orientation the webcam shows and the camera panel. The
// webcam and the preview are in CameraWiringWebcam.cpp.

#include "VelmoraDesktop/CameraWiring.h"

#include "FeatureCamera/CameraControlsDocument.h"
#include "VelmoraDesktop/ConnectionFollowers.h"
#include "VelmoraDesktop/DesktopShellTexts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace velmora {

using namespace std::chrono_literals;

namespace {

/// The live stream's description, or none. Points into `state`: keep the state in a variable.
const CameraStreamInfo* liveInfo(const CameraStreamState&& state) = delete;
// The deleted overload above catches temporaries, so `liveInfo(camera->currentState())` does not
// compile instead of returning a pointer into a state that is already gone.
const CameraStreamInfo* liveInfo(const CameraStreamState& state) {
    const auto* live = std::get_if<CameraStreamState::Live>(&state.value);
    return live ? &live->info : nullptr;
}

// The first match in list order wins. It is returned as a copy, so the result stays valid when
// `lenses` was a temporary.
std::optional<CameraLensInfo> firstOfFacing(const std::vector<CameraLensInfo>& lenses,
                                            CameraLensInfo::Facing facing) {
    const auto found = std::ranges::find(lenses, facing, &CameraLensInfo::facing);
    if (found == lenses.end()) return std::nullopt;
    return *found;
}

std::string_view facingWord(CameraLensInfo::Facing facing) {
    return facing == CameraLensInfo::Facing::front ? "front" : "back";
}

nlohmann::json orientationJSON(const CameraOrientation& orientation) {
    return {{"rotation", orientation.rotation}, {"mirrored", orientation.mirrored}};
}

} // namespace

CameraWiring::CameraWiring(std::shared_ptr<const WiringServices> services)
    : WiringOf(std::move(services), "camera") {}

// Builds its key with the same prefix as `settingsFile`, but for the phone it is given; the two
// must change together.
std::vector<std::string> CameraWiring::phoneSettingsKeys(std::string_view deviceID) const {
    return {perPhoneKey("camera-", deviceID)};
}

std::string CameraWiring::settingsFile() const {
    return perPhoneKey("camera-", services().firstDeviceID());
}

CameraPreferences CameraWiring::preferences() const {
    return services().settings->value(settingsFile(), CameraPreferences{});
}

// The settings read blocks, so it runs off the strand. The strong reference keeps this object
// alive until the read is done.
Awaitable<CameraPreferences> CameraWiring::readPreferences() {
    auto read = [self = weakly(this).lock()] { return self->preferences(); };
    return services().offStrand(std::move(read));
}

std::shared_ptr<PhoneFeature> CameraWiring::attach(ConnectionContext& context) {
    auto camera = CameraMacFeature::create(
        env().executor, {.hub = context.hub,
                         .makeDecoder = services().platform.videoDecoder,
                         .nowUs = [clock = env().clock] { return clock->monotonicMicros(); },
                         .tickInterval = 2ms,
                         .startTimeout = 60s,
                         .slowStartAfter = 2s,
                         .sleeper = env().sleeper,
                         .blocking = env().pool,
                         .log = log_});
    // From here on `presented` can reach the feature from frame threads, which must not touch
    // `feature_` because that belongs to the strand.
    presentedTo_->set(camera);
    return attached(std::move(camera));
}

void CameraWiring::follow(ConnectionContext& context) {
    // The follower holds the wiring weakly: it does not keep it alive, and a state that arrives
    // after its end is dropped.
    auto weak = weakly(this);
    auto changed = [weak](const CameraStreamState& state) -> Awaitable<void> {
        if (auto self = weak.lock()) co_await self->changed(state);
    };
    context.followers.push_back(Followers::followCamera(feature_->stateUpdates(), out_, knownLenses_,
                                                        context.gate, std::move(changed)));
}

// Later presentation reports find an empty cell and are dropped; a report already under way keeps
// its own reference to the feature.
void CameraWiring::gateClosed() {
    presentedTo_->set(nullptr);
}

void CameraWiring::presented(std::uint32_t frameID, std::uint64_t captureUs) {
    if (auto camera = presentedTo_->get())
        camera->presented(frameID, captureUs, env().clock->monotonicMicros());
}

// --- The camera --------------------------------------------------------------------------------------

Awaitable<CameraStreamState> CameraWiring::start(std::optional<CameraLensInfo::Facing> facing,
                                                 CameraControls controls, bool takeOver,
                                                 std::shared_ptr<FramePresenting> into) {
    // The local reference keeps the feature alive across the suspensions below, during which
    // `feature_` may change.
    auto camera = feature_;
    if (!camera) throw DesktopError::notConnected();
    std::optional<CameraLensInfo::Facing> wanted;
    // An explicit lens wins over `facing`. If no lens of that facing is known yet, the ID stays
    // empty and the phone chooses; `wanted` remembers the request so that it can be corrected once
    // the stream is live. Example: front is asked for with no known lenses, the phone goes live on
    // a back lens, and the block below switches to the first front lens it reports.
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
            // A live stream whose lens cannot be resolved is treated like one of the wrong facing.
            if (!lens || lens->facing != *wanted) {
                if (auto other = firstOfFacing(info->lenses, *wanted)) {
                    // Starts from the live controls and replaces the lens alone, so the other
                    // adjustments are sent unchanged.
                    auto switched = info->controls;
                    switched.lensID = other->id;
                    co_await camera->control(std::move(switched));
                }
            }
        }
    }
    // Read again, because the switch above may have changed the state since it was taken.
    co_return camera->currentState();
}

Awaitable<void> CameraWiring::stop() {
    if (auto camera = feature_) co_await camera->stop();
}

// Changes the running stream only and leaves the stored preferences alone, unlike `face`. Without
// a connection, a live stream or a lens of that facing, nothing happens.
Awaitable<void> CameraWiring::switchTo(CameraLensInfo::Facing facing) {
    auto camera = feature_;
    if (!camera) co_return;
    const auto state = camera->currentState();
    const auto* info = liveInfo(state);
    if (!info) co_return;
    auto lens = firstOfFacing(info->lenses, facing);
    if (!lens) co_return;
    auto controls = info->controls;
    controls.lensID = lens->id;
    co_await camera->control(std::move(controls));
}

// --- Adjustments ---------------------------------------------------------------------------------------

Awaitable<std::optional<CameraPreferences>>
CameraWiring::edit(std::function<void(CameraPreferences&)> change) {
    // Runs on the pool, not on the strand, so `change` must carry what it needs by value and must
    // not touch strand state. It also runs under `lock_`, which is not recursive, so it must not
    // start another locked edit and wait for it.
    auto step = [self = weakly(this).lock(),
                 change = std::move(change)]() -> std::optional<CameraPreferences> {
        // Covers the read as well as the write. Otherwise, of two edits at once, say torch and
        // mirror, the later write would put back the old value of the other. `preferences()` takes
        // no lock itself, so calling it here cannot deadlock.
        std::lock_guard lock(self->lock_);
        auto preferences = self->preferences();
        change(preferences);
        // JSON cannot carry a number that is not finite, and the phone must not receive one.
        if (!isFinite(preferences.controls)) return std::nullopt;
        self->services().settings->set(self->settingsFile(), preferences);
        return preferences;
    };
    auto edited = co_await services().offStrand(std::move(step));
    if (!edited) {
        log_.warn("camera.controls_refused");
        co_return std::nullopt;
    }
    // Bumped only after the write, so a host that reads the panel in response finds the new
    // values.
    panelOut_->bump();
    co_return edited;
}

// Orientation is applied on the desktop side, to the webcam; nothing is sent to the phone.
Awaitable<void> CameraWiring::applyOrientation(const CameraPreferences& preferences) {
    if (webcam_) webcam_->setOrientation(shownOrientationFor(preferences));
    panelOut_->bump();
    co_return;
}

// When nothing is live the adjustment is not lost: `adjustControls` has stored it already, and an
// on-demand start reads the stored controls.
Awaitable<void> CameraWiring::sendControlsWhenLive(CameraControls controls) {
    auto camera = feature_;
    if (!camera) co_return;
    const auto state = camera->currentState();
    if (!liveInfo(state)) co_return;
    co_await camera->control(std::move(controls));
}

// Stores first, then sends the complete stored controls, not just the changed field. A refused
// edit sends nothing.
Awaitable<void> CameraWiring::adjustControls(std::function<void(CameraPreferences&)> change) {
    auto edited = co_await edit(std::move(change));
    if (edited) co_await sendControlsWhenLive(edited->controls);
}

Awaitable<void> CameraWiring::update(std::function<void(CameraControls&)> change) {
    auto step = [change = std::move(change)](CameraPreferences& preferences) {
        change(preferences.controls);
    };
    co_await adjustControls(std::move(step));
}

Awaitable<void> CameraWiring::select(std::string lensID, double zoom) {
    // Taken on the strand before the hop, so the step works on one fixed list.
    const auto lenses = knownLenses_->get();
    auto step = [lenses, lensID, zoom](CameraPreferences& preferences) {
        const auto known = std::ranges::find(lenses, lensID, &CameraLensInfo::id);
        // A lens without a torch turns it off; an unknown lens leaves it as it was.
        if (known != lenses.end() && !known->torch) preferences.controls.torch = false;
        preferences.controls.lensID = lensID;
        preferences.controls.zoom = zoom;
        // Back to automatic focus, since a stored point would otherwise carry over to the newly
        // chosen lens.
        preferences.controls.focus.reset();
    };
    co_await adjustControls(std::move(step));
}

Awaitable<void> CameraWiring::face(CameraLensInfo::Facing facing) {
    // Kept even when no lens of this facing is known yet: the next on-demand start passes it on,
    // where it counts if the stored controls name no lens.
    webcamFacing_ = facing;
    auto lens = firstOfFacing(knownLenses_->get(), facing);
    if (!lens) co_return;
    co_await select(lens->id, 1.0);
}

Awaitable<void> CameraWiring::rotate() {
    // Advances from the value read under the lock, so two quick calls turn the picture two steps
    // rather than one.
    auto step = [](CameraPreferences& preferences) {
        preferences.orientation = preferences.orientation.next();
    };
    auto edited = co_await edit(std::move(step));
    if (edited) co_await applyOrientation(*edited);
}

Awaitable<void> CameraWiring::mirror(bool on) {
    auto step = [on](CameraPreferences& preferences) { preferences.orientation.mirrored = on; };
    auto edited = co_await edit(std::move(step));
    if (edited) co_await applyOrientation(*edited);
}

Awaitable<void> CameraWiring::focus(double x, double y) {
    // Must come before the clamping below, which would let NaN through and quietly turn infinity
    // into an edge of the picture.
    if (!std::isfinite(x) || !std::isfinite(y)) {
        log_.warn("camera.focus_refused");
        co_return;
    }
    // The point is mapped back through the orientation shown when the user tapped.
    const auto state = feature_ ? feature_->currentState() : CameraStreamState::idle();
    // Taps outside the picture move to its edge: x = 1.2 becomes 1.0 and y = -0.1 becomes 0.0. The
    // camera state is the one captured above, while the orientation comes from the preferences
    // read under the lock.
    auto step = [state, x = std::clamp(x, 0.0, 1.0), y = std::clamp(y, 0.0, 1.0)](CameraPreferences& p) {
        const auto [sx, sy] = shownOrientationIn(p, state).sourcePoint(x, y);
        p.controls.focus = CameraFocusPoint{sx, sy};
    };
    co_await adjustControls(std::move(step));
}

Awaitable<void> CameraWiring::autoFocus() {
    auto step = [](CameraPreferences& preferences) { preferences.controls.focus.reset(); };
    co_await adjustControls(std::move(step));
}

// --- Orientation and the panel -----------------------------------------------------------------------

CameraOrientation CameraWiring::shownOrientationIn(const CameraPreferences& preferences,
                                                   const CameraStreamState& state) {
    const auto* info = liveInfo(state);
    if (!info) return preferences.orientation;
    const auto lens = info->lens();
    if (!lens) return preferences.orientation;
    // The stored orientation is relative to the first back lens. With a back sensor at 90 and a
    // front one at 270, the front lens gives `forLens(270, 90)` and the back lens `forLens(90,
    // 90)`. A phone without a back lens uses the live lens as its own reference.
    const auto back = firstOfFacing(info->lenses, CameraLensInfo::Facing::back);
    const auto reference = back ? back->sensorOrientation : lens->sensorOrientation;
    return preferences.orientation.forLens(lens->sensorOrientation, reference);
}

CameraOrientation CameraWiring::shownOrientationFor(const CameraPreferences& preferences) const {
    if (!feature_) return preferences.orientation;
    return shownOrientationIn(preferences, feature_->currentState());
}

Awaitable<CameraOrientation> CameraWiring::shownOrientation() {
    // The preferences come first because reading them suspends; the camera state is then taken
    // after the wait and is current.
    const auto preferences = co_await readPreferences();
    co_return shownOrientationFor(preferences);
}

Awaitable<std::string> CameraWiring::panelJSON() {
    const auto preferences = co_await readPreferences();
    // Must outlive `info`, which points into it, and must not be reassigned after that pointer is
    // taken.
    auto state = CameraStreamState::idle();
    if (auto camera = feature_) state = camera->currentState();
    const auto* info = liveInfo(state);
    nlohmann::json lenses = nlohmann::json::array();
    // These are the lenses last seen live, so the panel can offer them while the camera is off.
    for (const auto& lens : knownLenses_->get()) {
        lenses.push_back({{"id", lens.id},
                          {"facing", facingWord(lens.facing)},
                          {"minZoom", lens.minZoom},
                          {"maxZoom", lens.maxZoom},
                          {"stops", lens.stops},
                          {"torch", lens.torch}});
    }
    // While live, the controls are those the stream reports; otherwise they are the stored ones.
    // "orientation" is the stored choice, "shown" the same choice adjusted for the live lens;
    // without a live lens the two are equal.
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
}

Awaitable<void> CameraWiring::changed(CameraStreamState state) {
    auto self = weakly(this).lock();
    return onStrand([self, state = std::move(state)]() -> Awaitable<void> {
        const auto preferences = co_await self->readPreferences();
        // A new state may mean another lens, and with it another shown orientation, even though
        // the preferences are unchanged.
        co_await self->applyOrientation(preferences);
        // A stream that ended without its controller's stop (refused, stopped on the phone) is
        // started again at the next change of readers instead of being taken as running.
        if (std::holds_alternative<CameraStreamState::Stopped>(state.value)) {
            // Each controller is held by a local reference, because disabling the webcam or ending
            // the preview may clear the member while this waits.
            if (auto demand = self->webcamDemand_) co_await demand->streamEnded();
            if (auto demand = self->previewDemand_) co_await demand->streamEnded();
        }
    });
}

} // namespace velmora
