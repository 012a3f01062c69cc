// The socket broadcast probe for real: this process runs in the namespace that Tests/Support/with-netns.sh
// made (lo and vd0, 10.231.0.1/24), and a phone-side responder thread moves into the peer namespace
// (vp0, 10.231.0.2/24), where it listens on 0.0.0.0:47390 and answers paired and QR-pairing queries
// with the proofs a phone computes.

#include "VelmoraLinux/BroadcastTargets.h"
#include "VelmoraLinux/SocketBroadcastProbe.h"

#include "AsyncTestSupport.h"
#include "IsolatedNetwork.h"

#include "Support/AllocationCounter.h"

#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraCrypto/DiscoveryCrypto.h"
#include "VelmoraCrypto/PresenceToken.h"
#include "VelmoraCrypto/VLCrypto.h"
#include "VelmoraProtocol/DiscoveryDatagram.h"

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <iterator>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// Nothing here listens on this port. It only travels inside replies and is one of the inputs to
// the proofs, so a checker has to use the port it decoded from the same reply.
constexpr std::uint16_t phoneControlPort = 47001;

// Repeatable filler for keys, nonces and junk: byte i is seed + 7 * i, cut to eight bits, so
// pattern(16, 99) starts 99, 106, 113. Two different seeds differ at every position, which is why
// tests get distinct nonces just by passing distinct seeds.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// Both secrets are shared by the test thread, which builds queries and checks proofs, and the
// responder thread, which does the reverse. They are const, so neither needs a lock.
const Bytes kPair = pattern(32, 1);
const Bytes qrSecret = pattern(16, 99);

// Works on its by-value copy, so the caller's reply stays valid. The argument must hold at least
// eight bytes.
Bytes portZero(Bytes reply) {
    reply[6] = 0;
    reply[7] = 0;
    return reply;
}

// Plays the phone's side of discovery inside the peer namespace.
class Responder {
public:
    /// Datagrams sent back for every pairing-mode query: longer than the probe reads.
    static constexpr std::size_t oversizedBytes = 600;

    // Waits for the thread's report, so an empty failure() means the socket is already bound and a
    // query sent right afterwards is not lost. Only the constructing thread writes failure_; the
    // other thread passes its text through the promise.
    explicit Responder(std::string peerNamespace) : stop_(::eventfd(0, EFD_CLOEXEC)) {
        std::promise<std::string> started;
        auto ready = started.get_future();
        // Started in the body, when the atomics declared after thread_ are already constructed.
        // The namespace path is captured by copy because the thread outlives the constructor's
        // argument.
        thread_ = std::thread([this, peerNamespace, &started] { run(peerNamespace, started); });
        if (ready.wait_for(5s) != std::future_status::ready) {
            failure_ = "the responder did not start";
        } else {
            failure_ = ready.get();
        }
    }

    // The order matters: the write makes stop_ readable and wakes the poll in run(), the join
    // waits for the loop to leave, and only then is the descriptor closed, so the thread never
    // polls a closed one.
    ~Responder() {
        const std::uint64_t one = 1;
        // An eventfd takes writes of eight bytes, hence the 64-bit value.
        [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        ::close(stop_);
    }

    /// Empty when listening, otherwise what went wrong.
    const std::string& failure() const { return failure_; }
    // Counts every query that decodes, including one whose tag does not match and which therefore
    // gets no answer.
    int queries() const { return queries_.load(); }
    // Counts replies handed to the kernel whole. Junk datagrams are left out and have their own
    // counter.
    int sent() const { return sent_.load(); }
    /// Answers the next paired query this many times.
    void floodNextQuery(int times) { flood_.store(times); }
    /// Sends this many datagrams that cannot be a reply (of every kind in `junk`) to the sender of
    /// the next paired query, before its reply; then the reply three times, a little apart.
    void junkBeforeNextReply(int count) { junk_.store(count); }
    int junkSent() const { return junkSent_.load(); }

    /// Datagrams from the network that a reader must not spend anything on.
    static std::vector<Bytes> junk() {
        // A well-formed reply is the starting point, so that each altered variant below is wrong
        // in one respect only.
        auto reply = *DiscoveryCodec::encode(DiscoveryReply{DiscoveryKind::paired, 7, Bytes(8, 1)});
        // Copies the reply on each call, so alterations do not add up from one variant to the
        // next.
        auto with = [&](std::size_t at, std::uint8_t value) {
            auto bytes = reply;
            bytes[at] = value;
            return bytes;
        };
        // Keeps the valid start of the reply and adds zeros up to 600 bytes, so its length is what
        // sets it apart.
        auto longer = reply;
        longer.resize(600, 0);
        return {pattern(1, 5), pattern(15, 6), pattern(16, 7), pattern(48, 8), longer,
                with(0, 'X'),  with(4, 2),     with(5, 0),     with(5, 4),     portZero(reply)};
    }

private:
    // The promise lives in the constructor's frame, so each path sets it exactly once and the loop
    // below never touches it.
    void run(const std::string& peerNamespace, std::promise<std::string>& started) {
        // Only this thread moves: sockets belong to the namespace of the thread that creates them.
        const int ns = ::open(peerNamespace.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            if (ns >= 0) ::close(ns);
            started.set_value("cannot enter the peer namespace");
            return;
        }
        ::close(ns);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Zero-initialised, so the address is INADDR_ANY. On Linux a socket bound to a single
        // unicast address would not receive datagrams sent to the subnet's broadcast address.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(DiscoveryCodec::port);
        const int one = 1;
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            if (fd >= 0) ::close(fd);
            started.set_value("the responder cannot listen on port 47390");
            return;
        }
        // Reported only after the bind: from here on the kernel queues incoming queries, even
        // before the first poll.
        started.set_value("");
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
            // After a failed poll, such as one interrupted by a signal, revents says nothing, so
            // the round is repeated. A timeout returns 0 with both revents clear and simply goes
            // round again.
            if (::poll(fds, 2, 1000) < 0) continue;
            // Checked before the socket, so a stop request wins over queries still waiting. The
            // eventfd is never read and therefore stays readable.
            if ((fds[1].revents & POLLIN) != 0) break;
            if ((fds[0].revents & POLLIN) != 0) answer(fd);
        }
        ::close(fd);
    }

    // Handles one datagram. Replies go straight back to the sender's address and port, which is
    // the probe's own socket; a datagram that does not decode or carries no matching tag gets
    // silence.
    void answer(int fd) {
        std::array<std::uint8_t, 1024> buffer{};
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) return;
        auto query = DiscoveryCodec::decodeQuery(ByteView(buffer.data(), static_cast<std::size_t>(n)));
        if (!query) return;
        ++queries_;
        auto reply = [&](ByteView datagram) {
            if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                         sizeof from) == static_cast<ssize_t>(datagram.size()))
                ++sent_;
        };
        // A query may carry several tags; one match is enough.
        auto has = [&](const Bytes& tag) {
            return std::any_of(query->tags.begin(), query->tags.end(),
                               [&](const Bytes& t) { return VLCrypto::equal(t, tag); });
        };
        switch (query->kind) {
        case DiscoveryKind::paired: {
            // The tag depends on the hour, which this side works out anew from the system clock,
            // as pairedQuery() does. The query and its answer must therefore fall within the same
            // hour to match.
            const auto hour = PresenceToken::hour(SystemClock().wallMillis());
            if (!has(DiscoveryCrypto::queryTag(kPair, hour, query->nonce))) return;
            auto datagram = DiscoveryCodec::encode(
                DiscoveryReply{DiscoveryKind::paired, phoneControlPort,
                               DiscoveryCrypto::replyProof(kPair, query->nonce, phoneControlPort)});
            // The exchange makes the request one-shot: it serves this query and the next one gets
            // an ordinary reply. A query with a wrong tag has returned above and leaves the
            // request pending.
            if (const int junk = junk_.exchange(0); junk > 0) {
                // Qualified because the local count named junk hides the static function here.
                const auto kinds = Responder::junk();
                for (int i = 0; i < junk; ++i) {
                    // Cycles through the ten kinds: i = 0 and i = 10 both send the first one, and
                    // 20,000 datagrams send each kind 2,000 times.
                    const auto& bytes = kinds[static_cast<std::size_t>(i) % kinds.size()];
                    if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                                 sizeof from) == static_cast<ssize_t>(bytes.size()))
                        ++junkSent_;
                    // Paced, so that the probe's socket buffer is not what drops them.
                    if (i % 16 == 15) std::this_thread::sleep_for(50us);
                }
                // UDP drops datagrams silently when the receiver's buffer is full. The pauses give
                // the probe time to drain the junk, so at least a later copy can get in.
                for (int i = 0; i < 3; ++i) {
                    reply(*datagram);
                    std::this_thread::sleep_for(50ms);
                }
                break;
            }
            // Without a flood request the exchange yields 0 and max() turns it into a single
            // reply. After floodNextQuery(150) it yields 150 once, then the count is back to one.
            const int times = std::max(1, flood_.exchange(0));
            for (int i = 0; i < times; ++i)
                reply(*datagram);
            break;
        }
        case DiscoveryKind::qrPairing: {
            // This tag comes from the secret and the nonce alone, so unlike the paired case it has
            // no tie to the hour.
            if (!has(DiscoveryCrypto::pairTag(qrSecret, query->nonce))) return;
            auto datagram = DiscoveryCodec::encode(
                DiscoveryReply{DiscoveryKind::qrPairing, phoneControlPort,
                               DiscoveryCrypto::pairProof(qrSecret, query->nonce, phoneControlPort)});
            reply(*datagram);
            break;
        }
        // Answered without looking at tags, so a test can send this kind with an empty tag list.
        case DiscoveryKind::pairingMode:
            reply(pattern(oversizedBytes, 3));
            break;
        }
    }

    int stop_;
    std::thread thread_;
    std::string failure_;
    // These cross threads: the test thread sets flood_ and junk_ for the responder to consume,
    // while the responder advances the three counters that tests poll.
    std::atomic<int> queries_{0};
    std::atomic<int> sent_{0};
    std::atomic<int> flood_{0};
    std::atomic<int> junk_{0};
    std::atomic<int> junkSent_{0};
};

// The nonce is kept beside the encoded datagram because the proof in a reply can only be checked
// against the nonce that was sent.
struct Query {
    Bytes nonce;
    Bytes datagram;
};

// Builds a query the responder will accept, with a nonce fixed by the seed. Tests that send
// several queries use a different seed for each.
Query pairedQuery(std::uint8_t seed) {
    Query q{pattern(16, seed), {}};
    const auto hour = PresenceToken::hour(SystemClock().wallMillis());
    q.datagram = *DiscoveryCodec::encode(
        DiscoveryQuery{DiscoveryKind::paired, q.nonce, {DiscoveryCrypto::queryTag(kPair, hour, q.nonce)}});
    return q;
}

Query qrQuery(std::uint8_t seed) {
    Query q{pattern(16, seed), {}};
    q.datagram = *DiscoveryCodec::encode(
        DiscoveryQuery{DiscoveryKind::qrPairing, q.nonce, {DiscoveryCrypto::pairTag(qrSecret, q.nonce)}});
    return q;
}

class ProbeInNamespace : public ::testing::Test {
protected:
    // Each step guards the next: nothing is broadcast until the namespace is confirmed and the
    // target list is exactly the test's interface, and the responder listens before the probe
    // exists. A skip or failed assertion here also keeps the test body from running.
    void SetUp() override {
        std::string why;
        auto network = test::IsolatedNetwork::current(why);
        if (!network) GTEST_SKIP() << why;
        network_ = *network;
        ASSERT_TRUE(network_.guard()) << "refusing to broadcast outside the test's own namespace";
        // The probe must pick exactly our veth end, and nothing else.
        ASSERT_EQ(BroadcastTargets::select(BroadcastTargets::current()),
                  (std::vector<BroadcastTarget>{
                      {if_nametoindex(network_.interface.c_str()), network_.broadcast, network_.address}}));
        responder_ = std::make_unique<Responder>(network_.peer);
        ASSERT_EQ(responder_->failure(), "");
        probe_ = std::make_unique<SocketBroadcastProbe>(RedactingLogger(log_, "probe"));
    }

    // Tests read the log and openSockets() straight after this call, so it has to return only once
    // the coroutine has run to its end.
    void send(const Bytes& datagram) {
        test::runBlocking([&]() -> Awaitable<void> { co_await probe_->send(datagram); });
    }

    std::vector<std::string> queryLines() const {
        std::vector<std::string> lines;
        for (const auto& line : log_->lines())
            if (line.find("discovery.query") != std::string::npos) lines.push_back(line);
        return lines;
    }

    // Members are destroyed in reverse order: the probe goes first, while the responder, the log
    // and the network description still exist.
    test::IsolatedNetwork network_;
    std::shared_ptr<RecordingLogSink> log_ = std::make_shared<RecordingLogSink>();
    std::unique_ptr<Responder> responder_;
    std::unique_ptr<SocketBroadcastProbe> probe_;
};

} // namespace

TEST_F(ProbeInNamespace, PairedQueryBringsBackTheVerifiablePhoneReply) {
    // The stream is taken before the query goes out, so that the reply cannot arrive while nobody
    // is listening.
    auto replies = probe_->replies();
    const auto query = pairedQuery(10);
    send(query.datagram);

    auto got = test::nextWithin(replies, 3s);
    // Two layers of optional: the outer one is empty when the time ran out, the inner one when the
    // stream has ended. Both must hold a value for there to be a reply.
    ASSERT_TRUE(got && *got) << "no reply within 3 s";
    const ProbeReply& reply = **got;
    EXPECT_EQ(reply.host, network_.peerAddress);
    auto decoded = DiscoveryCodec::decodeReply(reply.data);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->kind, DiscoveryKind::paired);
    EXPECT_EQ(decoded->controlPort, phoneControlPort);
    EXPECT_TRUE(DiscoveryCrypto::replyProofMatches(decoded->value, kPair, query.nonce, decoded->controlPort));
    // Same key, same port and same proof, but the nonce of seed 11 instead of 10, so the nonce
    // alone must make the check fail.
    EXPECT_FALSE(
        DiscoveryCrypto::replyProofMatches(decoded->value, kPair, pattern(16, 11), decoded->controlPort))
        << "the proof is bound to the query's nonce";

    EXPECT_EQ(queryLines(), (std::vector<std::string>{"I probe discovery.query interfaces=1 sent=1"}));
    EXPECT_EQ(probe_->openSockets(), 1u);
}

TEST_F(ProbeInNamespace, QrPairingQueryBringsBackTheScannerReply) {
    auto replies = probe_->replies();
    const auto query = qrQuery(20);
    send(query.datagram);

    auto got = test::nextWithin(replies, 3s);
    ASSERT_TRUE(got && *got) << "no reply within 3 s";
    EXPECT_EQ((*got)->host, network_.peerAddress);
    auto decoded = DiscoveryCodec::decodeReply((*got)->data);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->kind, DiscoveryKind::qrPairing);
    EXPECT_TRUE(
        DiscoveryCrypto::pairProofMatches(decoded->value, qrSecret, query.nonce, decoded->controlPort));
}

TEST_F(ProbeInNamespace, RepeatedSendsReuseOneSocket) {
    auto replies = probe_->replies();
    for (std::uint8_t i = 0; i < 3; ++i) {
        // Each round waits for its own reply before the next query, so the three sends are
        // strictly one after another.
        send(pairedQuery(30 + i).datagram);
        auto got = test::nextWithin(replies, 3s);
        ASSERT_TRUE(got && *got) << i;
    }
    EXPECT_EQ(probe_->openSockets(), 1u);
    EXPECT_EQ(queryLines().size(), 3u);
}

// Closing the sockets once the phone is found: the descriptor really goes (nothing sent to its port
// reaches the process), listeners stay, and the next send opens a socket again and hears its reply.
TEST_F(ProbeInNamespace, ClosedSocketsLeaveTheProcessAndTheNextSendOpensOneAgain) {
    // Walking the directory opens a descriptor of its own, which is counted too. It is there in
    // both counts, so it cancels out when they are compared.
    auto descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    auto replies = probe_->replies();
    send(pairedQuery(35).datagram);
    auto first = test::nextWithin(replies, 3s);
    ASSERT_TRUE(first && *first);
    // Counted after the first reply, when the probe's socket is certainly open, so exactly one
    // descriptor fewer is expected once it closes.
    const auto open = descriptors();
    probe_->closeSockets();
    EXPECT_EQ(probe_->openSockets(), 0u);
    // Polled rather than checked once: openSockets() must be 0 straight away, but the descriptor
    // itself is allowed a little longer to go.
    EXPECT_TRUE(test::waitUntil(3s, [&] { return descriptors() == open - 1; })) << open << " before";

    send(pairedQuery(36).datagram);
    auto second = test::nextWithin(replies, 3s);
    ASSERT_TRUE(second && *second) << "the listener hears the reply to the next send";
    EXPECT_EQ(probe_->openSockets(), 1u);
}

TEST_F(ProbeInNamespace, EveryListenerSeesEveryDatagramUntilItStops) {
    auto first = probe_->replies();
    // Held by pointer so that this one listener can be destroyed in the middle of the test.
    auto second = std::make_unique<AsyncStream<ProbeReply>>(probe_->replies());
    send(pairedQuery(40).datagram);
    auto a = test::nextWithin(first, 3s);
    auto b = test::nextWithin(*second, 3s);
    ASSERT_TRUE(a && *a);
    ASSERT_TRUE(b && *b);
    EXPECT_EQ(**a, **b);

    second.reset(); // that listener stops
    send(pairedQuery(41).datagram);
    auto c = test::nextWithin(first, 3s);
    ASSERT_TRUE(c && *c) << "the remaining listener still hears replies";
}

TEST_F(ProbeInNamespace, ListenerBeforeAnySendHearsNothingAndNoSocketIsOpen) {
    auto replies = probe_->replies();
    EXPECT_EQ(probe_->openSockets(), 0u);
    // An empty outer optional means that the wait ran out, not that the stream ended.
    EXPECT_FALSE(test::nextWithin(replies, 300ms).has_value());
    EXPECT_EQ(responder_->queries(), 0);
}

TEST_F(ProbeInNamespace, ADatagramLongerThanAReplyReachesNoListener) {
    auto replies = probe_->replies();
    const auto query =
        *DiscoveryCodec::encode(DiscoveryQuery{DiscoveryKind::pairingMode, pattern(16, 50), {}});
    send(query);
    // Waits until the oversized reply has really left the responder; otherwise the silence checked
    // next could just mean that nothing had been sent yet.
    ASSERT_TRUE(test::waitUntil(3s, [&] { return responder_->sent() == 1; }));
    EXPECT_FALSE(test::nextWithin(replies, 300ms).has_value()) << Responder::oversizedBytes << " bytes";
}

// Anyone on the network can send to the probe's sockets: what cannot be a reply costs a look at its
// header, no allocation and no line, and the phone's reply behind the flood still gets through.
TEST_F(ProbeInNamespace, AFloodOfDatagramsThatCannotBeRepliesCostsNoAllocationAndNoLine) {
    constexpr int flood = 20'000;
    auto replies = probe_->replies();
    const auto query = pairedQuery(85);
    // Must come before the send, because the responder picks the request up while answering that
    // query.
    responder_->junkBeforeNextReply(flood);
    // Sampled after the query is built, so that only the sending and the reading are measured.
    const auto before = test::allocationCount.load();
    send(query.datagram);
    auto got = test::nextWithin(replies, 10s);
    const auto spent = test::allocationCount.load() - before;
    ASSERT_TRUE(got && *got) << "the phone's reply came behind the flood";
    EXPECT_TRUE(DiscoveryCodec::decodeReply((*got)->data).has_value()) << "the first datagram heard is it";
    // The responder sends its junk before the first real reply, so the count is final by the time
    // a reply has been heard.
    EXPECT_EQ(responder_->junkSent(), flood);
    // One allocation per junk datagram would come to 20,000, forty times this limit. The allowance
    // is for the send and for the reply that is delivered.
    EXPECT_LT(spent, 500u) << flood << " junk datagrams read";
    EXPECT_EQ(log_->lines(), queryLines()) << "no line but the query's";
}

TEST_F(ProbeInNamespace, SocketClosesWhenTheInterfaceLosesItsAddressAndReopensWhenItReturns) {
    auto replies = probe_->replies();
    send(pairedQuery(60).datagram);
    // value_or folds the two layers into one, so a timeout and an ended stream both fail here.
    ASSERT_TRUE(test::nextWithin(replies, 3s).value_or(std::nullopt).has_value());
    ASSERT_EQ(probe_->openSockets(), 1u);

    const std::string cidr = network_.address + "/24";
    ASSERT_EQ(test::runCommand("ip addr del " + cidr + " dev " + network_.interface).status, 0);
    // Puts the address back on every way out, including a failed assertion that returns early,
    // because later tests need it. On the normal path the address is already back, and the message
    // from this second attempt is discarded.
    struct Restore {
        std::string line;
        ~Restore() { test::runCommand(line); }
    } restore{"ip addr add " + cidr + " brd + dev " + network_.interface + " 2>/dev/null"};

    // With no address there is no target: the send itself must drop the stale socket and log zeros
    // instead of failing.
    send(pairedQuery(61).datagram);
    EXPECT_EQ(probe_->openSockets(), 0u);
    EXPECT_EQ(queryLines().back(), "I probe discovery.query interfaces=0 sent=0");

    ASSERT_EQ(test::runCommand(restore.line).status, 0);
    // The addresses have just been changed, so the namespace is confirmed again before anything is
    // broadcast.
    ASSERT_TRUE(network_.guard());
    send(pairedQuery(62).datagram);
    EXPECT_EQ(probe_->openSockets(), 1u);
    EXPECT_EQ(queryLines().back(), "I probe discovery.query interfaces=1 sent=1");
    // Query 61 never left and the reply to query 60 was already taken, so this can only be the
    // answer to query 62.
    auto got = test::nextWithin(replies, 3s);
    ASSERT_TRUE(got && *got) << "replies arrive on the new socket";
    EXPECT_EQ((*got)->host, network_.peerAddress);
}

TEST_F(ProbeInNamespace, ASecondSubnetOnTheInterfaceIsProbedThroughItsOneSocket) {
    // A second address in another subnet, only inside this namespace: two targets with one index.
    const std::string second = "10.232.0.1/24";
    ASSERT_EQ(test::runCommand("ip addr add " + second + " brd + dev " + network_.interface).status, 0);
    // Runs even when an assertion ends the test early. SetUp() expects exactly one target, so a
    // leftover second address would fail the tests that follow.
    struct Remove {
        std::string line;
        ~Remove() { test::runCommand(line); }
    } remove{"ip addr del " + second + " dev " + network_.interface + " 2>/dev/null"};
    const auto targets = BroadcastTargets::select(BroadcastTargets::current());
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].index, targets[1].index);

    auto replies = probe_->replies();
    send(pairedQuery(65).datagram);
    // The log's interfaces figure counts targets, not distinct interfaces: two subnets on one
    // index give 2, while only one socket is open.
    EXPECT_EQ(queryLines().back(), "I probe discovery.query interfaces=2 sent=2");
    EXPECT_EQ(probe_->openSockets(), 1u) << "both broadcasts leave through the socket of the first address";
    auto got = test::nextWithin(replies, 3s);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->host, network_.peerAddress);
}

TEST_F(ProbeInNamespace, OverlappingSendsOpenOneSocketPerInterface) {
    std::vector<std::thread> senders;
    // Captured by value, since i moves on while the threads run; each thread thus gets its own
    // seed, from 70 to 77.
    for (std::uint8_t i = 0; i < 8; ++i)
        senders.emplace_back([this, i] { send(pairedQuery(70 + i).datagram); });
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(probe_->openSockets(), 1u);
    // All eight queries must arrive, so sharing the socket may not cost any of the racing senders
    // its datagram.
    EXPECT_TRUE(test::waitUntil(3s, [&] { return responder_->queries() == 8; }));
}

TEST_F(ProbeInNamespace, AListenerThatFallsBehindKeepsTheOldestRepliesUpToTheCap) {
    constexpr int flood = 150;
    // The flood has to exceed the cap, or the test would pass without the queue ever filling up.
    static_assert(flood > static_cast<int>(SocketBroadcastProbe::maxQueuedReplies));
    auto replies = probe_->replies();
    responder_->floodNextQuery(flood);
    send(pairedQuery(80).datagram);
    // Nothing is taken from the stream until all 150 replies are out, which is what makes this
    // listener fall behind.
    ASSERT_TRUE(test::waitUntil(3s, [&] { return responder_->sent() == flood; }));
    std::this_thread::sleep_for(300ms); // the probe's reader takes them off the socket

    std::size_t taken = 0;
    // The <= allows one take beyond the cap, so a queue that holds too many shows up as cap + 1
    // instead of stopping at the expected number.
    while (taken <= SocketBroadcastProbe::maxQueuedReplies) {
        auto got = test::nextWithin(replies, 200ms);
        // A gap of 200 ms counts as an empty queue.
        if (!got || !*got) break;
        ++taken;
    }
    EXPECT_EQ(taken, SocketBroadcastProbe::maxQueuedReplies);
}

TEST_F(ProbeInNamespace, DestroyingTheProbeEndsItsListeners) {
    auto replies = probe_->replies();
    // A reply is awaited first, so that the probe is destroyed with a socket that was in use and a
    // listener that was being served.
    send(pairedQuery(90).datagram);
    ASSERT_TRUE(test::nextWithin(replies, 3s).value_or(std::nullopt).has_value());
    probe_.reset();
    auto end = test::nextWithin(replies, 1s);
    // A filled outer optional rules out a timeout; the empty inner one checked next is the end of
    // the stream.
    ASSERT_TRUE(end.has_value()) << "the stream ends instead of waiting forever";
    EXPECT_FALSE(end->has_value());
}
