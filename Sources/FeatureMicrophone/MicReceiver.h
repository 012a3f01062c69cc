#pragma once

#include "FeatureMicrophone/LipSync.h"
#include "FeatureMicrophone/MicPipeline.h"
#include "VelmoraProtocol/MicMessages.h"
#include "VelmoraProtocol/RealtimePacket.h"
#include "VelmoraTransport/ClockSyncEstimator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velmora {

/// The receive side of one live phone-microphone stream. The realtime hub hands it every audio
/// frame and clock-sync reply of the session (`receive`); a 2 ms timer pumps the pipeline into the
/// output (`pump`). It turns audio frames into jitter-buffer packets, keeps a clock-offset estimate
/// from the replies to the video pipelines' pings (the microphone sends nothing itself), measures
/// how long audio takes from capture on the phone to arrival here, turns the camera's video latency
/// into an extra audio delay (lip sync) and reports statistics. A new stream gets a new receiver:
/// nothing carries over.
///
/// No thread or lock of its own: once built (on the feature's actor), every call runs on the
/// realtime link's serial queue. Neither `receive` nor `pump` blocks, logs or, once the stream runs,
/// allocates (frames are read in place and copied into storage reserved here and in the pipeline);
/// Opus decoding inside libavcodec is the exception. The receiver reports no errors: undecodable
/// frames and frames of another codec are counted in `malformed`, unusable clock replies and
/// latency samples are dropped.
class MicReceiver {
public:
    struct Stats {
        AudioJitterBuffer::Stats jitter;
        /// Frames held by the jitter buffer now.
        int bufferedFrames = 0;
        /// Audio frames accepted.
        std::uint64_t received = 0;
        /// Audio frames refused: undecodable, or of another codec than the stream's.
        std::uint64_t malformed = 0;
        /// Capture on the phone to the reader, in milliseconds: the arrival latency plus the audio
        /// waiting in the jitter buffer and in the output. None until a clock offset and a latency
        /// sample exist.
        std::optional<double> latencyMs;
        /// The lip-sync delay given to the pipeline, in (fractional) frames.
        double extraDelayFrames = 0;
        /// RMS level of the last rendered frame.
        float level = 0;
        /// The jitter buffer's minimum depth in frames.
        int minDelayFrames = 2;

        friend bool operator==(const Stats&, const Stats&) = default;
    };

    /// Minimum number of sample frames the pipeline keeps queued in the output.
    static constexpr int ringTargetFrames = 240;
    /// The jitter buffer's minimum depth at the start (over the network; 1 over USB).
    static constexpr int startMinDelayFrames = 2;
    /// Latency samples from 2 s on are refused as implausible.
    static constexpr std::int64_t latencyLimitUs = 2'000'000;
    /// The output (the virtual microphone's ring) always runs at this rate.
    static constexpr double outputRate = 48'000;

    /// `info` is the confirmed stream (its codec is the only one accepted, its channel count and
    /// frame size shape the pipeline); `nowNanos` is the monotonic clock whose microseconds the
    /// video pipelines put into their clock-sync pings.
    MicReceiver(const MicStreamInfo& info, std::unique_ptr<MicDecoder> decoder,
                std::shared_ptr<MicOutput> output, std::function<std::uint64_t()> nowNanos);
    MicReceiver(const MicReceiver&) = delete;
    MicReceiver& operator=(const MicReceiver&) = delete;

    /// One inbound realtime datagram (its type and opened payload, valid only during the call).
    void receive(RtType type, ByteView payload);
    /// Tops the output up.
    void pump() { pipeline_.pump(*output_); }
    /// The jitter buffer's minimum depth (limited there to 1 … its maximum).
    void setMinDelay(int frames);
    /// Recomputes the lip-sync delay from the camera's video latency (none when there is none).
    void setVideo(std::optional<std::uint64_t> latencyUs, bool keepInSync);

    Stats stats() const;
    /// The clock offset (phone minus desktop, microseconds), once a reply was usable.
    std::optional<std::int64_t> clockOffsetUs() const { return clock_.offsetUs(); }
    const MicPipeline& pipeline() const { return pipeline_; }

private:
    std::optional<double> totalLatencyUs() const;
    void measure(std::uint64_t captureUs, std::uint64_t nowUs);
    void receiveAudio(ByteView payload, std::uint64_t now);

    const std::uint8_t codec_;
    const std::uint64_t frameNanos_;
    const std::shared_ptr<MicOutput> output_;
    const std::function<std::uint64_t()> nowNanos_;
    MicPipeline pipeline_;
    ClockSyncEstimator clock_;
    LipSync lipSync_;
    std::optional<double> arrivalLatencyUs_;
    std::uint64_t malformed_ = 0;
    std::uint64_t received_ = 0;
    double extraDelay_ = 0;
    int minDelay_ = startMinDelayFrames;
    // The packet handed to the jitter buffer, refilled for every frame so its storage is reused;
    // the redundant copy's storage waits here while a frame has none.
    MicPacket packet_;
    Bytes spareRedundant_;
};

} // namespace velmora
