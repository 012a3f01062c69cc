#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velmora {

/// A host (name or address literal, IPv6 without brackets) and a port.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;

    /// The host, ":" and the port in decimal; never bracketed, not even for an IPv6 host
    /// ("fe80::1%wlan0:47390"). The bracketed form of typed addresses belongs to PhoneAddress.
    std::string description() const { return host + ":" + std::to_string(port); }
};

} // namespace velmora

template <>
struct std::hash<velmora::HostPort> {
    std::size_t operator()(const velmora::HostPort& hp) const noexcept {
        const std::size_t h = std::hash<std::string>{}(hp.host);
        return h ^ (std::hash<std::uint16_t>{}(hp.port) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
