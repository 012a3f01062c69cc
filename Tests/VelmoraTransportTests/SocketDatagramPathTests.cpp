/*
 * Drives a datagram path over real loopback sockets and checks when it can be made, its socket
 * options, the order of delivery and the closing of its descriptor. The tests that move data go
 * through LoopbackPath, which builds a peer, makes the path to it and sends one datagram so that
 * the peer knows where to answer. Datagrams then travel from the peer through the socket to a
 * handler that copies them into a list. Nothing is delivered until a test calls start and runs the
 * io_context on its own thread.
 */
#include "VelmoraTransport/SocketDatagramPath.h"

#include "Support/RealtimeTestPeer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Only EBADF means closed. The system reuses free descriptor numbers, so ask before anything else
// is opened, or a new descriptor may answer for the old one.
bool descriptorIsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// A path to a test peer on the test thread's own io_context; the peer learns the path's address
// from a first datagram, so that it can answer.
struct LoopbackPath {
    explicit LoopbackPath(const std::string& address = "127.0.0.1")
        : peer(test::testRealtimeKeys(), address) {
        path = SocketDatagramPath::make(address, peer.port());
        // When no path could be made, `learned` stays false and `path` null, so a test has to
        // check one of them before using the path.
        if (!path) return;
        path->send(toBytes("hi"));
        learned = peer.receiveRaw(2s).has_value();
    }

    void start() {
        // The handler copies the bytes, since a view does not own them, and it captures `this`, so
        // the object must stay where it is once started.
        path->start(context.get_executor(),
                    [this](ByteView datagram) { delivered.emplace_back(datagram.begin(), datagram.end()); });
    }

    // Runs the context until `count` datagrams were delivered or two seconds passed.
    void runUntilDelivered(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (delivered.size() < count && std::chrono::steady_clock::now() < deadline) {
            // An io_context that ran out of work stays stopped, and run_for would then return at
            // once, so it is restarted each time. The short slices let the loop look at the count
            // and the deadline in between.
            context.restart();
            context.run_for(5ms);
        }
    }

    // Declared first so it is destroyed last: the path's destructor posts its clean-up to it.
    asio::io_context context;
    test::RealtimeTestPeer peer;
    std::shared_ptr<SocketDatagramPath> path;
    bool learned = false;
    std::vector<Bytes> delivered;
};

TEST(SocketDatagramPath, NoPathWithoutAPortOrAHost) {
    EXPECT_EQ(SocketDatagramPath::make("127.0.0.1", 0), nullptr);
    EXPECT_EQ(SocketDatagramPath::make("", 47'000), nullptr);
    EXPECT_EQ(PlatformDatagramPath::make(std::nullopt, 47'000), nullptr);
    EXPECT_NE(PlatformDatagramPath::make(std::string("127.0.0.1"), 47'000), nullptr);
}

TEST(SocketDatagramPath, NoPathWhenTheNameDoesNotResolveOrTheAddressIsUnreachable) {
    // In a network namespace of its own, where nothing but a downed loopback exists, name resolution
    // and connecting fail without any packet leaving the machine.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the child changes its network namespace, so the tests in the parent keep theirs. It
        // leaves through _exit, which skips the exit handlers inherited from the test program, and
        // its status carries the result: 0 for passed, 1 for failed, 77 for no permission.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        const bool unresolved = SocketDatagramPath::make("no-such-phone.invalid", 47'000) == nullptr;
        const bool unreachable = SocketDatagramPath::make("10.231.0.9", 47'000) == nullptr;
        ::_exit(unresolved && unreachable ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot make a network namespace here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// AF41 is code point 34, which sits above the two lowest bits of the traffic class byte: 34 * 4 =
// 136 = 0x88. IPv4 and IPv6 keep that byte under different options, hence one case for each.
TEST(SocketDatagramPath, ConnectedNonBlockingWithTrafficClassAF41) {
    struct Case {
        std::string address;
        int level;
        int option;
    };
    for (const auto& c : {Case{"127.0.0.1", IPPROTO_IP, IP_TOS}, Case{"::1", IPPROTO_IPV6, IPV6_TCLASS}}) {
        LoopbackPath loop(c.address);
        ASSERT_NE(loop.path, nullptr) << c.address;
        EXPECT_TRUE(loop.learned) << c.address << ": the socket is connected to the peer";
        const int fd = loop.path->nativeHandle();
        int value = 0;
        socklen_t length = sizeof value;
        ASSERT_EQ(::getsockopt(fd, c.level, c.option, &value, &length), 0) << c.address;
        EXPECT_EQ(value, 0x88) << c.address;
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << c.address;
    }
}

TEST(SocketDatagramPath, OneReadinessEventDeliversEveryQueuedDatagramInOrder) {
    LoopbackPath loop;
    ASSERT_TRUE(loop.learned);
    // All three are sent before the path starts, so they already wait in the socket when it first
    // becomes readable.
    for (const auto* text : {"one", "two", "three"})
        loop.peer.sendRaw(toBytes(text));
    loop.start();
    loop.runUntilDelivered(3);
    EXPECT_EQ(loop.delivered, (std::vector<Bytes>{toBytes("one"), toBytes("two"), toBytes("three")}));
}

TEST(SocketDatagramPath, AnEmptyDatagramIsSkippedWithoutHoldingBackTheOnesBehindIt) {
    LoopbackPath loop;
    ASSERT_TRUE(loop.learned);
    loop.start();
    loop.context.poll(); // the path now waits for readiness
    // Receiving an empty datagram gives a length of 0, which must not be taken for an end or for
    // an empty queue while three more follow.
    loop.peer.sendRaw({});
    for (const auto* text : {"one", "two", "three"})
        loop.peer.sendRaw(toBytes(text));
    loop.runUntilDelivered(3);
    EXPECT_EQ(loop.delivered, (std::vector<Bytes>{toBytes("one"), toBytes("two"), toBytes("three")}));
}

TEST(SocketDatagramPath, CancelClosesTheDescriptorWhetherStartedOrNot) {
    {
        LoopbackPath loop;
        const int fd = loop.path->nativeHandle();
        // Without a start the descriptor closes within cancel itself: the context is not run
        // before the check.
        loop.path->cancel();
        EXPECT_FALSE(descriptorIsOpen(fd)) << "never started";
        EXPECT_EQ(loop.path->nativeHandle(), -1);
        loop.path->cancel(); // a second cancel does nothing
    }
    {
        LoopbackPath loop;
        const int fd = loop.path->nativeHandle();
        loop.start();
        loop.context.poll();
        loop.path->cancel();
        loop.context.poll(); // the source closes the descriptor on its queue
        EXPECT_FALSE(descriptorIsOpen(fd)) << "started";
    }
    {
        LoopbackPath loop;
        const int fd = loop.path->nativeHandle();
        // Giving up the last reference must close the descriptor too, again without running the
        // context.
        loop.path.reset();
        EXPECT_FALSE(descriptorIsOpen(fd)) << "released without cancel";
    }
}

TEST(SocketDatagramPath, AfterCancelNothingIsSentAndStartStartsNothing) {
    LoopbackPath loop;
    ASSERT_TRUE(loop.learned);
    loop.path->cancel();
    loop.path->send(toBytes("late"));
    // The constructor already took the first datagram from the peer, so whatever arrived now could
    // only be the late one.
    EXPECT_EQ(loop.peer.receiveRaw(100ms), std::nullopt);
    loop.start();
    loop.context.poll();
    EXPECT_TRUE(loop.delivered.empty());
}

} // namespace
} // namespace velmora
