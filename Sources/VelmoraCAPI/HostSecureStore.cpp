/*
 * Turns the gate's answers into the secure store's terms: a found secret becomes a value, an
 * absent one an empty optional, and a refusal a thrown Refused, which data alone converts back to
 * an empty optional.
 */
#include "VelmoraCAPI/HostSecureStore.h"

namespace velmora {

std::optional<Bytes> HostSecureStore::data(std::string_view key) {
    try {
        return existing(key);
    } catch (const Refused&) {
        // A refused read looks like a missing key to the registry's look-ups.
        return std::nullopt;
    }
}

std::optional<Bytes> HostSecureStore::existing(std::string_view key) {
    Bytes value;
    switch (host_->secretGet(key, value)) {
    case HostGate::Read::found:
        return value;
    case HostGate::Read::absent:
        return std::nullopt;
    case HostGate::Read::refused:
        break;
    }
    throw Refused();
}

void HostSecureStore::set(ByteView value, std::string_view key) {
    if (!host_->secretSet(key, value)) throw Refused();
}

void HostSecureStore::remove(std::string_view key) {
    // The gate returns no result here, so a deletion dropped by a closed gate goes unnoticed by
    // the caller.
    host_->secretRemove(key);
}

} // namespace velmora
