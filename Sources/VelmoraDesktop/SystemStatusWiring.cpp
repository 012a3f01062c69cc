/*
 * Carries the host's wish to watch the phone's status across connections: `watch` stores it,
 * `attach` hands it to each new feature, and `close` clears it for good.
 */
#include "VelmoraDesktop/SystemStatusWiring.h"

namespace velmora {

SystemStatusWiring::SystemStatusWiring(std::shared_ptr<const WiringServices> services)
    : WiringOf(std::move(services), "status") {}

std::shared_ptr<PhoneFeature> SystemStatusWiring::attach(ConnectionContext&) {
    return attached(SystemStatusMacFeature::create(
        env().executor, {.sleeper = env().sleeper, .out = out_, .watching = watching_, .log = log_}));
}

Awaitable<void> SystemStatusWiring::watch(bool on) {
    // After `close` a late request counts as off, so `watching_` cannot become true again.
    if (closed_) on = false;
    watching_ = on;
    if (auto status = feature_) {
        co_await status->watch(on);
    } else if (on) {
        // No session without a connection: what was live is now the last known status.
        SystemStatusMacFeature::sessionEnded(*out_);
    }
}

Awaitable<void> SystemStatusWiring::close() {
    closed_ = true;
    watching_ = false;
    co_return;
}

} // namespace velmora
