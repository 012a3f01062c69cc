// Floods from outside that are no notification: what a host on the network, or a phone, can make the
// computer hold by sending what it likes. Each flood reports what was sent and how far the process's
// peak resident size rose above where it stood before (VmHWM after "5" was written to
// /proc/self/clear_refs), as RSS bytes per byte sent; the sender lives in the same process, so these
// are upper bounds.
//
// - junkDatagrams: --datagrams [200000] datagrams of 64 bytes that cannot be a discovery reply, sent
//   to the broadcast probe's socket; also reports logLines, the lines the probe wrote, and
//   allocationsPerDatagram, the process's allocations while they were read. It broadcasts a
//   discovery query first (which opens the probe's socket), so it runs only inside the network
//   namespaces of Tests/Support/with-netns.sh, and reports an error anywhere else:
//     Tests/Support/with-netns.sh build/ci/Benchmarks/FeatureNotifications/NeighbourFloodBenchmark
// - pingFlood: --pings [1000000] USB multiplexer PINGs while the multiplexer's writes are stalled.
// - listingFlood: --items [1000000] items a phone offers in one folder, 500 a page, to the phone
//   folder with its default caps (--listingCap, --recordCap: others), read 200 entries a call as the
//   kernel reads a folder; "sent" is the items' encoded size.
//
//   NeighbourFloodBenchmark --pings=2000000 [--benchmark_filter=pingFlood]

#include "../Common/FloodMeasure.h"
#include "FeatureFiles/PhoneVolumeSource.h"
#include "Support/AllocationCounter.h"
#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"
#include "Support/ScriptedPhoneFiles.h"
#include "VelmoraCore/LargeBuffers.h"
#include "VelmoraLinux/BroadcastTargets.h"
#include "VelmoraLinux/SocketBroadcastProbe.h"
#include "VelmoraProtocol/DiscoveryDatagram.h"
#include "VelmoraTransport/UsbMux.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using velmora::bench::peakBytes;
using velmora::bench::resetPeak;
using velmora::bench::statusKB;
using namespace std::chrono_literals;

namespace {

std::map<std::string, long> sizes = {
    {"datagrams", 200'000}, {"pings", 1'000'000}, {"items", 1'000'000}, {"listingCap", 0}, {"recordCap", 0}};

void report(benchmark::State& state, double sent, double baseline) {
    const double growth = peakBytes() - baseline;
    state.counters["sentMB"] = sent / 1e6;
    state.counters["peakGrowthMB"] = growth / 1e6;
    state.counters["rssPerByteSent"] = sent > 0 ? growth / sent : 0;
    state.counters["afterMB"] = (statusKB("VmRSS:") * 1024 - baseline) / 1e6;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Counts the lines instead of keeping them.
class CountingSink final : public LogSink {
public:
    void write(LogLevel, std::string_view) override { ++lines; }
    std::atomic<std::uint64_t> lines{0};
};

// The local UDP port of a socket bound to `address` (dotted, IPv4), read from the kernel's table.
std::optional<std::uint16_t> boundPort(const std::string& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", parsed.s_addr);
    std::ifstream table("/proc/self/net/udp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() == 13 && local.compare(0, 8, hex) == 0)
            return static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16));
    }
    return std::nullopt;
}

void junkDatagrams(benchmark::State& state) {
    // The guard: broadcast only inside the namespaces with-netns.sh made, on their one veth end.
    const auto address = environment("VELMORA_NETNS_ADDRESS");
    const auto targets = BroadcastTargets::select(BroadcastTargets::current());
    if (environment("VELMORA_NETNS") != "1" || targets.size() != 1 || targets[0].address != address) {
        state.SkipWithError("runs only through Tests/Support/with-netns.sh (it broadcasts)");
        for (auto _ : state) {
        }
        return;
    }
    const auto sink = std::make_shared<CountingSink>();
    for (auto _ : state) {
        SocketBroadcastProbe probe(RedactingLogger(sink, "probe"));
        auto replies = probe.replies();
        boost::asio::io_context context;
        auto query = *DiscoveryCodec::encode(DiscoveryQuery{DiscoveryKind::pairingMode, Bytes(16, 1), {}});
        auto sending = Task::spawn(context.get_executor(), [&]() { return probe.send(query); });
        context.run();
        const auto port = boundPort(address);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port.value_or(0));
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        if (!port || fd < 0) {
            state.SkipWithError("the probe's socket was not found");
            if (fd >= 0) ::close(fd);
            break;
        }
        const auto linesBefore = sink->lines.load();
        const auto baseline = resetPeak();
        const auto allocationsBefore = allocationCount.load();
        double sent = 0;
        const Bytes junk(64, 0x5a);
        for (long i = 0; i < sizes.at("datagrams"); ++i) {
            if (::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >
                0)
                sent += static_cast<double>(junk.size());
            if (i % 64 == 63)
                std::this_thread::sleep_for(20us); // so the socket's buffer is not what drops them
        }
        std::this_thread::sleep_for(200ms);
        ::close(fd);
        report(state, sent, baseline);
        state.counters["logLines"] = static_cast<double>(sink->lines.load() - linesBefore);
        state.counters["allocationsPerDatagram"] =
            static_cast<double>(allocationCount.load() - allocationsBefore) /
            static_cast<double>(std::max<long>(sizes.at("datagrams"), 1));
    }
}

void pingFlood(benchmark::State& state) {
    for (auto _ : state) {
        AsyncHarness harness;
        auto link = MemoryStreamPair::make();
        auto mux = UsbMux::create(harness.executor, link.local, MuxRole::mac, harness.clock, harness.clock,
                                  {}, RedactingLogger::none());
        harness.start([mux] { return mux->start(); });
        harness.run();
        auto hello = *MuxFraming::encode(MuxFrame::Hello{1, MuxRole::phone, 16'384, 1'000});
        harness.start([&link, hello] { return link.remote->write(hello); });
        harness.run();
        link.local->stallWrites();
        const auto baseline = resetPeak();
        double sent = 0;
        std::uint64_t value = 0;
        constexpr long perWrite = 10'000;
        for (long w = 0; w < sizes.at("pings") / perWrite; ++w) {
            Bytes batch;
            for (long i = 0; i < perWrite; ++i) {
                const auto frame = *MuxFraming::encode(MuxFrame::Ping{++value});
                batch.insert(batch.end(), frame.begin(), frame.end());
            }
            sent += static_cast<double>(batch.size());
            harness.start([&link, batch = std::move(batch)] { return link.remote->write(batch); });
            harness.run();
        }
        report(state, sent, baseline);
        mux->close();
        harness.run();
    }
}

void listingFlood(benchmark::State& state) {
    for (auto _ : state) {
        AsyncHarness harness;
        auto phone = std::make_shared<ScriptedPhoneFiles>();
        const auto root = phone->addRoot("Internal", 64ull << 30, 10ull << 30);
        const auto dir = phone->addFolder(root, "Flood");
        const auto offered = static_cast<std::size_t>(sizes.at("items"));
        double sent = 0;
        phone->scriptPages(dir, [&, dir](const std::string& token) {
            const auto number = token.empty() ? 0 : std::stoul(token);
            PhoneFolderPage page;
            for (std::size_t i = 0; i < 500 && number * 500 + i < offered; ++i) {
                const auto id = "flood-" + std::to_string(number * 500 + i);
                VLItem item;
                item.set_item_id(id);
                item.set_parent_id(dir);
                item.set_name(id + ".jpg");
                item.set_size(1'000);
                sent += static_cast<double>(item.ByteSizeLong());
                page.items.push_back(std::move(item));
            }
            if ((number + 1) * 500 < offered) page.nextPage = std::to_string(number + 1);
            return page;
        });
        phone->keepLog(false);
        PhoneVolumeSource::Options options;
        options.sleeper = &harness.clock;
        if (sizes.at("listingCap") > 0)
            options.maxListingItems = static_cast<std::size_t>(sizes.at("listingCap"));
        if (sizes.at("recordCap") > 0) options.maxRecords = static_cast<std::size_t>(sizes.at("recordCap"));
        auto source = PhoneVolumeSource::make(
            harness.executor, phone, std::shared_ptr<const DeviceClock>(&harness.clock, [](auto*) {}),
            options);
        const auto baseline = resetPeak();
        // Read the way the kernel reads a folder: 200 entries a call, until the listing ends.
        auto listed = harness.start([source, dir]() -> Awaitable<std::size_t> {
            std::size_t count = 0;
            for (bool complete = false; !complete;) {
                const auto page = co_await source->list(dir, count, 200);
                count += page.entries.size();
                complete = page.complete || page.entries.empty();
            }
            co_return count;
        });
        harness.run();
        report(state, sent, baseline);
        state.counters["entries"] = static_cast<double>(listed->value.value_or(0));
        harness.start([source] { return source->finish(); });
        harness.run();
    }
}

} // namespace

BENCHMARK(junkDatagrams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(pingFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(listingFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
    mapLargeBuffersApart();
    // --name=value sets a flood's size; everything else goes to the benchmark library.
    return bench::runWithSizes(argc, argv, sizes);
}
