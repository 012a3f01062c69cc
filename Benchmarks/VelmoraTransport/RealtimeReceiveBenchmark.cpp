// How fast the realtime client takes in datagrams over loopback UDP, against a bare recvmmsg loop on
// the same kind of socket. Both receive a socket filled ahead: the sender has finished before the
// clock starts, so the figure is the receiver's capacity, not the sender's pace. The client's figure
// covers the socket drain, opening behind the replay window and dispatch to the handler, all on the
// client's queue. Allocations on the receive path are counted with a global allocation counter.
//
// Run the figure and its baseline interleaved, so that a loaded machine weighs on both alike:
//   RealtimeReceiveBenchmark --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true

#include "Support/AllocationCounter.h"
#include "Support/RealtimeTestPeer.h"
#include "VelmoraTransport/RealtimeClient.h"
#include "VelmoraTransport/SocketDatagramPath.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace velmora;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Datagrams queued in the socket before each timed drain: far more than one wake-up takes, and
// within the receive buffer below.
constexpr std::size_t filled = 4'096;

// Room for `filled` datagrams in the receiving socket: beyond the default limit where the process
// may raise it (SO_RCVBUFFORCE), else as far as the default limit allows.
void enlargeReceiveBuffer(int fd) {
    const int bytes = 32 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// The realtime client with a phone peer on 127.0.0.1. Each iteration holds the client's queue, lets
// the peer send `filled` sealed video fragments (sealed beforehand), then times the client draining
// them until the handler has seen them all.
void realtimeReceive(benchmark::State& state) {
    const auto payloadSize = static_cast<std::size_t>(state.range(0));
    const auto keys = test::testRealtimeKeys();
    const auto token = test::testSessionToken();
    test::RealtimeTestPeer peer(keys);
    // Counted on the client's queue only; the waiting thread hears once the whole fill is in (a
    // counter it polled would bounce between the two cores for every datagram).
    std::int64_t handled = 0;
    std::int64_t target = 0;
    std::optional<std::promise<void>> allIn;
    auto udp = SocketDatagramPath::make("127.0.0.1", peer.port());
    if (!udp) {
        state.SkipWithError("no socket");
        return;
    }
    enlargeReceiveBuffer(udp->nativeHandle());
    auto client = RealtimeClient::make(
        udp, keys, token, nullptr, std::make_shared<RealtimeCounter>(), [] {},
        [&](RtType, ByteView payload, RtStream) {
            benchmark::DoNotOptimize(payload.data());
            if (++handled == target && allIn) allIn->set_value();
        });
    client->start();
    if (!peer.receiveRaw(5s)) {
        state.SkipWithError("no hello");
        return;
    }

    const Bytes payload(payloadSize, 0x5A);
    std::vector<Bytes> datagrams(filled);
    std::int64_t lost = 0;
    std::uint64_t allocationsDuring = 0;
    for (auto _ : state) {
        for (auto& datagram : datagrams)
            datagram = peer.seal(RtType::videoFragment, payload);
        // The queue is held while the socket fills, so that nothing is taken before the clock runs.
        std::promise<void> holding;
        std::promise<void> release;
        std::future<void> done;
        asio::post(client->queue(), [&, gate = release.get_future()]() mutable {
            target = handled + static_cast<std::int64_t>(filled);
            allIn.emplace();
            done = allIn->get_future();
            holding.set_value();
            gate.wait();
        });
        holding.get_future().wait();
        for (const auto& datagram : datagrams)
            peer.sendRaw(datagram);

        const auto allocationsBefore = test::allocationCount.load();
        const auto start = Clock::now();
        release.set_value();
        const bool complete = done.wait_for(2s) == std::future_status::ready;
        const auto end = Clock::now();
        allocationsDuring += test::allocationCount.load() - allocationsBefore;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // What did not arrive in time is lost; the count is read on the queue, where it is kept.
        std::promise<std::int64_t> missing;
        asio::post(client->queue(), [&] {
            allIn.reset();
            missing.set_value(target - handled);
        });
        const auto missed = missing.get_future().get();
        lost += complete ? 0 : missed;
    }
    std::promise<std::int64_t> total;
    asio::post(client->queue(), [&] { total.set_value(handled); });
    const auto received = total.get_future().get();
    state.SetItemsProcessed(received);
    state.SetBytesProcessed(received * static_cast<std::int64_t>(datagrams.front().size()));
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["allocs/datagram"] =
        received > 0 ? static_cast<double>(allocationsDuring) / static_cast<double>(received) : 0.0;
    client->close();
    client.reset();
}
BENCHMARK(realtimeReceive)->Arg(100)->Arg(1'100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The least a receiver can do: a non-blocking recvmmsg loop, 32 datagrams per call, over a connected
// UDP socket on 127.0.0.1 filled ahead with `filled` datagrams of the size the client receives.
void bareRecvmmsg(benchmark::State& state) {
    const auto payloadSize = static_cast<std::size_t>(state.range(0));
    test::RealtimeTestPeer phone(test::testRealtimeKeys());
    const auto datagramSize = phone.seal(RtType::videoFragment, Bytes(payloadSize, 0x5A)).size();
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (receiver < 0 || sender < 0 || ::bind(receiver, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(sender, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        state.SkipWithError("no sockets");
        return;
    }
    enlargeReceiveBuffer(receiver);

    constexpr std::size_t batch = 32;
    constexpr std::size_t slot = 2'048;
    std::vector<std::uint8_t> buffer(batch * slot);
    std::array<iovec, batch> slots{};
    std::array<mmsghdr, batch> headers{};
    for (std::size_t i = 0; i < batch; ++i) {
        slots[i] = {buffer.data() + i * slot, slot};
        headers[i].msg_hdr.msg_iov = &slots[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    const Bytes datagram(datagramSize, 0x5A);
    std::int64_t received = 0;
    std::int64_t lost = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < filled; ++i)
            (void)::send(sender, datagram.data(), datagram.size(), 0);
        std::size_t taken = 0;
        const auto start = Clock::now();
        const auto deadline = start + 2s;
        while (taken < filled && Clock::now() < deadline) {
            const int n = ::recvmmsg(receiver, headers.data(), batch, 0, nullptr);
            if (n <= 0) continue;
            for (int i = 0; i < n; ++i)
                benchmark::DoNotOptimize(headers[static_cast<std::size_t>(i)].msg_len);
            taken += static_cast<std::size_t>(n);
        }
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        received += static_cast<std::int64_t>(taken);
        lost += static_cast<std::int64_t>(filled - taken);
    }
    state.SetItemsProcessed(received);
    state.SetBytesProcessed(received * static_cast<std::int64_t>(datagramSize));
    state.counters["lost"] = static_cast<double>(lost);
    ::close(sender);
    ::close(receiver);
}
BENCHMARK(bareRecvmmsg)->Arg(100)->Arg(1'100)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
