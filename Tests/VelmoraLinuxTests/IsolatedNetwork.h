#pragma once

// The network namespaces that Tests/Support/with-netns.sh makes, and the guard every test that
// broadcasts, multicasts or starts a daemon checks first.

#include "TestProcesses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmora::test {

struct IsolatedNetwork {
    std::string interface;   // our end of the veth pair
    std::string address;     // its IPv4 address
    std::string broadcast;   // its IPv4 broadcast address
    std::string peer;        // file of the peer network namespace
    std::string peerAddress; // the peer end's IPv4 address

    /// The namespaces this process runs in, or nothing (with the reason in `why`) when it was not
    /// started through with-netns.sh or that script could not make them.
    static std::optional<IsolatedNetwork> current(std::string& why) {
        if (environment("VELMORA_NETNS") != "1") {
            why = environment("VELMORA_NETNS_UNAVAILABLE")
                      .value_or("not started through Tests/Support/with-netns.sh (the test needs network "
                                "namespaces of its own)");
            return std::nullopt;
        }
        return IsolatedNetwork{environment("VELMORA_NETNS_IFACE").value_or(""),
                               environment("VELMORA_NETNS_ADDRESS").value_or(""),
                               environment("VELMORA_NETNS_BROADCAST").value_or(""),
                               environment("VELMORA_NETNS_PEER").value_or(""),
                               environment("VELMORA_NETNS_PEER_ADDRESS").value_or("")};
    }

    /// The guard: a socket binds to our own address (which exists only inside the namespace), and the
    /// only interfaces with addresses are lo and our veth end. Nothing may be sent or started unless
    /// this holds.
    ::testing::AssertionResult guard() const {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return ::testing::AssertionFailure() << "no socket";
        sockaddr_in local{};
        local.sin_family = AF_INET;
        const bool parsed = inet_pton(AF_INET, address.c_str(), &local.sin_addr) == 1;
        const bool bound = parsed && ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
        ::close(fd);
        if (!bound)
            return ::testing::AssertionFailure() << "cannot bind " << address << ": not inside the namespace";
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return ::testing::AssertionFailure() << "cannot list interfaces";
        std::set<std::string> names;
        for (auto* entry = list; entry != nullptr; entry = entry->ifa_next)
            if (entry->ifa_addr != nullptr) names.insert(entry->ifa_name);
        freeifaddrs(list);
        if (names != std::set<std::string>{"lo", interface})
            return ::testing::AssertionFailure() << "unexpected interfaces in this namespace";
        return ::testing::AssertionSuccess();
    }
};

} // namespace velmora::test
