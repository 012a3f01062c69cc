#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraSession/HostPort.h"

#include <string>
#include <vector>

namespace velmora {

/// Resolving an mDNS service instance name to the addresses at which it can be dialled.
///
/// addresses(name) never fails: it gives the addresses in the order in which they should be tried,
/// and an empty list when the name cannot be resolved now. Implementations accept calls from any
/// thread and from several callers at once.
class ServiceResolver {
public:
    virtual ~ServiceResolver() = default;
    virtual Awaitable<std::vector<HostPort>> addresses(std::string name) = 0;
};

} // namespace velmora
