#pragma once

#include "VelmoraCore/BlockingPool.h"
#include "VelmoraSession/SecureStore.h"

#include <memory>
#include <optional>
#include <string>

namespace velmora {

/// The secure store as actors use it: every call runs on the blocking pool its creator shares, so a
/// keyring that answers slowly (or shows a prompt) never stalls the caller's strand. The same
/// operations and failures as `SecureStore`; a caller cancelled while a call runs stops waiting once
/// the call has finished (its result is dropped, a write stays done). Safe from any thread.
class AsyncSecureStore {
public:
    AsyncSecureStore(std::shared_ptr<SecureStore> store, std::shared_ptr<BlockingPool> pool);

    /// The stored bytes, or nothing when the key is absent or cannot be read. Never fails.
    Awaitable<std::optional<Bytes>> data(std::string key) const;
    /// The stored bytes, or nothing when the key is definitely absent; fails with the store's error
    /// when the store cannot be read.
    Awaitable<std::optional<Bytes>> existing(std::string key) const;
    /// Stores `value` under `key`; fails with the store's error.
    Awaitable<void> set(Bytes value, std::string key) const;
    /// Deletes `key`; reports nothing.
    Awaitable<void> remove(std::string key) const;

private:
    const std::shared_ptr<SecureStore> store_;
    const std::shared_ptr<BlockingPool> pool_;
};

} // namespace velmora
