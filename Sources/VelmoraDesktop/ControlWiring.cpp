/*
 * Joins remote control to the mirroring link and to the desktop's input for one connection.
 * `attach` builds the feature, lets it send through mirroring, feeds it from mirroring's side
 * channel and makes it the input sink; it needs the mirroring feature to be in the context
 * already. `follow` then forwards availability to the host, and `gateClosed` takes the sink away
 * again.
 */
#include "VelmoraDesktop/ControlWiring.h"

#include "FeatureMirroring/MirrorMacFeature.h"
#include "VelmoraDesktop/ConnectionFollowers.h"

namespace velmora {

using namespace std::chrono_literals;

namespace {

/// The remote-control feature as the input front end's sink.
class ControlInput final : public InputControl {
public:
    explicit ControlInput(std::shared_ptr<ControlMacFeature> control) : control_(std::move(control)) {}
    void submit(std::vector<InputDraft> drafts) override { control_->submit(std::move(drafts)); }

private:
    // Held strongly, so the input front end keeps the feature alive until `setControl` replaces
    // this sink.
    const std::shared_ptr<ControlMacFeature> control_;
};

} // namespace

ControlWiring::ControlWiring(std::shared_ptr<const WiringServices> services,
                             std::shared_ptr<DesktopInput> input)
    : WiringOf(std::move(services), "control"), input_(std::move(input)) {}

std::shared_ptr<PhoneFeature> ControlWiring::attach(ConnectionContext& context) {
    auto mirror = context.feature<MirrorMacFeature>();
    std::weak_ptr<MirrorMacFeature> weakMirror = mirror;
    auto control =
        ControlMacFeature::create(env().executor, {.send =
                                                       [weakMirror](RtType type, ByteView payload) {
                                                           // Once mirroring is gone, input still in flight is
                                                           // dropped silently.
                                                           if (auto link = weakMirror.lock())
                                                               link->sendRealtime(type, payload);
                                                       },
                                                   .tickInterval = 8ms,
                                                   .clock = env().clock,
                                                   .sleeper = env().sleeper,
                                                   .log = log_});
    std::weak_ptr<ControlMacFeature> weakControl = control;
    mirror->setSideChannel([weakControl](RtType type, ByteView payload) {
        if (auto sink = weakControl.lock()) sink->onRealtime(type, payload);
    });
    input_->setControl(std::make_shared<ControlInput>(control));
    return attached(std::move(control));
}

void ControlWiring::follow(ConnectionContext& context) {
    // Reads `feature_`, so it has to run after `attach`.
    context.followers.push_back(Followers::forward(feature_->availabilityUpdates(), out_, context.gate));
}

void ControlWiring::gateClosed() {
    // From here on the front end has no sink, and it lets go of its reference to the feature.
    input_->setControl(nullptr);
}

} // namespace velmora
