/*
 * Builds the name of the settings document that belongs to one phone, and gives the optional
 * wiring hooks defaults that finish at once, so a concrete wiring overrides just the steps it has
 * work for. Attaching and detaching have no default here.
 */
#include "VelmoraDesktop/FeatureWiring.h"

#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/VLCrypto.h"

#include <algorithm>

namespace velmora {

std::string perPhoneKey(std::string_view prefix, std::string_view deviceID) {
    // An empty id passes as plain and gives just the prefix and ".json". An id such as "AB" is
    // hashed because of its capitals, and so is one longer than 64 characters.
    const bool plain = deviceID.size() <= 64 && std::ranges::all_of(deviceID, [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
    std::string key(prefix);
    if (plain) {
        key += deviceID;
    } else {
        // phones.json is a file anyone can edit: an id holding "/" or ".." must not name another file.
        const auto digest = VLCrypto::sha256(
            {ByteView(reinterpret_cast<const std::uint8_t*>(deviceID.data()), deviceID.size())});
        key += hex(ByteView(digest).first(16));
    }
    key += ".json";
    return key;
}

std::string WiringServices::firstDeviceID() const {
    const auto phones = registry->all();
    return phones.empty() ? std::string() : phones.front().deviceID;
}

// The logger is made from the member, since the parameter is already moved from; services_ must
// therefore stay declared before log_.
FeatureWiring::FeatureWiring(std::shared_ptr<const WiringServices> services, std::string_view logName)
    : services_(std::move(services)), log_(services_->log.child(logName)) {}

FeatureWiring::~FeatureWiring() = default;

Awaitable<void> FeatureWiring::prepare(std::string) {
    co_return;
}

void FeatureWiring::follow(ConnectionContext&) {}

void FeatureWiring::gateClosed() {}

Awaitable<void> FeatureWiring::featuresClosed() {
    co_return;
}

Awaitable<void> FeatureWiring::close() {
    co_return;
}

std::vector<std::string> FeatureWiring::phoneSettingsKeys(std::string_view) const {
    return {};
}

} // namespace velmora
