#pragma once

#include "VelmoraSession/HostPort.h"

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

namespace velmora {

/// Where to dial the phone: an mDNS service instance name (resolved by the dialer at dial time), a
/// host and port, or the USB path (which no dialer of this system can reach). A plain value; two
/// targets are equal when they are the same case with equal payloads.
struct DialTarget {
    struct Service {
        std::string name;
        bool operator==(const Service&) const = default;
    };
    struct Usb {
        bool operator==(const Usb&) const = default;
    };

    std::variant<Service, HostPort, Usb> value;

    static DialTarget service(std::string name) { return {Service{std::move(name)}}; }
    static DialTarget hostPort(HostPort address) { return {std::move(address)}; }
    static DialTarget usb() { return {Usb{}}; }

    /// The service name of a `service` target; nothing otherwise.
    const std::string* serviceName() const {
        const auto* service = std::get_if<Service>(&value);
        return service ? &service->name : nullptr;
    }
    /// The address of a `hostPort` target; nothing otherwise.
    const HostPort* address() const { return std::get_if<HostPort>(&value); }
    bool isUsb() const { return std::holds_alternative<Usb>(value); }

    /// "bonjour:" + name, "host:port" (no brackets, also for IPv6), or "usb".
    std::string description() const {
        if (const auto* name = serviceName()) return "bonjour:" + *name;
        if (const auto* hp = address()) return hp->description();
        return "usb";
    }

    bool operator==(const DialTarget&) const = default;
};

} // namespace velmora

template <>
struct std::hash<velmora::DialTarget> {
    /// The case number (0 service, 1 host and port, 2 USB), then the payload.
    std::size_t operator()(const velmora::DialTarget& target) const noexcept {
        std::size_t seed = std::hash<std::size_t>{}(target.value.index());
        auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
        if (const auto* name = target.serviceName()) mix(std::hash<std::string>{}(*name));
        if (const auto* hp = target.address()) {
            mix(std::hash<std::string>{}(hp->host));
            mix(std::hash<std::uint16_t>{}(hp->port));
        }
        return seed;
    }
};
