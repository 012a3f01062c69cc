/*
 * Ties the mirroring feature of one connection to the host. `attach` builds the feature and puts
 * it into a shared cell, `follow` forwards its states, and `gateClosed` empties the cell. The
 * host's start, stop and stats calls use `feature_`, while frame threads reach the feature only
 * through the cell. `follow` reads `feature_` unchecked, so it has to run after `attach`.
 */
#include "VelmoraDesktop/MirroringWiring.h"

#include "FeatureControl/ControlMacFeature.h"
#include "FeatureMirroring/MirrorSettings.h"
#include "VelmoraDesktop/ConnectionFollowers.h"

namespace velmora {

using namespace std::chrono_literals;

MirroringWiring::MirroringWiring(std::shared_ptr<const WiringServices> services,
                                 std::shared_ptr<DesktopInput> input)
    : WiringOf(std::move(services), "mirror"), input_(std::move(input)) {}

std::shared_ptr<PhoneFeature> MirroringWiring::attach(ConnectionContext& context) {
    auto mirror = MirrorMacFeature::create(
        env().executor, {.hub = context.hub,
                         .makeDecoder = services().platform.videoDecoder,
                         .nowUs = [clock = env().clock] { return clock->monotonicMicros(); },
                         .tickInterval = 2ms,
                         .startTimeout = 60s,
                         .sleeper = env().sleeper,
                         .blocking = env().pool,
                         .log = log_});
    // Has to come before the next line, which moves `mirror` away.
    presentedTo_->set(mirror);
    return attached(std::move(mirror));
}

void MirroringWiring::follow(ConnectionContext& context) {
    // Remote control is attached after mirroring: its input follows the stream.
    auto control = context.feature<ControlMacFeature>();
    // The actions hold shared pointers instead of `this`, so they stay valid for as long as the
    // follower keeps them.
    Followers::MirrorActions actions{
        .setVideoSize = [input = input_](double width, double height) { input->setVideoSize(width, height); },
        .mirrorLive = [control] { control->mirrorLive(); },
        .mirrorEnded = [control] { control->mirrorEnded(); }};
    context.followers.push_back(
        Followers::followMirror(feature_->stateUpdates(), out_, context.gate, std::move(actions)));
}

void MirroringWiring::gateClosed() {
    presentedTo_->set(nullptr);
}

void MirroringWiring::presented(std::uint32_t frameID, std::uint64_t captureUs) {
    // The local pointer keeps the feature alive through the call even if `gateClosed` empties the
    // cell meanwhile. The time comes from the same clock as the feature's `nowUs`.
    if (auto mirror = presentedTo_->get())
        mirror->presented(frameID, captureUs, env().clock->monotonicMicros());
}

Awaitable<MirrorState> MirroringWiring::start(bool takeOver, std::shared_ptr<FramePresenting> presenter) {
    // A copy, because `feature_` may change while this coroutine waits: the start and the state
    // returned below then belong to the same feature.
    auto mirror = feature_;
    if (!mirror) throw DesktopError::notConnected();
    const auto settings = co_await services().loadSetting("mirroring.json", MirrorSettings{});
    // Only the profile and the frame rate come from the stored settings.
    MirrorRequest request{.profile = settings.profile,
                          .maxShortEdge = 0,
                          .maxFps = settings.maxFps,
                          .hevcLowLatencyDecode = false,
                          .displayRefreshHz = 0,
                          .takeOver = takeOver};
    co_await mirror->start(request, presenter);
    co_return mirror->currentState();
}

Awaitable<void> MirroringWiring::stop() {
    if (auto mirror = feature_) co_await mirror->stop();
}

Awaitable<std::optional<MirrorStats>> MirroringWiring::stats() {
    auto mirror = feature_;
    if (!mirror) co_return std::nullopt;
    co_return mirror->stats();
}

} // namespace velmora
