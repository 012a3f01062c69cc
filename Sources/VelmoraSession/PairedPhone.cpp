/*
 * Builds a new phone record, converts its fingerprint and pairing time, merges address lists and
 * hashes a record. The hash may use only values that the defaulted operator== compares, so that
 * equal records hash alike.
 */
#include "VelmoraSession/PairedPhone.h"

#include <algorithm>

namespace velmora {

PairedPhone::PairedPhone(std::string id, std::string phoneName, std::string phoneModel, Bytes pin,
                         std::optional<HostPort> address, double pairedAtSeconds)
    : deviceID(std::move(id)), name(std::move(phoneName)), model(std::move(phoneModel)),
      fingerprint(std::move(pin)), lastAddress(std::move(address)), pairedAt(pairedAtSeconds) {}

std::optional<Fingerprint> PairedPhone::pinned() const {
    return Fingerprint::fromBytes(fingerprint);
}

double PairedPhone::pairedAtFromWallMillis(std::int64_t wallMillis) {
    // The subtraction stays in integers and only the difference becomes a double: 978307201500
    // gives 1500, then 1.5. A time before 2001 gives a negative result.
    return static_cast<double>(wallMillis - referenceDateUnixMillis) / 1000.0;
}

std::vector<std::string> PairedPhone::merged(const std::vector<std::string>& announced,
                                             const std::vector<std::string>& held) {
    std::vector<std::string> result;
    for (const auto* list : {&announced, &held}) {
        for (const auto& address : *list) {
            // Tested before each insertion: announced {a, b} with held {b, c} gives a, b, c, while
            // eight distinct announced addresses leave no room for held ones.
            if (result.size() == maxAddresses) return result;
            if (std::find(result.begin(), result.end(), address) == result.end()) result.push_back(address);
        }
    }
    return result;
}

} // namespace velmora

std::size_t std::hash<velmora::PairedPhone>::operator()(const velmora::PairedPhone& phone) const noexcept {
    std::size_t seed = 0;
    auto mix = [&seed](std::size_t value) {
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    const std::hash<std::string> text;
    mix(text(phone.deviceID));
    mix(text(phone.name));
    mix(text(phone.model));
    mix(text(std::string(velmora::asText(phone.fingerprint))));
    // Presence is mixed in separately from the value, so an absent optional and an empty one feed
    // the hash differently.
    mix(phone.lastAddress.has_value());
    if (phone.lastAddress) {
        mix(text(phone.lastAddress->host));
        mix(phone.lastAddress->port);
    }
    mix(phone.addresses.has_value());
    if (phone.addresses) {
        for (const auto& address : *phone.addresses)
            mix(text(address));
    }
    mix(phone.controlPort.has_value());
    if (phone.controlPort) mix(*phone.controlPort);
    mix(phone.customAddress.has_value());
    if (phone.customAddress) mix(text(*phone.customAddress));
    mix(std::hash<velmora::FeatureToggles>{}(phone.features));
    mix(std::hash<double>{}(phone.pairedAt));
    mix(phone.revoked);
    return seed;
}
