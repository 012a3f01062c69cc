/*
 * Forwards each call to one AvahiCore, started on construction and shut down on destruction;
 * browse streams and address look-ups all read that core's single shared table.
 */
#include "VelmoraLinux/AvahiDiscovery.h"

#include "VelmoraLinux/AvahiCore.h"

namespace velmora {

AvahiDiscovery::AvahiDiscovery(std::chrono::milliseconds retryDelay)
    : core_(std::make_shared<AvahiCore>(retryDelay)) {
    core_->start();
}

AvahiDiscovery::~AvahiDiscovery() {
    core_->shutdown();
}

AsyncStream<std::vector<DiscoveredService>> AvahiDiscovery::browse() {
    return core_->browse();
}

Awaitable<std::vector<HostPort>> AvahiDiscovery::addresses(std::string name) {
    co_return core_->addresses(name);
}

} // namespace velmora
