// Avahi discovery against a real avahi-daemon. Each test runs in the namespaces that
// Tests/Support/with-netns.sh made (lo and vd0 with IPv4 and link-local IPv6, nothing else), starts a
// system bus and a daemon of its own there (allow-interfaces=lo,vd0), and publishes fixture services
// with avahi-publish. Nothing leaves the namespace.

#include "VelmoraLinux/AvahiDiscovery.h"

#include "AsyncTestSupport.h"
#include "IsolatedNetwork.h"
#include "TestProcesses.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

using ServiceList = std::vector<DiscoveredService>;

// Returns a pointer into the list itself, so it is valid only while that list lives unchanged. An
// absent name gives nullptr, which lets the tests use the result directly as a yes/no predicate.
const DiscoveredService* find(const ServiceList& list, const std::string& name) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const DiscoveredService& s) { return s.name == name; });
    return it == list.end() ? nullptr : &*it;
}

// Owns the processes of one test: a system bus, an avahi-daemon on it and any number of
// avahi-publish children. SetUp only prepares paths, the bus address and the configuration. Each
// test starts the bus and daemon itself, because some of them need to begin without one or both.
// The bus has to come before the daemon, and the daemon before publish().
class AvahiDaemonTest : public ::testing::Test {
protected:
    static constexpr const char* busDirectory = "/run/velmora-system-bus";

    void SetUp() override {
        std::string why;
        auto network = test::IsolatedNetwork::current(why);
        // Running outside the namespaces is a skip, but a namespace that fails the guard is a
        // failure. Both leave SetUp at once, so no bus or daemon is started, and gtest does not
        // run the test body.
        if (!network) GTEST_SKIP() << why;
        network_ = *network;
        ASSERT_TRUE(network_.guard()) << "refusing to start mDNS outside the test's own namespace";
        for (const char* tool : {"dbus-daemon", "avahi-daemon", "avahi-publish", "dbus-send"})
            if (test::runCommand(std::string("command -v ") + tool + " >/dev/null").status != 0)
                GTEST_SKIP() << tool << " is not installed";

        // Made only after every skip check has passed. gtest still calls TearDown after a skip, so
        // TearDown must not rely on this directory and must cope with processes that were never
        // started.
        scratch_ = std::make_unique<test::ScratchDirectory>("velmora-avahi");
        // libdbus reads the system bus address once per process, so every test of the process uses the
        // same socket, in the namespace's private /run. The daemon drops to its own user and must still
        // reach it.
        ::mkdir(busDirectory, 0755);
        ::chmod(busDirectory, 0755);
        busSocket_ = std::string(busDirectory) + "/system_bus_socket";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + busSocket_).c_str(), 1);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, well before startDaemon() passes its path to avahi-daemon.
        std::ofstream(scratch_->path() + "/avahi.conf") << "[server]\n"
                                                           "host-name=velmora-test\n"
                                                           "use-ipv4=yes\n"
                                                           "use-ipv6=yes\n"
                                                           "allow-interfaces=lo,"
                                                        << network_.interface
                                                        << "\n"
                                                           "enable-dbus=yes\n"
                                                           "[wide-area]\n"
                                                           "enable-wide-area=no\n"
                                                           "[publish]\n"
                                                           "publish-hinfo=no\n"
                                                           "publish-workstation=no\n";
    }

    // Stops things in the reverse of their start order: the publishers talk to the daemon, and the
    // daemon talks to the bus.
    void TearDown() override {
        publishers_.clear();
        daemon_.stop();
        bus_.stop();
    }

    // Also used to bring the bus back in the middle of a test. The socket path is the same each
    // time, so the old socket file has to go first; otherwise the wait below, which only checks
    // that the file exists, would succeed before the new bus has made its socket.
    void startBus() {
        ::unlink(busSocket_.c_str());
        // With --nofork the bus stays the direct child, so stopping bus_ ends the bus itself and
        // not just a launcher that has already exited.
        bus_ = test::ChildProcess::start(
            {"dbus-daemon", "--system", "--address=unix:path=" + busSocket_, "--nopidfile", "--nofork"},
            scratch_->path() + "/bus.log");
        struct stat info {};
        // ASSERT_TRUE in a helper returns from the helper only. Callers therefore wrap the call in
        // ASSERT_NO_FATAL_FAILURE, or the test would carry on without a bus.
        ASSERT_TRUE(test::waitUntil(3s, [&] { return ::stat(busSocket_.c_str(), &info) == 0; }))
            << "the system bus did not come up";
    }

    // Needs a running bus, since readiness is asked over D-Bus. A started process is not enough:
    // the daemon must have claimed its bus name and report the state the tests wait for before
    // anything is published.
    void startDaemon() {
        daemon_ = test::ChildProcess::start(
            {"avahi-daemon", "--no-chroot", "--no-rlimits", "-f", scratch_->path() + "/avahi.conf"},
            scratch_->path() + "/avahi.log");
        // Each poll is cut off after 2 seconds, so one unanswered call cannot use up the whole 10
        // second wait. Before the daemon is on the bus, dbus-send prints no state, the search
        // finds nothing and the poll is repeated.
        const bool running = test::waitUntil(10s, [] {
            auto state =
                test::runCommand("timeout 2 dbus-send --system --print-reply=literal "
                                 "--dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState "
                                 "2>/dev/null");
            return state.output.find("int32 2") != std::string::npos;
        });
        // The streamed message is evaluated only when the assertion fails, so the log is read just
        // in that case.
        ASSERT_TRUE(running) << "avahi-daemon did not reach the running state:\n"
                             << test::runCommand("cat " + scratch_->path() + "/avahi.log").output;
    }

    void startBusAndDaemon() {
        ASSERT_NO_FATAL_FAILURE(startBus());
        ASSERT_NO_FATAL_FAILURE(startDaemon());
    }

    /// Publishes a fixture service until the returned index is withdrawn.
    std::size_t publish(const std::string& name, std::uint16_t port, const std::vector<std::string>& txt) {
        // The arguments are the instance name, the service type under test, the port and then one
        // argument per TXT entry. Nothing here waits for the announcement, so a caller has to wait
        // for the service to show up in the stream or in addresses().
        std::vector<std::string> argv = {"avahi-publish", "-s", name,
                                         std::string(AvahiDiscovery::serviceType), std::to_string(port)};
        argv.insert(argv.end(), txt.begin(), txt.end());
        publishers_.push_back(test::ChildProcess::start(argv, scratch_->path() + "/publish.log"));
        // The index stays good for the whole test because withdraw() stops a publisher without
        // erasing its entry.
        return publishers_.size() - 1;
    }

    // Ending avahi-publish takes its registration back. An index that publish() did not return
    // makes at() throw.
    void withdraw(std::size_t index) { publishers_.at(index).stop(); }

    // Runs the coroutine to its end and hands back its result. The lambda holds its arguments by
    // reference, which works because this call does not return before the coroutine has produced
    // the list.
    static std::vector<HostPort> addresses(AvahiDiscovery& discovery, const std::string& name) {
        return test::runBlocking(
            [&]() -> Awaitable<std::vector<HostPort>> { co_return co_await discovery.addresses(name); });
    }

    test::IsolatedNetwork network_;
    // Members are destroyed in reverse order, so the directory, declared before the processes,
    // outlives those that write their logs into it.
    std::unique_ptr<test::ScratchDirectory> scratch_;
    std::string busSocket_;
    test::ChildProcess bus_;
    test::ChildProcess daemon_;
    std::vector<test::ChildProcess> publishers_;
};

} // namespace

// Follows one subscription through an empty start, two arrivals, a changed record and a removal.
// Each step waits for a list that meets a condition, since the changes may arrive spread over
// several lists.
TEST_F(AvahiDaemonTest, ServicesAppearChangeAndDisappear) {
    ASSERT_NO_FATAL_FAILURE(startBusAndDaemon());
    AvahiDiscovery discovery;
    auto stream = discovery.browse();
    auto first = test::nextWithin(stream, 1s);
    ASSERT_TRUE(first && *first) << "a new subscription gets a list at once";
    EXPECT_TRUE((*first)->empty());

    auto phoneA = publish("Phone A", 47001, {"v=1", "t=00aa", "ps=0123"});
    publish("Phone B", 47002, {"v=1"});
    auto both = test::awaitMatching(stream, 15s, [](const ServiceList& list) {
        return find(list, "Phone A") != nullptr && find(list, "Phone B") != nullptr;
    });
    ASSERT_TRUE(both) << "the published services were not listed";
    EXPECT_EQ((*both)[0].name, "Phone A") << "sorted by name";
    // Compares the whole map, so a missing entry and an unexpected extra one both fail.
    EXPECT_EQ(find(*both, "Phone A")->txt,
              (std::map<std::string, std::string>{{"v", "1"}, {"t", "00aa"}, {"ps", "0123"}}));

    // The phone goes away and announces itself again with a new record (a new token). The resolver of
    // an instance answers once, so a new record is seen when the browser reports the instance anew.
    withdraw(phoneA);
    ASSERT_TRUE(
        test::awaitMatching(stream, 15s, [](const ServiceList& list) { return !find(list, "Phone A"); }));
    // The index is taken again because the new publisher is a new entry: the first Phone A has
    // index 0, Phone B has 1 and this one has 2. Withdrawing with the old index would leave the
    // new service published.
    phoneA = publish("Phone A", 47001, {"v=1", "t=00bb"});
    // Waits for the new record and not just the name, so a list that still carried t=00aa would
    // not end the wait.
    auto updated = test::awaitMatching(stream, 15s, [](const ServiceList& list) {
        auto* a = find(list, "Phone A");
        return a != nullptr && a->txt == std::map<std::string, std::string>{{"v", "1"}, {"t", "00bb"}};
    });
    ASSERT_TRUE(updated) << "the new record was not listed";

    withdraw(phoneA);
    // Phone B must still be there. Without that condition, a list emptied by a lost daemon would
    // pass for the removal of one service.
    auto removed = test::awaitMatching(stream, 15s, [](const ServiceList& list) {
        return find(list, "Phone A") == nullptr && find(list, "Phone B") != nullptr;
    });
    ASSERT_TRUE(removed) << "the withdrawn service stayed listed";
    EXPECT_TRUE(addresses(discovery, "Phone A").empty());
}

// An entry is split at its first equals sign, so "a=b=c" gives key "a" with value "b=c". "flag"
// has no sign and gets an empty value, "=x" has no key and is dropped, and "Key" keeps its
// upper-case letter.
TEST_F(AvahiDaemonTest, TxtRecordReachesConsumersParsed) {
    ASSERT_NO_FATAL_FAILURE(startBusAndDaemon());
    AvahiDiscovery discovery;
    auto stream = discovery.browse();
    publish("Phone T", 47003, {"a=b=c", "flag", "=x", "Key=Mixed Case", "v=1"});
    auto listed =
        test::awaitMatching(stream, 15s, [](const ServiceList& list) { return find(list, "Phone T"); });
    ASSERT_TRUE(listed);
    EXPECT_EQ(
        find(*listed, "Phone T")->txt,
        (std::map<std::string, std::string>{{"a", "b=c"}, {"flag", ""}, {"Key", "Mixed Case"}, {"v", "1"}}));
}

TEST_F(AvahiDaemonTest, AddressesComeIPv4FirstAndLinkLocalLastWithItsInterface) {
    ASSERT_NO_FATAL_FAILURE(startBusAndDaemon());
    AvahiDiscovery discovery;
    // No stream is opened in this test, so addresses() has to work without a subscriber.
    EXPECT_TRUE(addresses(discovery, "Phone R").empty()) << "a name never seen answers at once, empty";
    publish("Phone R", 47004, {"v=1"});
    // lo (IPv4) and vd0 (IPv4 and link-local IPv6) each report the instance.
    ASSERT_TRUE(test::waitUntil(15s, [&] { return addresses(discovery, "Phone R").size() == 3; }))
        << "expected three addresses";
    const auto list = addresses(discovery, "Phone R");
    // The order of the two IPv4 addresses is left open, so each is looked for in both of the first
    // two places. Only the link-local address has a fixed position, the last.
    const std::vector<HostPort> ipv4(list.begin(), list.begin() + 2);
    EXPECT_TRUE(std::find(ipv4.begin(), ipv4.end(), HostPort{"127.0.0.1", 47004}) != ipv4.end());
    EXPECT_TRUE(std::find(ipv4.begin(), ipv4.end(), HostPort{network_.address, 47004}) != ipv4.end());

    // The link-local address is vd0's own, as the system reports it, with "%vd0".
    auto linkLocal = test::runCommand("ip -6 -o addr show dev " + network_.interface +
                                      " scope link | awk '{print $4}' | cut -d/ -f1");
    ASSERT_EQ(linkLocal.status, 0);
    // Takes the first line without its line break. If the command printed nothing, the string is
    // empty and the prefix check below fails instead of comparing against a bare "%vd0".
    const std::string expected = linkLocal.output.substr(0, linkLocal.output.find('\n'));
    ASSERT_TRUE(expected.starts_with("fe80:"));
    // A link-local address is meaningful only together with its interface, so the host text
    // carries the interface name after the percent sign.
    EXPECT_EQ(list[2], (HostPort{expected + "%" + network_.interface, 47004}));
}

TEST_F(AvahiDaemonTest, DaemonRestartEmptiesTheListAndTheServicesComeBack) {
    ASSERT_NO_FATAL_FAILURE(startBusAndDaemon());
    AvahiDiscovery discovery;
    auto stream = discovery.browse();
    auto phone = publish("Phone D", 47005, {"v=1"});
    ASSERT_TRUE(
        test::awaitMatching(stream, 15s, [](const ServiceList& list) { return find(list, "Phone D"); }));

    // The daemon goes first. If the publisher were withdrawn before it, the empty list could come
    // from an ordinary removal and would prove nothing about losing the daemon.
    daemon_.stop();
    withdraw(phone);
    ASSERT_TRUE(test::awaitMatching(stream, 10s, [](const ServiceList& list) { return list.empty(); }))
        << "losing the daemon publishes an empty list";
    EXPECT_TRUE(addresses(discovery, "Phone D").empty());

    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // The record differs from the first one, v=2 instead of v=1, so an entry kept from before the
    // restart cannot satisfy the wait below.
    publish("Phone D", 47005, {"v=2"});
    auto back = test::awaitMatching(stream, 20s, [](const ServiceList& list) {
        auto* d = find(list, "Phone D");
        return d != nullptr && d->txt.at("v") == "2";
    });
    ASSERT_TRUE(back) << "the same subscription sees the services again";
    EXPECT_FALSE(addresses(discovery, "Phone D").empty());
}

// Here the bus is up but nobody owns the Avahi name. Creating the discovery, subscribing, getting
// the first list and asking for addresses must together stay under 2 seconds.
TEST_F(AvahiDaemonTest, NoDaemonListsNothingWithoutHangingAndFindsTheDaemonWhenItStarts) {
    ASSERT_NO_FATAL_FAILURE(startBus());
    const auto began = std::chrono::steady_clock::now();
    // Held by pointer so that destruction can be triggered and timed at the end of the test.
    auto discovery = std::make_unique<AvahiDiscovery>();
    auto stream = discovery->browse();
    auto first = test::nextWithin(stream, 1s);
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE((*first)->empty());
    EXPECT_TRUE(addresses(*discovery, "Phone N").empty());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);

    ASSERT_NO_FATAL_FAILURE(startDaemon());
    publish("Phone N", 47006, {"v=1"});
    ASSERT_TRUE(test::awaitMatching(stream, 20s, [](const ServiceList& list) {
        return find(list, "Phone N");
    })) << "the waiting client connects when the daemon appears";

    const auto stopping = std::chrono::steady_clock::now();
    // The stream is still open at this point, so the destructor has to finish promptly even with a
    // live subscription.
    discovery.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

// Goes one step further than the test above: the bus itself is missing, so the discovery has to
// keep trying to make its client and not just wait for a name on the bus.
TEST_F(AvahiDaemonTest, NoSystemBusNeitherBlocksNorGivesUp) {
    // Nothing listens at the bus address yet: the client cannot even be created.
    const auto began = std::chrono::steady_clock::now();
    // The short delay keeps the test quick: the 600 ms sleep below covers about three periods of
    // 200 ms, so the later success follows earlier failures.
    auto discovery = std::make_unique<AvahiDiscovery>(200ms);
    auto stream = discovery->browse();
    auto first = test::nextWithin(stream, 1s);
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE((*first)->empty());
    EXPECT_TRUE(addresses(*discovery, "Phone S").empty());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    std::this_thread::sleep_for(600ms); // a few failed attempts

    ASSERT_NO_FATAL_FAILURE(startBusAndDaemon());
    publish("Phone S", 47007, {"v=1"});
    ASSERT_TRUE(test::awaitMatching(stream, 20s, [](const ServiceList& list) {
        return find(list, "Phone S");
    })) << "the client is created again after a delay and finds the service";

    const auto stopping = std::chrono::steady_clock::now();
    discovery.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

TEST_F(AvahiDaemonTest, SystemBusRestartIsSurvived) {
    ASSERT_NO_FATAL_FAILURE(startBusAndDaemon());
    AvahiDiscovery discovery(200ms);
    auto stream = discovery.browse();
    auto phone = publish("Phone Q", 47008, {"v=1"});
    ASSERT_TRUE(
        test::awaitMatching(stream, 15s, [](const ServiceList& list) { return find(list, "Phone Q"); }));

    // Clients stop before what they depend on: publisher, daemon, bus. The empty list may thus
    // come from any of the three steps; the test is about what happens after the bus returns.
    withdraw(phone);
    daemon_.stop();
    bus_.stop();
    ASSERT_TRUE(test::awaitMatching(stream, 10s, [](const ServiceList& list) { return list.empty(); }));
    std::this_thread::sleep_for(600ms); // reconnecting fails while the bus is away

    // The new bus listens at the same path as the old one. It has to, because libdbus in this
    // process keeps the address it read first.
    ASSERT_NO_FATAL_FAILURE(startBusAndDaemon());
    publish("Phone Q", 47008, {"v=1"});
    ASSERT_TRUE(test::awaitMatching(stream, 20s, [](const ServiceList& list) {
        return find(list, "Phone Q");
    })) << "discovery recovers once bus and daemon are back";
}
