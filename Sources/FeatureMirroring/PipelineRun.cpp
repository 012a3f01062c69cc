#include "FeatureMirroring/PipelineRun.h"

#include "VelmoraCore/Actor.h"
#include "VelmoraProtocol/RealtimeControl.h"

namespace velmora {

Awaitable<bool> installPipeline(std::shared_ptr<PipelineSlot> slot, std::uint64_t run,
                                std::shared_ptr<MirrorPipeline> pipeline, std::shared_ptr<EarlyPackets> early,
                                std::shared_ptr<RealtimeLink> link, RtStream stream) {
    // Everything happens in one piece of work on the queue: no datagram is handled in between.
    auto install = [&]() -> Awaitable<bool> {
        if (!slot->install(run, pipeline)) {
            pipeline->shutdown();
            co_return false;
        }
        auto taken = early->takeAll();
        for (const auto& [type, payload] : taken.items)
            pipeline->receive(type, payload);
        if (taken.overflowed) {
            // Datagrams were dropped: ask for a fresh recovery point.
            const auto request =
                RefreshRequest{0, static_cast<std::uint8_t>(RefreshReason::epochChange)}.encode();
            link->sendFromQueue(RtType::refreshRequest, request, stream);
        }
        co_return true;
    };
    co_return co_await runOn(asio::make_strand(link->queue()), install());
}

Awaitable<void> pipelineDiagnostics(std::weak_ptr<PipelineSlot> slot, std::shared_ptr<Sleeper> sleeper,
                                    std::shared_ptr<BlockingPool> blocking, std::chrono::nanoseconds interval,
                                    DiagnosticsLine line) {
    for (;;) {
        co_await sleeper->sleep(interval);
        std::shared_ptr<MirrorPipeline> pipeline;
        std::shared_ptr<RealtimeLink> link;
        if (auto current = slot.lock()) {
            pipeline = current->pipeline();
            link = current->link();
        } else {
            co_return;
        }
        if (!pipeline || !link) continue;
        const auto stats = pipeline->stats();
        // The link's counters are taken synchronously on its queue: off the executor's threads.
        auto read = [link] { return link->diag(); };
        const auto diag = co_await blocking->run(std::move(read));
        line(stats, diag);
    }
}

} // namespace velmora
