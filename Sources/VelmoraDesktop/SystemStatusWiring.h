#pragma once

#include "FeatureSystemStatus/SystemStatusMacFeature.h"
#include "VelmoraDesktop/FeatureWiring.h"

namespace velmora {

/// The phone's system status: the availability the host reads, which outlives connections, and
/// whether the host watches it; each connection's feature polls while it does.
class SystemStatusWiring final : public WiringOf<SystemStatusMacFeature> {
public:
    explicit SystemStatusWiring(std::shared_ptr<const WiringServices> services);

    AsyncStream<SystemStatusAvailability> updates() { return out_->stream(); }

    std::shared_ptr<PhoneFeature> attach(ConnectionContext& context) override;
    Awaitable<void> close() override;

    /// Ends watching and, when `on`, watches again from the current session on.
    Awaitable<void> watch(bool on);

private:
    const std::shared_ptr<Broadcaster<SystemStatusAvailability>> out_ =
        std::make_shared<Broadcaster<SystemStatusAvailability>>(SystemStatusAvailability::loading());
    bool watching_ = false;
    bool closed_ = false;
};

} // namespace velmora
