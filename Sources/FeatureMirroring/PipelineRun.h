#pragma once

// The steps every video feature (screen mirroring, the camera) takes around its receive pipeline:
// installing a run's pipeline on the link's queue with the datagrams that came before it, and the
// periodic diagnostics line.

#include "FeatureMirroring/MirrorPipeline.h"
#include "FeatureMirroring/PipelineSlot.h"
#include "FeatureMirroring/RealtimeLink.h"
#include "VelmoraCore/BlockingPool.h"
#include "VelmoraCore/Sleeper.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora {

/// On the link's queue, where the run's live datagrams arrive too: installs `pipeline` in `slot` for
/// run `run`, then hands it every datagram `early` kept, in arrival order, so no later datagram can
/// overtake them. When `early` had to drop some, asks the phone at once (on `stream`) for a fresh
/// recovery point. False, with the pipeline shut down, when the slot no longer belongs to `run` (a
/// stop came first). Completes on the caller's executor.
Awaitable<bool> installPipeline(std::shared_ptr<PipelineSlot> slot, std::uint64_t run,
                                std::shared_ptr<MirrorPipeline> pipeline, std::shared_ptr<EarlyPackets> early,
                                std::shared_ptr<RealtimeLink> link, RtStream stream);

/// What one diagnostics line reports: the pipeline's snapshot and the link's counters.
using DiagnosticsLine = std::function<void(const MirrorStats& stats, const RealtimeDiag& link)>;

/// Every `interval` on `sleeper`, while the slot holds a pipeline and a link: reads the pipeline's
/// statistics and the link's counters (a synchronous hop to the link's queue, made on `blocking`,
/// never on the caller's executor) and gives them to `line`. Runs until cancelled or the slot is
/// gone.
Awaitable<void> pipelineDiagnostics(std::weak_ptr<PipelineSlot> slot, std::shared_ptr<Sleeper> sleeper,
                                    std::shared_ptr<BlockingPool> blocking, std::chrono::nanoseconds interval,
                                    DiagnosticsLine line);

} // namespace velmora
