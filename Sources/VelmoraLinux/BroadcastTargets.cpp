/*
 * Turns the system's interface list into the networks that get discovery probes. current() takes a
 * snapshot of the IPv4 entries, using ipv4() for the address texts, and select() filters such a
 * snapshot without asking the system anything. No state is kept between calls, so a changed
 * network shows up only when current() is called again.
 */
#include "VelmoraLinux/BroadcastTargets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace velmora {

std::optional<std::string> BroadcastTargets::ipv4(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) return std::nullopt;
    sockaddr_in in{};
    // Reads a full sockaddr_in, so the family test must come first; the copy also avoids accessing
    // the bytes through a mismatched type.
    std::copy_n(reinterpret_cast<const unsigned char*>(address), sizeof in,
                reinterpret_cast<unsigned char*>(&in));
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

std::vector<NetInterface> BroadcastTargets::current() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0 || list == nullptr) return {};
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);

    std::vector<NetInterface> result;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may leave ifa_addr null, so that is tested before the family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = entry->ifa_flags;
        NetInterface item;
        item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        item.index = entry->ifa_name != nullptr ? if_nametoindex(entry->ifa_name) : 0;
        item.up = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
        item.loopback = (flags & IFF_LOOPBACK) != 0;
        item.pointToPoint = (flags & IFF_POINTOPOINT) != 0;
        // On Linux this field shares storage with the point-to-point peer address, so the flag
        // decides whether it may be read as a broadcast address.
        if ((flags & IFF_BROADCAST) != 0) item.broadcast = ipv4(entry->ifa_broadaddr);
        item.address = ipv4(entry->ifa_addr);
        result.push_back(std::move(item));
    }
    return result;
}

std::vector<BroadcastTarget> BroadcastTargets::select(const std::vector<NetInterface>& interfaces) {
    std::vector<BroadcastTarget> targets;
    for (const auto& item : interfaces) {
        if (!item.up || item.loopback || item.pointToPoint) continue;
        if (!item.broadcast || *item.broadcast == "255.255.255.255") continue;
        // The match is on the start of the name: "utun3" is excluded by "utun", while "eth0"
        // passes.
        const bool excluded =
            std::any_of(excludedPrefixes.begin(), excludedPrefixes.end(),
                        [&](std::string_view prefix) { return item.name.starts_with(prefix); });
        if (excluded) continue;
        targets.push_back({item.index, *item.broadcast, item.address});
    }
    return targets;
}

} // namespace velmora
