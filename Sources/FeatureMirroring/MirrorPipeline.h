#pragma once

#include "FeatureMirroring/FeedbackBuilder.h"
#include "FeatureMirroring/FrameDepacketizer.h"
#include "FeatureMirroring/LatencyHistogram.h"
#include "FeatureMirroring/VideoDecoding.h"
#include "VelmoraCore/Async.h"
#include "VelmoraTransport/ClockSyncEstimator.h"
#include "VelmoraTransport/RealtimeClient.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velmora {

/// What the user sees of a running video stream, published every 250 ms.
struct MirrorStats {
    std::optional<double> latencyP50Ms;
    std::optional<double> latencyP95Ms;
    std::vector<double> latencySparklineMs;
    /// Frames presented during the last second.
    double presentedFps = 0;
    std::int64_t framesPresented = 0;
    double bitrateKbps = 0;
    /// Of the frames whose accounting ended in the interval: fragments that did not arrive as first
    /// transmissions, in percent of those expected.
    double lossPercent = 0;
    std::int64_t fecRecovered = 0;
    std::int64_t nacksSent = 0;
    std::int64_t refreshRequests = 0;
    std::int64_t framesLost = 0;
    std::int64_t droppedStale = 0;
    bool clockSynced = false;
    /// A refresh was asked for and no frame has been presented since.
    bool recovering = false;
    // Filled from the link by the feature, not by the pipeline.
    bool videoChannelConnected = false;
    std::int64_t datagramsReceived = 0;
    std::optional<RealtimeRoute> route;
    bool radioBusy = false;

    friend bool operator==(const MirrorStats&, const MirrorStats&) = default;
};

/// The receive path of one phone video stream (screen mirroring or the camera): it accounts every
/// video packet for loss and delay, feeds the depacketizer, passes access units to a decoder, hands
/// presentable decoded frames to the presenter, sends receiver feedback, NACKs, refresh requests and
/// clock-sync pings, estimates the phone's clock offset from the replies, measures the latency of
/// presented frames, and publishes `MirrorStats` every 250 ms.
///
/// It has no queue or timer of its own: `receive` and `tick` must be called on `queue` (the realtime
/// link's), and every other operation hops onto it. The queue lives as long as the link that owns
/// it, which may go on another thread at any moment: work posted from elsewhere (the presenter's
/// reports, the decoder's errors, the feature's commands) holds the queue's owner while it posts, and
/// is dropped once the owner is gone (the run is over). Decoded frames reach the presenter on the
/// decoder's thread. Only the statistics snapshot is shared (under its mutex).
class MirrorPipeline : public std::enable_shared_from_this<MirrorPipeline> {
public:
    struct Timing {
        std::uint64_t feedbackIntervalUs = 50'000;
        std::uint64_t pingIntervalUs = 2'000'000;
        std::uint64_t fastPingIntervalUs = 100'000;
        std::int64_t fastPings = 8;
        std::uint64_t statsIntervalUs = 250'000;
        /// Age after which a frame still being accounted counts as incomplete.
        std::uint64_t frameAccountingTimeoutUs = 100'000;
    };

    /// Sends one realtime packet of this stream (on the queue).
    using Send = std::function<void(RtType type, ByteView payload)>;
    /// Local monotonic time in microseconds.
    using Clock = std::function<std::uint64_t()>;

    /// Makes the pipeline and its first decoder (whose callbacks hold the pipeline weakly). Any thread.
    /// `queueOwner` is what keeps `queue` alive (the link whose queue it is); the pipeline holds it
    /// weakly. None when the queue outlives the pipeline and everything that reaches it.
    static std::shared_ptr<MirrorPipeline> create(CodecKind codec, Executor queue,
                                                  std::shared_ptr<FramePresenting> presenter, Send send,
                                                  Clock nowUs, FrameDepacketizer::Config depacketizer,
                                                  Timing timing, VideoDecoderFactory makeDecoder,
                                                  std::shared_ptr<const void> queueOwner = nullptr);

    const Executor& queue() const { return queue_; }

    /// One inbound datagram of this stream. On the queue.
    void receive(RtType type, ByteView payload);
    /// Periodic work (every 2 ms). On the queue.
    void tick();

    /// The frame `frameID`, captured at `captureUs` on the phone's clock, was shown at local time
    /// `atUs`. Any thread; the work runs on the queue.
    void presented(std::uint32_t frameID, std::uint64_t captureUs, std::uint64_t atUs);
    /// A submitted frame was discarded as stale before it could be shown. Any thread.
    void frameDroppedStale();
    /// Resets the decoder and replaces it by one for `codec`; reassembly and counters stay. Any thread.
    void reconfigure(CodecKind codec);
    /// Resets and drops the decoder: later units are not decoded, and frames the decoder still
    /// answers are no longer presented. Any thread.
    void shutdown();

    /// The last published snapshot. Any thread.
    MirrorStats stats() const;

    /// The depacketizer's counters (on the queue).
    const DepacketizerStats& depacketizerStats() const { return depacketizer_.stats(); }

    MirrorPipeline(CodecKind codec, Executor queue, std::shared_ptr<FramePresenting> presenter, Send send,
                   Clock nowUs, FrameDepacketizer::Config depacketizer, Timing timing,
                   VideoDecoderFactory makeDecoder, std::shared_ptr<const void> queueOwner = nullptr);

private:
    struct FrameAcct {
        std::int64_t count = 0;
        std::int64_t received = 0;
        std::optional<std::int64_t> minOwd; // none when the times do not allow one
        std::uint64_t firstSeenUs = 0;
    };

    /// Posts `work` to the queue from any thread while its owner lives; drops it otherwise.
    template <class Work>
    void post(Work work);
    VideoDecoderCallbacks callbacks();
    void account(RtType type, ByteView payload, std::uint64_t now);
    void finish(std::uint32_t frameID, const FrameAcct& acct, bool complete);
    void handle(DepacketizerOutputs& outputs);
    void decoderFailed();
    void presentedOnQueue(std::uint32_t frameID, std::uint64_t captureUs, std::uint64_t at);
    void publish(std::uint64_t now);

    const Executor queue_;
    const std::weak_ptr<const void> queueOwner_;
    const bool ownedQueue_;
    const std::shared_ptr<FramePresenting> presenter_;
    const Send send_;
    const Clock nowUs_;
    const Timing timing_;
    const VideoDecoderFactory makeDecoder_;
    // Everything below but the snapshot and the flag is touched only on the queue.
    FrameDepacketizer depacketizer_;
    DepacketizerOutputs outputs_;
    std::shared_ptr<VideoDecoding> decoder_;
    std::optional<std::uint16_t> epoch_;
    FeedbackBuilder feedback_;
    RollingLatency latency_;
    ClockSyncEstimator clock_{16, 4};
    std::unordered_map<std::uint32_t, FrameAcct> frames_;
    std::vector<std::uint32_t> expired_;
    std::optional<std::uint64_t> lastFeedbackUs_;
    std::optional<std::uint64_t> lastPingUs_;
    std::int64_t pingsSent_ = 0;
    std::uint64_t lastStatsUs_ = 0;
    DepacketizerStats reported_;
    bool recovering_ = false;
    std::uint64_t windowBytes_ = 0;
    std::int64_t windowExpected_ = 0;
    std::int64_t windowReceived_ = 0;
    std::vector<std::uint64_t> presentedTimes_;
    std::int64_t droppedStale_ = 0;
    std::int64_t framesPresented_ = 0;
    std::atomic<bool> stopped_{false};

    mutable std::mutex statsLock_;
    MirrorStats stats_;
};

} // namespace velmora
