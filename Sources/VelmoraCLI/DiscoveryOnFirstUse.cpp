/*
 * Passes browse and address calls on to one shared browser, made by the factory at the first of
 * them. Both go through browser(), so they use the same instance whichever comes first.
 */
#include "VelmoraCLI/DiscoveryOnFirstUse.h"

#include "VelmoraLinux/AvahiDiscovery.h"

namespace velmora {

namespace {

class AvahiBrowser final : public DiscoveryOnFirstUse::Browser {
public:
    AsyncStream<std::vector<DiscoveredService>> browse() override { return avahi_.browse(); }
    Awaitable<std::vector<HostPort>> addresses(std::string name) override {
        return avahi_.addresses(std::move(name));
    }

private:
    AvahiDiscovery avahi_;
};

} // namespace

DiscoveryOnFirstUse::DiscoveryOnFirstUse(Factory make) : make_(std::move(make)) {}

AsyncStream<std::vector<DiscoveredService>> DiscoveryOnFirstUse::browse() {
    return browser()->browse();
}

Awaitable<std::vector<HostPort>> DiscoveryOnFirstUse::addresses(std::string name) {
    return browser()->addresses(std::move(name));
}

bool DiscoveryOnFirstUse::started() const {
    std::lock_guard lock(mutex_);
    return browser_ != nullptr;
}

std::shared_ptr<DiscoveryOnFirstUse::Browser> DiscoveryOnFirstUse::browser() {
    std::lock_guard lock(mutex_);
    // The lock is held while make_ runs, so two simultaneous first calls cannot make two browsers.
    // If make_ throws, browser_ stays null and the next call tries again.
    if (!browser_) browser_ = make_();
    return browser_;
}

DiscoveryOnFirstUse::Factory DiscoveryOnFirstUse::avahi() {
    return [] { return std::make_shared<AvahiBrowser>(); };
}

} // namespace velmora
