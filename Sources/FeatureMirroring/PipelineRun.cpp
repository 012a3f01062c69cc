#include "FeatureMirroring/PipelineRun.h"

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraProtocol/RealtimeControl.h"

namespace velmora {

Awaitable<bool> installPipeline(std::shared_ptr<PipelineSlot> slot, std::uint64_t run,
                                std::shared_ptr<MirrorPipeline> pipeline, std::shared_ptr<EarlyPackets> early,
                                std::shared_ptr<RealtimeLink> link, RtStream stream) {
    // Everything happens in one piece of work on the link's queue, where the live datagrams arrive
    // too: install, then replay what came early, so that no later datagram overtakes the buffered
    // ones. A start cancelled before the hop installs nothing; one cancelled during it stops waiting
    // while the install runs on.
    Promise<bool> outcome;
    auto install = [slot, run, pipeline, early, weakLink = std::weak_ptr<RealtimeLink>(link), stream,
                    outcome] {
        if (!slot->install(run, pipeline)) {
            pipeline->shutdown();
            outcome.resolve(false);
            return;
        }
        auto taken = early->takeAll();
        for (const auto& [type, payload] : taken.items)
            pipeline->receive(type, payload);
        if (taken.overflowed) {
            // Datagrams were dropped: ask for a fresh recovery point.
            const auto request =
                RefreshRequest{0, static_cast<std::uint8_t>(RefreshReason::epochChange)}.encode();
            if (auto l = weakLink.lock()) l->sendFromQueue(RtType::refreshRequest, request, stream);
        }
        outcome.resolve(true);
    };
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
    asio::post(link->queue(), std::move(install));
    co_return co_await outcome.take();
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
