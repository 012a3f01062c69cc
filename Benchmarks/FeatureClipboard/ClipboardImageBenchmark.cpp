// A 20 MiB clipboard image from the simulated phone to the clipboard feature over real TLS on
// 127.0.0.1: the blob on the clipboard bulk channel (SHA-256 checked), then the push, the write and
// the acknowledgement; against bare SHA-256 of the same bytes.
//
// The flood benchmarks report the growth of the process's peak resident set (VmHWM, reset through
// /proc/self/clear_refs before each run) per byte the phone sent: (a) one image applied, (b) many
// pushed one after another without waiting for their acknowledgements, (c) as many pushed whose
// transfers start (1 MiB each) and stall, so that each waits for its blob until a newer one or the
// time-out (2 s here) ends the wait. The phone runs in the same
// process: while it sends an image it holds it twice (its current clip and the blob it sends), and
// a third while it makes the next one, so `computer_per_byte_sent` leaves those copies out. The
// process places large buffers as the program does (`mapLargeBuffersApart`). Sizes are small by
// default; VELMORA_CLIP_IMAGE_MIB and VELMORA_CLIP_FLOOD_COUNT set them (20 and 200 for the full
// figures).

#include "FeatureClipboard/ClipboardMacFeature.h"

#include "Support/LivePhoneRig.h"
#include "Support/SimulatedPhoneClipboard.h"
#include "Support/SimulatedPhonePeer.h"

#include "VelmoraCore/LargeBuffers.h"
#include "VelmoraProtocol/StreamingSha256.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

using namespace velmora;
using namespace velmora::test;

namespace {

constexpr std::size_t imageSize = 20 * 1024 * 1024;

// As the program does before anything else.
[[maybe_unused]] const bool largeBuffersApart = (mapLargeBuffersApart(), true);

std::size_t fromEnvironment(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value ? static_cast<std::size_t>(std::strtoull(value, nullptr, 10)) : fallback;
}

// A field of /proc/self/status, in KiB.
std::size_t statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key + ":")) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

// Starts a new peak: VmHWM drops to the current resident set.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

Bytes image(std::uint32_t seed, std::size_t size = imageSize) {
    Bytes bytes(size);
    std::uint32_t x = seed | 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

class Board final : public PasteboardReader {
public:
    std::int64_t changeCount() const override {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::vector<std::string> types() const override { return {"public.utf8-plain-text"}; }
    std::int64_t accessBehaviorRawValue() const override { return 2; }
    std::optional<ClipContent> read() const override {
        std::lock_guard lock(mutex_);
        return item_;
    }
    void put(ClipContent content) {
        std::lock_guard lock(mutex_);
        item_ = std::move(content);
        ++count_;
    }

private:
    mutable std::mutex mutex_;
    std::int64_t count_ = 0;
    std::optional<ClipContent> item_;
};

void bareSha256(benchmark::State& state) {
    const auto data = image(1);
    for (auto _ : state) {
        auto digest = StreamingSha256::digest(data);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(imageSize));
}
BENCHMARK(bareSha256)->Unit(benchmark::kMillisecond);

void phoneImageToDesktop(benchmark::State& state) {
    LivePhoneRig rig;
    auto board = std::make_shared<Board>();
    ClipboardMacFeature::Dependencies options;
    options.deviceID = rig.identity.fingerprint().deviceID();
    options.pasteboard = board;
    options.write = [board](ClipContent content, bool) -> Awaitable<void> {
        board->put(std::move(content));
        co_return;
    };
    auto feature = ClipboardMacFeature::create(rig.context.get_executor(), options);
    feature->registerOn(*rig.router);
    auto peer = SimulatedPhoneClipboard::make(
        rig.bulk.executor(), [&] { return rig.server.phone(); },
        [&] { return rig.bulk.endpoints().channel(VLBulkAttach::CLIPBOARD); });
    installPhonePeers(rig.server, {peer});
    auto session = rig.connect();
    if (!session || !rig.runToEnd([&]() { return feature->sessionStarted(session); }) ||
        !rig.bulk.endpoints().waitFor(VLBulkAttach::CLIPBOARD))
        throw std::runtime_error("no session");

    std::uint32_t seed = 1;
    for (auto _ : state) {
        state.PauseTiming();
        auto bytes = image(++seed);
        state.ResumeTiming();
        std::promise<bool> done;
        auto applied = done.get_future();
        auto task = Task::spawn(rig.bulk.executor(), [&]() -> Awaitable<void> {
            std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
            reps.emplace_back(VLClipRepresentation::PNG, std::move(bytes));
            auto ack = co_await peer->copy(std::move(reps), seed);
            done.set_value(ack && ack->applied());
        });
        if (!applied.get()) state.SkipWithError("not applied");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(imageSize));
    peer->stop();
    rig.runToEnd([&]() { return feature->close(); });
    rig.stopPool();
}
BENCHMARK(phoneImageToDesktop)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Peak RSS growth per byte sent while the phone's images are applied; `count` images are pushed one
// after another without waiting (1: one image applied). `stalled`: each push's transfer sends its
// first 1 MiB and stalls.
void peakGrowthPerByte(benchmark::State& state, std::size_t count, bool stalled = false) {
    const auto size = stalled ? std::size_t{1} << 20 : fromEnvironment("VELMORA_CLIP_IMAGE_MIB", 4) << 20;
    LivePhoneRig rig;
    auto board = std::make_shared<Board>();
    ClipboardMacFeature::Dependencies options;
    options.deviceID = rig.identity.fingerprint().deviceID();
    options.pasteboard = board;
    options.write = [board](ClipContent content, bool) -> Awaitable<void> {
        board->put(std::move(content));
        co_return;
    };
    if (stalled) options.blobTimeout = std::chrono::seconds(2);
    auto feature = ClipboardMacFeature::create(rig.context.get_executor(), options);
    feature->registerOn(*rig.router);
    auto peer = SimulatedPhoneClipboard::make(
        rig.bulk.executor(), [&] { return rig.server.phone(); },
        [&] { return rig.bulk.endpoints().channel(VLBulkAttach::CLIPBOARD); });
    installPhonePeers(rig.server, {peer});
    auto session = rig.connect();
    if (!session || !rig.runToEnd([&]() { return feature->sessionStarted(session); }) ||
        !rig.bulk.endpoints().waitFor(VLBulkAttach::CLIPBOARD))
        throw std::runtime_error("no session");

    double perByte = 0;
    double computerPerByte = 0;
    std::size_t peakMiB = 0;
    std::uint32_t seed = 1;
    for (auto _ : state) {
        const auto acked = peer->acksReceived().size();
        resetPeak();
        const auto baseline = statusKiB("VmRSS");
        std::promise<void> pushed;
        auto sent = pushed.get_future();
        auto task = Task::spawn(rig.bulk.executor(), [&]() -> Awaitable<void> {
            for (std::size_t i = 0; i < count; ++i) {
                if (stalled) {
                    auto begun = image(++seed, size);
                    co_await peer->pushWithStalledBlob(std::move(begun), seed);
                    continue;
                }
                std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
                reps.emplace_back(VLClipRepresentation::PNG, image(++seed, size));
                co_await peer->copyWithoutWaiting(std::move(reps), seed);
            }
            pushed.set_value();
        });
        sent.get();
        if (!peer->state().waitUntil([&] { return peer->acksReceivedLocked().size() >= acked + count; },
                                     std::chrono::seconds(120)))
            state.SkipWithError("not acknowledged");
        if (peer->acksReceived().back().applied() == stalled)
            state.SkipWithError(stalled ? "a clip whose blob stalled was applied"
                                        : "the newest clip was not applied");
        const auto peak = statusKiB("VmHWM");
        const auto grown = peak > baseline ? peak - baseline : 0;
        perByte = static_cast<double>(grown) * 1024 / static_cast<double>(count * size);
        // The phone's own copies: two of the image it sends, and the next one it makes.
        const auto phoneHeld = static_cast<double>((count > 1 ? 3 : 2) * size);
        computerPerByte =
            std::max(0.0, static_cast<double>(grown) * 1024 - phoneHeld) / static_cast<double>(count * size);
        peakMiB = grown / 1024;
    }
    state.counters["image_MiB"] = static_cast<double>(size >> 20);
    state.counters["images"] = static_cast<double>(count);
    state.counters["peak_growth_MiB"] = static_cast<double>(peakMiB);
    state.counters["peak_growth_per_byte_sent"] = perByte;
    state.counters["computer_per_byte_sent"] = computerPerByte;
    peer->stop();
    rig.runToEnd([&]() { return feature->close(); });
    rig.stopPool();
}

void oneImageApplied(benchmark::State& state) {
    peakGrowthPerByte(state, 1);
}
BENCHMARK(oneImageApplied)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void imagesPushedWithoutWaiting(benchmark::State& state) {
    peakGrowthPerByte(state, fromEnvironment("VELMORA_CLIP_FLOOD_COUNT", 20));
}
BENCHMARK(imagesPushedWithoutWaiting)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void stalledBlobPushes(benchmark::State& state) {
    peakGrowthPerByte(state, fromEnvironment("VELMORA_CLIP_FLOOD_COUNT", 20), true);
}
BENCHMARK(stalledBlobPushes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
