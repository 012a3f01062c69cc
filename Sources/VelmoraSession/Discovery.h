#pragma once

#include "VelmoraCore/AsyncStream.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velmora {

/// One instance of the phone's mDNS service as a browse found it: the instance name as advertised
/// and its TXT record (key to value). Keys are kept exactly as received; the map is ordered, so two
/// records with the same pairs compare and hash alike whatever order they arrived in.
struct DiscoveredService {
    std::string name;
    std::map<std::string, std::string> txt;

    bool operator==(const DiscoveredService&) const = default;
};

/// Browsing for the phone's mDNS service.
///
/// browse() returns a stream whose every element is the complete list of services visible now; each
/// element replaces the previous one. The stream lasts until its consumer stops reading it. Each call
/// opens an independent stream; implementations accept calls from any thread.
class Discovery {
public:
    virtual ~Discovery() = default;
    virtual AsyncStream<std::vector<DiscoveredService>> browse() = 0;
};

/// Discovery that finds nothing: one empty list, then a stream that stays open.
class NoDiscovery final : public Discovery {
public:
    AsyncStream<std::vector<DiscoveredService>> browse() override {
        return OpenStream::make<std::vector<DiscoveredService>>(std::vector<DiscoveredService>{});
    }
};

} // namespace velmora

template <>
struct std::hash<velmora::DiscoveredService> {
    std::size_t operator()(const velmora::DiscoveredService& service) const noexcept {
        const std::hash<std::string> text;
        std::size_t seed = text(service.name);
        auto mix = [&seed](std::size_t value) {
            seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        };
        for (const auto& [key, value] : service.txt) {
            mix(text(key));
            mix(text(value));
        }
        return seed;
    }
};
