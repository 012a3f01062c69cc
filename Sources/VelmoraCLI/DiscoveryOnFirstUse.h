#pragma once

// Service discovery that comes to life only when it is first used. The Avahi client starts
// browsing the network as soon as the daemon answers, so the program makes it only when a person
// asks to connect (the session manager browses then, and the dialler resolves through it), never
// at start-up.

#include "VelmoraSession/Discovery.h"
#include "VelmoraSession/ServiceResolver.h"

#include <functional>
#include <memory>
#include <mutex>

namespace velmora {

class DiscoveryOnFirstUse final : public Discovery, public ServiceResolver {
public:
    /// What the discovery is made of: a browser that is also a resolver.
    class Browser : public Discovery, public ServiceResolver {};
    using Factory = std::function<std::shared_ptr<Browser>()>;

    /// `make` runs once, on the thread of the first call to `browse` or `addresses`.
    explicit DiscoveryOnFirstUse(Factory make);

    AsyncStream<std::vector<DiscoveredService>> browse() override;
    Awaitable<std::vector<HostPort>> addresses(std::string name) override;

    /// Whether the browser has been made.
    bool started() const;

    /// The production factory: Avahi.
    static Factory avahi();

private:
    std::shared_ptr<Browser> browser();

    Factory make_;
    mutable std::mutex mutex_; // guards browser_
    std::shared_ptr<Browser> browser_;
};

} // namespace velmora
