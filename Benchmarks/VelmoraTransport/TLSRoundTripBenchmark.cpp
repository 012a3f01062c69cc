// Request/reply round trips over TLS 1.3 on 127.0.0.1, beside a bare OpenSSL ping-pong of the same
// sizes in the same run.
//
// - tlsRoundTrips: the computer's RPC session over the TLS stream (dialled with the TLS dialer,
//   pinned to the phone's key) asks the simulated phone server a clock-sync request and awaits its
//   reply, one at a time. The computer's side runs on one io_context on the benchmark's thread; the
//   phone on the server's own thread. With recordingPhone:0 the phone keeps nothing it receives and
//   answers from its reader at once, as lean as the bare baseline's server; with recordingPhone:1
//   it is the phone the tests script, which records every envelope and answers from a task of its
//   own.
// - bareTLSPingPong: two threads with blocking OpenSSL calls over a loopback socket, TLS 1.3 and
//   no Nagle, the client writing a message of the request frame's size and reading one of the reply
//   frame's size, the server the other way round: what the sockets and the record layer cost, with
//   nothing of the session's own.
//
// Each figure comes with the allocations per round trip of the benchmark's side.

#include "Support/AllocationCounter.h"
#include "Support/SimulatedPhoneServer.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraTransport/EnvelopeConnection.h"
#include "VelmoraTransport/PeerTrust.h"
#include "VelmoraTransport/RPCSession.h"
#include "VelmoraTransportTLS/TLSDialer.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace velmora;
using namespace velmora::test;

namespace {

VLEnvelope clockSyncRequest(std::uint64_t id, std::uint64_t t0) {
    VLEnvelope envelope;
    envelope.set_id(id);
    envelope.mutable_clock_sync_request()->set_t0_us(t0);
    return envelope;
}

VLEnvelope clockSyncReply(std::uint64_t id, std::uint64_t replyTo, std::uint64_t t0) {
    VLEnvelope envelope;
    envelope.set_id(id);
    envelope.set_reply_to(replyTo);
    envelope.mutable_clock_sync_reply()->set_t0_us(t0);
    return envelope;
}

// The frame sizes of a round trip in the middle of a run (ids and times of five digits).
std::size_t requestFrameBytes() {
    return frameEnvelope(clockSyncRequest(12'345, 12'345))->size();
}
std::size_t replyFrameBytes() {
    return frameEnvelope(clockSyncReply(12'345, 12'345, 12'345))->size();
}

void reportAllocations(benchmark::State& state, std::uint64_t before) {
    const auto n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["allocs/rt"] = static_cast<double>(allocationCount.load() - before) / n;
}

void runUntil(asio::io_context& context, const Task& task) {
    while (!task.done())
        context.run_one();
}

void tlsRoundTrips(benchmark::State& state) {
    SimulatedPhoneServer::Options options;
    options.keepReceived = state.range(0) != 0;
    SimulatedPhoneServer server(options);
    server.on(VLEnvelope::kClockSyncRequest, [](const VLEnvelope& received) {
        VLEnvelope reply;
        reply.mutable_clock_sync_reply()->set_t0_us(received.clock_sync_request().t0_us());
        return PhoneAction::reply(std::move(reply));
    });
    asio::io_context context;
    const auto executor = Executor(context.get_executor());
    SystemRandom random;
    const auto identity = DeviceIdentity::generate("Bench Desk", SystemClock().wallMillis(), random);
    std::shared_ptr<RPCSession> rpc;
    auto dial = Task::spawn(executor, [&]() -> Awaitable<void> {
        TLSDialer dialer(identity, TLSDialer::defaultTimeout, executor);
        auto trust = PeerTrust::pinned(server.fingerprint());
        auto stream =
            co_await dialer.dialHostPort(SimulatedPhoneServer::host, server.port(), std::move(trust));
        rpc = RPCSession::create(executor, std::make_shared<EnvelopeConnection>(executor, stream),
                                 SystemSleeper::shared(), std::nullopt);
    });
    runUntil(context, dial);
    if (!rpc) {
        state.SkipWithError("could not reach the simulated phone");
        return;
    }
    std::uint64_t t0 = 0;
    std::uint64_t allocations = 0;
    auto caller = Task::spawn(executor, [&]() -> Awaitable<void> {
        // One round trip first, so that the figures leave out what the first one sets up.
        auto first = clockSyncRequest(0, ++t0);
        co_await rpc->request(std::move(first), RPCTimeouts::defaultTimeout);
        allocations = allocationCount.load();
        for (auto _ : state) {
            auto request = clockSyncRequest(0, ++t0);
            auto reply = co_await rpc->request(std::move(request), RPCTimeouts::defaultTimeout);
            benchmark::DoNotOptimize(reply);
        }
    });
    runUntil(context, caller);
    reportAllocations(state, allocations);
    state.SetItemsProcessed(state.iterations());
    auto closer =
        Task::spawn(executor, [&]() -> Awaitable<void> { co_await rpc->close(CloseReason::local); });
    runUntil(context, closer);
    context.run_for(std::chrono::milliseconds(50));
}
BENCHMARK(tlsRoundTrips)->ArgName("recordingPhone")->Arg(0)->Arg(1)->UseRealTime();

// --- The bare baseline ------------------------------------------------------------------------------

struct SSLContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SSLContext = std::unique_ptr<SSL_CTX, SSLContextDeleter>;

SSLContext tls13Context(const SSL_METHOD* method, const DeviceIdentity* identity) {
    SSLContext context(SSL_CTX_new(method));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1)
        throw std::runtime_error("TLS 1.3 context");
    if (identity && (SSL_CTX_use_certificate(context.get(), identity->nativeCertificate()) != 1 ||
                     SSL_CTX_use_PrivateKey(context.get(), identity->nativeKey()) != 1))
        throw std::runtime_error("server identity");
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    return context;
}

bool readExactly(SSL* ssl, unsigned char* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        const int n = SSL_read(ssl, data + at, static_cast<int>(size - at));
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(SSL* ssl, const unsigned char* data, std::size_t size) {
    return SSL_write(ssl, data, static_cast<int>(size)) == static_cast<int>(size);
}

void noDelay(int socket) {
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void bareTLSPingPong(benchmark::State& state) {
    const auto requestBytes = requestFrameBytes();
    const auto replyBytes = replyFrameBytes();
    SystemRandom random;
    const auto identity = DeviceIdentity::generate("Bench Phone", SystemClock().wallMillis(), random);
    auto serverContext = tls13Context(TLS_server_method(), &identity);
    auto clientContext = tls13Context(TLS_client_method(), nullptr);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        state.SkipWithError("no loopback listener");
        return;
    }

    // The server echoes a reply-sized message for every request-sized one until the client goes.
    std::thread server([&] {
        const int socket = ::accept(listener, nullptr, nullptr);
        if (socket < 0) return;
        noDelay(socket);
        SSL* ssl = SSL_new(serverContext.get());
        SSL_set_fd(ssl, socket);
        if (SSL_accept(ssl) == 1) {
            std::vector<unsigned char> in(requestBytes), out(replyBytes, 0x5a);
            while (readExactly(ssl, in.data(), in.size()) && writeAll(ssl, out.data(), out.size())) {
            }
        }
        SSL_free(ssl);
        ::close(socket);
    });

    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    noDelay(socket);
    SSL* ssl = SSL_new(clientContext.get());
    bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    SSL_set_fd(ssl, socket);
    connected = connected && SSL_connect(ssl) == 1;
    std::vector<unsigned char> out(requestBytes, 0xa5), in(replyBytes);
    // One round trip first, as the session's benchmark does (it also takes the session ticket).
    connected = connected && writeAll(ssl, out.data(), out.size()) && readExactly(ssl, in.data(), in.size());
    if (!connected) state.SkipWithError("no TLS connection over loopback");
    const auto allocations = allocationCount.load();
    for (auto _ : state) {
        if (!connected) break;
        if (!writeAll(ssl, out.data(), out.size()) || !readExactly(ssl, in.data(), in.size())) {
            state.SkipWithError("the ping-pong broke off");
            break;
        }
    }
    reportAllocations(state, allocations);
    state.SetItemsProcessed(state.iterations());
    state.counters["request B"] = static_cast<double>(requestBytes);
    state.counters["reply B"] = static_cast<double>(replyBytes);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    server.join();
    ::close(listener);
}
BENCHMARK(bareTLSPingPong)->UseRealTime();

} // namespace
