#pragma once

#include "FeatureControl/ControlMacFeature.h"
#include "VelmoraDesktop/DesktopInput.h"
#include "VelmoraDesktop/FeatureWiring.h"

namespace velmora {

/// Remote control: its availability as the host reads it, and each connection's feature as the sink
/// of the input front end (taken away once the connection's gate closes). Remote control sends on
/// the mirroring link and hears its acknowledgements through mirroring's side channel, so mirroring
/// is attached first; each holds the other weakly.
class ControlWiring final : public WiringOf<ControlMacFeature> {
public:
    ControlWiring(std::shared_ptr<const WiringServices> services, std::shared_ptr<DesktopInput> input);

    AsyncStream<ControlAvailability> updates() { return out_->stream(); }

    std::shared_ptr<PhoneFeature> attach(ConnectionContext& context) override;
    void follow(ConnectionContext& context) override;
    void gateClosed() override;

private:
    const std::shared_ptr<DesktopInput> input_;
    const std::shared_ptr<Broadcaster<ControlAvailability>> out_ =
        std::make_shared<Broadcaster<ControlAvailability>>(ControlAvailability::unknown);
};

} // namespace velmora
