// A 20 MiB clipboard image from the simulated phone to the clipboard feature over real TLS on
// 127.0.0.1: the blob on the clipboard bulk channel (SHA-256 checked), then the push, the write and
// the acknowledgement; against bare SHA-256 of the same bytes.

#include "FeatureClipboard/ClipboardMacFeature.h"

#include "Support/LivePhoneRig.h"
#include "Support/SimulatedPhoneClipboard.h"
#include "Support/SimulatedPhonePeer.h"

#include "VelmoraProtocol/StreamingSha256.h"

#include <benchmark/benchmark.h>

#include <future>
#include <mutex>
#include <stdexcept>

using namespace velmora;
using namespace velmora::test;

namespace {

constexpr std::size_t imageSize = 20 * 1024 * 1024;

Bytes image(std::uint32_t seed) {
    Bytes bytes(imageSize);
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
    ClipboardMacFeature::Options options;
    options.deviceID = rig.identity.fingerprint().deviceID();
    options.pasteboard = board;
    options.write = [board](ClipContent content, bool) -> Awaitable<void> {
        board->put(std::move(content));
        co_return;
    };
    auto feature = ClipboardMacFeature::make(rig.context.get_executor(), options);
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
    rig.runToEnd([&]() { return feature->stop(); });
    rig.stopPool();
}
BENCHMARK(phoneImageToDesktop)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

} // namespace
