/*
 * Checks how broadcast targets are chosen from a list of network interfaces, and how that list is
 * read from the system. Most tests pass hand-made interfaces to select(), which needs no network
 * and makes each rule visible on its own. One test feeds the real output of current() into
 * select(), so it asserts only what holds on any machine with a loopback interface. The last test
 * covers turning a socket address into text.
 */
#include "VelmoraLinux/BroadcastTargets.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace velmora;

namespace {

// Builds an interface that passes every condition: up, not loopback, not point-to-point, with a
// broadcast address. Tests change one thing at a time from there.
NetInterface wifi(std::string name, std::uint32_t index, std::string broadcast = "192.168.1.255",
                  std::string address = "192.168.1.20") {
    return NetInterface{std::move(name), index, true, false, false, std::move(broadcast), std::move(address)};
}

} // namespace

TEST(BroadcastTargets, SelectsOnlyUpBroadcastInterfacesOutsideTheExcludedNames) {
    std::vector<NetInterface> interfaces = {
        {"lo", 1, true, true, false, std::nullopt, "127.0.0.1"},  wifi("wlan0", 2),
        {"tun0", 3, true, false, true, std::nullopt, "10.8.0.2"}, wifi("utun2", 4, "10.9.0.255", "10.9.0.1"),
        wifi("awdl0", 5, "169.254.255.255", "169.254.1.1"),
    };
    // Only wlan0, index 2, is left. lo and tun0 fail on their flags and have no broadcast address,
    // while utun2 and awdl0 look usable in every field and are dropped for their names alone.
    EXPECT_EQ(BroadcastTargets::select(interfaces),
              (std::vector<BroadcastTarget>{{2, "192.168.1.255", "192.168.1.20"}}));
}

TEST(BroadcastTargets, DropsEachInterfaceThatFailsOneCondition) {
    struct Case {
        const char* what;
        NetInterface interface;
        bool selected;
    };
    // Each copy differs from the accepted interface in a single field, so a rejection can have
    // only one cause.
    auto notRunning = wifi("eth0", 2);
    notRunning.up = false;
    auto loopback = wifi("eth0", 2);
    loopback.loopback = true;
    auto pointToPoint = wifi("eth0", 2);
    pointToPoint.pointToPoint = true;
    auto noBroadcast = wifi("eth0", 2);
    noBroadcast.broadcast.reset();
    const std::vector<Case> cases = {
        {"plain interface", wifi("eth0", 2), true},
        {"up but not running", notRunning, false},
        {"loopback", loopback, false},
        {"point-to-point", pointToPoint, false},
        {"no broadcast address", noBroadcast, false},
        {"limited broadcast address", wifi("eth0", 2, "255.255.255.255"), false},
        {"awdl prefix", wifi("awdl0", 2), false},
        {"llw prefix", wifi("llw0", 2), false},
        {"utun prefix", wifi("utun0", 2), false},
        {"ipsec prefix", wifi("ipsec0", 2), false},
        {"ppp prefix", wifi("ppp0", 2), false},
        {"gif prefix", wifi("gif0", 2), false},
        {"stf prefix", wifi("stf0", 2), false},
        {"prefix test is case-sensitive", wifi("PPP0", 2), true},
        {"prefix only at the start", wifi("myppp0", 2), true},
        {"no address is still a target", {"eth0", 2, true, false, false, "10.0.0.255", std::nullopt}, true},
    };
    // Each case runs in a list of its own, so the result is one target or none, and the case text
    // tells which condition broke.
    for (const auto& c : cases)
        EXPECT_EQ(BroadcastTargets::select({c.interface}).size(), c.selected ? 1u : 0u) << c.what;
}

TEST(BroadcastTargets, TwoAddressesOfOneInterfaceGiveTwoTargetsWithOneIndex) {
    // Targets are not merged by index: both addresses of interface 7 are kept, in the order of the
    // input, because each has its own broadcast address.
    auto targets = BroadcastTargets::select(
        {wifi("eth0", 7, "192.168.1.255", "192.168.1.20"), wifi("eth0", 7, "10.0.0.255", "10.0.0.20")});
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], (BroadcastTarget{7, "192.168.1.255", "192.168.1.20"}));
    EXPECT_EQ(targets[1], (BroadcastTarget{7, "10.0.0.255", "10.0.0.20"}));
}

TEST(BroadcastTargets, CurrentListsIPv4AddressesWithTheirFlagsAndIndex) {
    const auto interfaces = BroadcastTargets::current();
    auto lo = std::find_if(interfaces.begin(), interfaces.end(),
                           [](const NetInterface& i) { return i.name == "lo"; });
    ASSERT_NE(lo, interfaces.end()) << "every namespace has a loopback interface";
    EXPECT_TRUE(lo->loopback);
    EXPECT_EQ(lo->index, if_nametoindex("lo"));
    for (const auto& item : interfaces) {
        // Stops the test on a missing address, since the next step dereferences it.
        ASSERT_TRUE(item.address.has_value()) << item.name;
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, item.address->c_str(), &parsed), 1) << "IPv4 only: " << *item.address;
    }
    // Compares by index because a target carries no interface name.
    for (const auto& target : BroadcastTargets::select(interfaces))
        EXPECT_NE(target.index, lo->index) << "loopback never gets probes";
}

TEST(BroadcastTargets, RendersOnlyIPv4SocketAddresses) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
    // The function is given a generic sockaddr pointer and has to go by its family field. An IPv6
    // address or a null pointer gives nullopt, not an empty string.
    EXPECT_EQ(BroadcastTargets::ipv4(reinterpret_cast<const sockaddr*>(&v4)), "10.1.2.3");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &v6.sin6_addr);
    EXPECT_EQ(BroadcastTargets::ipv4(reinterpret_cast<const sockaddr*>(&v6)), std::nullopt);
    EXPECT_EQ(BroadcastTargets::ipv4(nullptr), std::nullopt);
}
