// The listener over real loopback sockets: what it accepts, and that bad input from one client ends
// that client's connection only.

#include "NFSRig.h"
#include "NFSTesting.h"

#include "Support/WaitUntil.h"
#include "VelmoraCore/ManualClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::test;

namespace {

/// A blocking TCP client on 127.0.0.1 whose reads give up after 10 seconds.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void send(const Bytes& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    /// The next record, or nothing when the connection ended (or nothing came in time).
    std::optional<Bytes> record() {
        Bytes header(4);
        if (!readExactly(header)) return std::nullopt;
        const std::uint32_t word = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                   (std::uint32_t{header[2]} << 8) | header[3];
        Bytes body(word & 0x7fffffffu);
        if (!readExactly(body)) return std::nullopt;
        return body;
    }

    /// True when the server closed the connection.
    bool closedByServer() {
        std::uint8_t byte = 0;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

private:
    bool readExactly(Bytes& out) {
        std::size_t got = 0;
        while (got < out.size()) {
            const auto n = ::recv(fd_, out.data() + got, out.size() - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
};

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes nullCall(std::uint32_t xid) {
    return RecordMarking::frame(rpcCall(xid, 100003, 3, 0, {}, authNone()));
}

TEST(NFSListener, ListensOnLoopbackOnly) {
    ThreadPool pool(1);
    auto source = std::make_shared<MemoryFileSource>();
    SystemRandom random;
    auto server = std::make_shared<NFSServer>(source, NFSExport{"/v", 0, 0, Bytes(16, 1)}, nullptr, nullptr,
                                              random, RedactingLogger::none());
    for (const char* address : {"0.0.0.0", "192.168.1.10", "::", "localhost", "", "127.0.0.1:2049"}) {
        NFSListener listener(pool.executor(), server, RedactingLogger::none());
        EXPECT_THROW(listener.start(address), std::invalid_argument) << address;
    }
}

TEST(NFSListener, AnswersCallsInOrderAcrossFragmentsAndReads) {
    NFSRig rig(std::make_shared<MemoryFileSource>());
    RawClient client(rig.port);
    ASSERT_TRUE(client.connected());
    // Two calls in one write, the first in two fragments, then one sent byte by byte.
    const auto call = rpcCall(7, 100003, 3, 0, {}, authNone());
    Bytes stream;
    const std::uint32_t firstLength = 10;
    for (const std::uint32_t word :
         {firstLength, 0x80000000u | static_cast<std::uint32_t>(call.size() - firstLength)}) {
        stream.insert(stream.end(),
                      {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                       static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)});
        const auto from = word == firstLength ? 0 : firstLength;
        const auto to = word == firstLength ? firstLength : call.size();
        stream.insert(stream.end(), call.begin() + from, call.begin() + to);
    }
    const auto second = nullCall(8);
    stream.insert(stream.end(), second.begin(), second.end());
    client.send(stream);
    EXPECT_EQ(client.record(), acceptedReply(7).data());
    EXPECT_EQ(client.record(), acceptedReply(8).data());
    for (const auto byte : nullCall(9))
        client.send(Bytes{byte});
    EXPECT_EQ(client.record(), acceptedReply(9).data());
}

TEST(NFSListener, EndsOnlyTheConnectionThatSentBadInput) {
    NFSListener::Options options;
    options.maxRecord = 4096;
    NFSRig rig(std::make_shared<MemoryFileSource>(), options);
    RawClient good(rig.port);
    ASSERT_TRUE(good.connected());
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        // A header announcing more than a record may hold: closed before any of it arrives.
        {"record above the limit", {0x80, 0, 0x10, 0x01}},
        {"fragments adding up beyond the limit",
         Bytes{0, 0, 0x08, 0} + Bytes(2048, 0) + Bytes{0x80, 0, 0x08, 0x01}},
        {"the largest header there is", {0xff, 0xff, 0xff, 0xff}},
        {"not a call", RecordMarking::frame(Bytes(12, 0xee))},
        {"undecodable arguments",
         RecordMarking::frame(rpcCall(3, 100003, 3, 1, Bytes{0, 0, 0, 16}, authSys(NFSRig::uid)))},
    };
    for (const auto& c : cases) {
        RawClient bad(rig.port);
        ASSERT_TRUE(bad.connected());
        bad.send(c.bytes);
        EXPECT_TRUE(bad.closedByServer()) << c.name;
        good.send(nullCall(11));
        EXPECT_EQ(good.record(), acceptedReply(11).data()) << c.name;
    }
}

TEST(NFSListener, ServesAtMostItsNumberOfConnections) {
    NFSListener::Options options;
    options.maxConnections = 2;
    NFSRig rig(std::make_shared<MemoryFileSource>(), options);
    RawClient first(rig.port), second(rig.port);
    first.send(nullCall(1));
    second.send(nullCall(2));
    ASSERT_TRUE(first.record());
    ASSERT_TRUE(second.record());
    RawClient third(rig.port);
    EXPECT_TRUE(third.closedByServer());
    first.send(nullCall(3));
    EXPECT_EQ(first.record(), acceptedReply(3).data());
}

/// Runs `step` and waits until the listener has armed one more wait on `clock`: what it was sent has
/// been read and taken in.
template <class Step>
bool takenIn(const ManualClock& clock, Step step) {
    const auto before = clock.sleepsStarted();
    step();
    return waitUntil([&] { return clock.sleepsStarted() > before; });
}

// Every place taken by a client that connected and then sent nothing, or stopped half-way through a
// record: each is closed by its limit (the half-sent ones by the record's deadline, the silent ones
// only by the idle limit), and a real client is served again.
TEST(NFSListener, SilentAndHalfSentConnectionsAreClosedByTheirLimitsAndFreeTheirPlaces) {
    ManualClock clock;
    NFSListener::Options options;
    options.recordDeadline = std::chrono::seconds(30);
    options.idleLimit = std::chrono::minutes(2);
    options.clock = &clock;
    options.sleeper = &clock;
    NFSRig rig(std::make_shared<MemoryFileSource>(), options);
    std::vector<std::unique_ptr<RawClient>> silent, halfSent;
    for (std::size_t i = 0; i < options.maxConnections; ++i) {
        std::unique_ptr<RawClient> client;
        ASSERT_TRUE(takenIn(clock, [&] { client = std::make_unique<RawClient>(rig.port); }));
        ASSERT_TRUE(client->connected());
        // Half of them announce a record of 100 bytes and send 10 of them.
        if (i % 2 == 0) {
            ASSERT_TRUE(takenIn(clock, [&] { client->send(Bytes{0x80, 0, 0, 100} + Bytes(10, 0)); }));
            halfSent.push_back(std::move(client));
        } else {
            silent.push_back(std::move(client));
        }
    }
    EXPECT_EQ(rig.listener->connections(), options.maxConnections);
    RawClient turnedAway(rig.port);
    EXPECT_TRUE(turnedAway.closedByServer()) << "every place is taken";

    clock.advance(options.recordDeadline - std::chrono::nanoseconds(1));
    EXPECT_EQ(rig.listener->connections(), options.maxConnections);
    clock.advance(std::chrono::nanoseconds(1));
    for (auto& client : halfSent)
        EXPECT_TRUE(client->closedByServer());
    ASSERT_TRUE(waitUntil([&] { return rig.listener->connections() == silent.size(); }));
    clock.advance(options.idleLimit - options.recordDeadline);
    for (auto& client : silent)
        EXPECT_TRUE(client->closedByServer());
    ASSERT_TRUE(waitUntil([&] { return rig.listener->connections() == 0; }));
    RawClient served(rig.port);
    served.send(nullCall(5));
    EXPECT_EQ(served.record(), acceptedReply(5).data());
}

// A client that sends its record in pieces, each within the idle limit, is still held to the record's
// deadline as a whole, counted from the record's first byte; between records, only the idle limit
// counts.
TEST(NFSListener, ARecordSentInSlowPiecesIsHeldToItsDeadline) {
    ManualClock clock;
    NFSListener::Options options;
    options.recordDeadline = std::chrono::milliseconds(400);
    options.idleLimit = std::chrono::seconds(20);
    options.clock = &clock;
    options.sleeper = &clock;
    NFSRig rig(std::make_shared<MemoryFileSource>(), options);
    RawClient client(rig.port);
    client.send(nullCall(1));
    ASSERT_EQ(client.record(), acceptedReply(1).data());

    const auto call = nullCall(2);
    const auto deadline = clock.monotonicNanos() + 400'000'000;
    client.send(Bytes{call[0]});
    ASSERT_TRUE(waitUntil([&] { return clock.nextDeadline() == deadline; })) << "the record's deadline runs";
    for (std::size_t sent = 1; sent < 4; ++sent) {
        clock.advance(std::chrono::milliseconds(100));
        ASSERT_TRUE(takenIn(clock, [&] { client.send(Bytes{call[sent]}); }));
        EXPECT_EQ(clock.nextDeadline(), deadline) << "after " << sent + 1 << " bytes";
        EXPECT_EQ(rig.listener->connections(), 1u);
    }
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(waitUntil([&] { return rig.listener->connections() == 0; }));
}

TEST(NFSListener, ClosesEveryConnectionWhenStopped) {
    auto rig = std::make_unique<NFSRig>(std::make_shared<MemoryFileSource>());
    RawClient client(rig->port);
    client.send(nullCall(1));
    ASSERT_TRUE(client.record());
    EXPECT_TRUE(waitUntil([&] { return rig->listener->connections() == 1; }));
    rig.reset();
    EXPECT_TRUE(client.closedByServer());
}

} // namespace
