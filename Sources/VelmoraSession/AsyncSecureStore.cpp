/*
 * Runs each secure-store operation on the pool by wrapping it in a closure that owns the key, any
 * value and a shared reference to the store. Every method has the same shape: build the closure,
 * hand it over, await the outcome.
 */
#include "VelmoraSession/AsyncSecureStore.h"

namespace velmora {

AsyncSecureStore::AsyncSecureStore(std::shared_ptr<SecureStore> store, std::shared_ptr<BlockingPool> pool)
    : store_(std::move(store)), pool_(std::move(pool)) {}

Awaitable<std::optional<Bytes>> AsyncSecureStore::data(std::string key) const {
    auto call = [store = store_, key = std::move(key)] { return store->data(key); };
    co_return co_await pool_->run(std::move(call));
}

Awaitable<std::optional<Bytes>> AsyncSecureStore::existing(std::string key) const {
    auto call = [store = store_, key = std::move(key)] { return store->existing(key); };
    co_return co_await pool_->run(std::move(call));
}

Awaitable<void> AsyncSecureStore::set(Bytes value, std::string key) const {
    // Both captures are moved in, so the pool thread reads bytes the closure owns.
    auto call = [store = store_, value = std::move(value), key = std::move(key)] { store->set(value, key); };
    co_await pool_->run(std::move(call));
}

Awaitable<void> AsyncSecureStore::remove(std::string key) const {
    auto call = [store = store_, key = std::move(key)] { store->remove(key); };
    co_await pool_->run(std::move(call));
}

} // namespace velmora
