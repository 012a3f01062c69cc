/*
 * Keeps byte values by key in a mutex-guarded map for the life of the object, and wipes each
 * stored value before it is replaced, removed or destroyed with the store.
 */
#include "VelmoraSession/InMemorySecureStore.h"

#include "VelmoraCrypto/VLCrypto.h"

namespace velmora {

// Takes no lock, so no other thread may still be using the store when it is destroyed.
InMemorySecureStore::~InMemorySecureStore() {
    for (auto& [key, value] : items_)
        VLCrypto::wipe(value);
}

std::optional<Bytes> InMemorySecureStore::data(std::string_view key) {
    std::lock_guard guard(lock_);
    auto found = items_.find(key);
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

void InMemorySecureStore::set(ByteView value, std::string_view key) {
    std::lock_guard guard(lock_);
    auto found = items_.find(key);
    if (found == items_.end()) {
        items_.emplace(std::string(key), Bytes(value.begin(), value.end()));
    } else {
        // Wiped before the assign, which may move to a new buffer or shorten this one and so leave
        // old bytes behind.
        VLCrypto::wipe(found->second);
        found->second.assign(value.begin(), value.end());
    }
}

void InMemorySecureStore::remove(std::string_view key) {
    std::lock_guard guard(lock_);
    auto found = items_.find(key);
    if (found == items_.end()) return;
    VLCrypto::wipe(found->second);
    items_.erase(found);
}

std::vector<std::string> InMemorySecureStore::keys() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> result;
    result.reserve(items_.size());
    for (const auto& [key, value] : items_)
        result.push_back(key);
    return result;
}

} // namespace velmora
