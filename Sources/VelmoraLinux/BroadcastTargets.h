#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace velmora {

/// One IPv4 address of one network interface, as the system reports it.
struct NetInterface {
    std::string name;
    /// The index the system gives that name; 0 when it has none.
    std::uint32_t index = 0;
    /// The interface is both up and running.
    bool up = false;
    bool loopback = false;
    bool pointToPoint = false;
    /// The IPv4 broadcast address in dotted decimal; only when the interface has the broadcast flag
    /// and the system reports one.
    std::optional<std::string> broadcast;
    /// This entry's own IPv4 address in dotted decimal.
    std::optional<std::string> address;

    bool operator==(const NetInterface&) const = default;
};

/// One network that gets discovery probes: the interface index, the address the datagram goes to and
/// the local address the probe's socket is bound to.
struct BroadcastTarget {
    std::uint32_t index = 0;
    std::string broadcast;
    std::optional<std::string> address;

    bool operator==(const BroadcastTarget&) const = default;
};

/// Which local networks get discovery probes.
struct BroadcastTargets {
    BroadcastTargets() = delete;

    /// Interface-name prefixes that never get probes (case-sensitive).
    static constexpr std::array<std::string_view, 7> excludedPrefixes{"awdl", "llw", "utun", "ipsec",
                                                                      "ppp",  "gif", "stf"};

    /// The computer's IPv4 interface addresses now, in the system's order; empty when the system
    /// cannot list them. An interface with two IPv4 addresses gives two entries with one index.
    static std::vector<NetInterface> current();

    /// The interfaces that get probes, in input order: every interface that is up, neither loopback
    /// nor point-to-point, has a broadcast address other than 255.255.255.255 and whose name begins
    /// with none of the excluded prefixes. Nothing is de-duplicated.
    static std::vector<BroadcastTarget> select(const std::vector<NetInterface>& interfaces);

    /// An IPv4 socket address as dotted decimal text; nothing for another family or when the
    /// conversion fails.
    static std::optional<std::string> ipv4(const sockaddr* address);
};

} // namespace velmora
