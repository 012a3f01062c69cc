// A hostile phone floods the computer with lists of its cheapest entries (empty messages, empty
// strings, zero scalars: two bytes or one on the wire, a heap object of 50 to 250 bytes decoded),
// for every list an envelope can hold, through the transport's own objects with their default
// limits: the envelope connection, the RPC session, the phone session's inbound task and the router
// (no feature claims them). Each flood reports the bytes the phone sent and how far the process's
// peak resident size rose above where it stood before (VmHWM after "5" was written to
// /proc/self/clear_refs), as RSS bytes per byte sent. The phone writes frames encoded once before
// the measure, a socket window (64 KiB) at a time.
//
// Three floods per list:
// - frameLimit: --frames [4] frames of cheapest entries up to the frame limit (refused: the session
//   ends at the first one);
// - atCapRead: --capFrames [400] frames of as many entries as a list may hold, the session reading
//   and dropping them;
// - atCapUnread: the same, nobody reading: every stage fills and the phone is held back.
//
//   InboundListFloodBenchmark [--benchmark_filter=notification_snapshot] [--capFrames=2000]

#include "../Common/FloodMeasure.h"
#include "Support/PhoneSessionRig.h"
#include "Support/RepeatedFieldFloods.h"
#include "VelmoraCore/LargeBuffers.h"
#include "VelmoraProtocol/EnvelopeBounds.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <malloc.h>
#include <map>
#include <string>

using namespace velmora;
using namespace velmora::test;
using velmora::bench::statusKB;

namespace {

std::map<std::string, long> sizes = {{"frames", 4}, {"capFrames", 400}};

constexpr std::size_t window = 64 * 1024;

/// Gives back what the heap holds free (building a frame of half a million entries took a lot), makes
/// VmHWM the current resident size, and gives that size in bytes.
double resetPeak() {
    ::malloc_trim(0);
    return bench::resetPeak();
}

Bytes frameWith(const RepeatedFieldFlood& list, std::size_t entries) {
    auto frame = ControlFraming::frame(encodeEnvelope(list.withEntries(entries)));
    if (!frame) throw frame.error();
    return *frame;
}

enum class Mode { frameLimit, atCapRead, atCapUnread };

void flood(benchmark::State& state, const RepeatedFieldFlood& list, Mode mode) {
    for (auto _ : state) {
        const auto fill = list.entriesFillingAFrame();
        const auto frame =
            frameWith(list, mode == Mode::frameLimit ? fill : std::min(EnvelopeCaps::maxListEntries, fill));
        const auto count = size_t(mode == Mode::frameLimit ? sizes["frames"] : sizes["capFrames"]);
        PhoneSessionRig rig;
        if (mode != Mode::atCapUnread) rig.startSession();
        rig.pair.remote->setCapacity(window);
        const double baseline = resetPeak();
        auto writer = rig.h.start([&rig, &frame, count]() -> Awaitable<void> {
            for (std::size_t i = 0; i < count; ++i)
                for (std::size_t at = 0; at < frame.size(); at += window) {
                    const auto end = std::min(frame.size(), at + window);
                    co_await rig.pair.remote->write(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                                          frame.begin() + static_cast<std::ptrdiff_t>(end)));
                }
        });
        rig.h.run();
        const double growth = statusKB("VmHWM:") * 1024 - baseline;
        const auto sent = static_cast<double>(rig.pair.remote->bytesWritten());
        state.counters["sentMB"] = sent / 1e6;
        state.counters["peakGrowthMB"] = growth / 1e6;
        state.counters["rssPerByteSent"] = sent > 0 ? growth / sent : 0;
        state.counters["sessionEnded"] = rig.rpc->isOpen() ? 0 : 1;
        state.counters["heldBack"] = writer->done ? 0 : 1;
        rig.h.start([&rig]() { return rig.rpc->close(CloseReason::local); });
        rig.h.run();
    }
}

} // namespace

int main(int argc, char** argv) {
    mapLargeBuffersApart();
    std::vector<char*> rest = bench::takeSizes(argc, argv, sizes);
    const std::pair<const char*, Mode> modes[] = {
        {"frameLimit", Mode::frameLimit}, {"atCapRead", Mode::atCapRead}, {"atCapUnread", Mode::atCapUnread}};
    for (const auto& list : repeatedFieldFloods())
        for (const auto& [name, mode] : modes)
            benchmark::RegisterBenchmark((list.name + "/" + name).c_str(),
                                         [&list, mode = mode](benchmark::State& s) { flood(s, list, mode); })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
