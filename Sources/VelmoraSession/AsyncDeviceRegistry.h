#pragma once

#include "VelmoraCore/BlockingPool.h"
#include "VelmoraSession/DeviceRegistry.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// The device registry as actors use it (the session manager, the pairing coordinator, the desktop
/// client): reads of the in-memory list answer at once; everything that touches the secure store or
/// the phones file (a keyring round trip, a rewrite with fsync) runs on the blocking pool its creator
/// shares, so the caller's strand keeps serving meanwhile. The operations and failures are those of
/// `DeviceRegistry`. A caller cancelled while a call runs stops waiting once the call has finished:
/// its change stays made. Safe from any thread.
class AsyncDeviceRegistry {
public:
    AsyncDeviceRegistry(std::shared_ptr<DeviceRegistry> registry, std::shared_ptr<BlockingPool> pool);

    /// A copy of the list, in registry order.
    std::vector<PairedPhone> all() const { return registry_->all(); }
    /// The first record with that deviceID.
    std::optional<PairedPhone> phone(std::string_view deviceID) const { return registry_->phone(deviceID); }

    /// The phone's pairing key; nothing when it is absent or the store cannot be read. Never fails.
    Awaitable<std::optional<Bytes>> kPair(std::string deviceID) const;
    /// Stores the key and the record. Fails with the store's error (nothing changed) or RegistryError
    /// (the list changed, the file did not).
    Awaitable<void> add(PairedPhone phone, Bytes kPair) const;
    /// Changes the first record with that deviceID. Fails with RegistryError (the list changed, the
    /// file did not). `change` runs on a pool thread, under the registry's lock.
    Awaitable<void> update(std::string deviceID, std::function<void(PairedPhone&)> change) const;
    /// Forgets the phone and its key. Fails with RegistryError (the list changed, the file did not).
    Awaitable<void> remove(std::string deviceID) const;

private:
    const std::shared_ptr<DeviceRegistry> registry_;
    const std::shared_ptr<BlockingPool> pool_;
};

} // namespace velmora
