#pragma once

#include "VelmoraSession/Discovery.h"
#include "VelmoraSession/ServiceResolver.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class AvahiCore;

/// Discovery and service resolution through the Avahi daemon: browses for "_velmora._tcp", resolves
/// every instance the browser reports and keeps the addresses and TXT records in a table.
///
/// Construction never fails and never blocks: when the daemon (or the system bus) is absent, every
/// browse stream holds the empty list and address look-ups answer empty lists; the services appear once
/// the daemon runs. Losing the daemon publishes an empty list and reconnects at once; any other client
/// failure is retried after `retryDelay`. It only browses and resolves, and logs nothing.
class AvahiDiscovery final : public Discovery, public ServiceResolver {
public:
    static constexpr std::string_view serviceType = "_velmora._tcp";
    static constexpr std::chrono::milliseconds defaultRetryDelay{5000};

    explicit AvahiDiscovery(std::chrono::milliseconds retryDelay = defaultRetryDelay);
    /// Shuts Avahi down; waits for a callback in progress.
    ~AvahiDiscovery() override;

    AvahiDiscovery(const AvahiDiscovery&) = delete;
    AvahiDiscovery& operator=(const AvahiDiscovery&) = delete;

    /// A new stream of the complete list of services, sorted by name; the current list comes first.
    AsyncStream<std::vector<DiscoveredService>> browse() override;

    /// The addresses of the instance named `name` in dialling order (IPv4, other IPv6, IPv6 link-local
    /// with its interface), from what is already resolved; an empty list when none is.
    Awaitable<std::vector<HostPort>> addresses(std::string name) override;

private:
    std::shared_ptr<AvahiCore> core_;
};

} // namespace velmora
