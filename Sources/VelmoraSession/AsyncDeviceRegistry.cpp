/*
 * Moves blocking registry work onto the pool: each method packs its arguments and its own shared
 * reference to the registry into a closure, then waits for the pool to run it. The closure
 * therefore relies on neither this object nor the caller's arguments while it runs on another
 * thread.
 */
#include "VelmoraSession/AsyncDeviceRegistry.h"

#include "VelmoraCrypto/VLCrypto.h"

namespace velmora {

AsyncDeviceRegistry::AsyncDeviceRegistry(std::shared_ptr<DeviceRegistry> registry,
                                         std::shared_ptr<BlockingPool> pool)
    : registry_(std::move(registry)), pool_(std::move(pool)) {}

Awaitable<std::optional<Bytes>> AsyncDeviceRegistry::kPair(std::string deviceID) const {
    auto call = [registry = registry_, deviceID = std::move(deviceID)] { return registry->kPair(deviceID); };
    co_return co_await pool_->run(std::move(call));
}

Awaitable<void> AsyncDeviceRegistry::add(PairedPhone phone, Bytes kPair) const {
    auto call = [registry = registry_, phone = std::move(phone), kPair = std::move(kPair)]() mutable {
        // Clears the closure's own copy of the key on every way out, including when add() throws.
        // The lambda is mutable because this guard needs a non-const reference to the captured
        // bytes.
        struct Wipe {
            Bytes& secret;
            ~Wipe() { VLCrypto::wipe(secret); }
        } wipe{kPair};
        registry->add(phone, kPair);
    };
    co_await pool_->run(std::move(call));
}

Awaitable<void> AsyncDeviceRegistry::update(std::string deviceID,
                                            std::function<void(PairedPhone&)> change) const {
    auto call = [registry = registry_, deviceID = std::move(deviceID), change = std::move(change)] {
        registry->update(deviceID, change);
    };
    co_await pool_->run(std::move(call));
}

Awaitable<void> AsyncDeviceRegistry::remove(std::string deviceID) const {
    auto call = [registry = registry_, deviceID = std::move(deviceID)] { registry->remove(deviceID); };
    co_await pool_->run(std::move(call));
}

} // namespace velmora
