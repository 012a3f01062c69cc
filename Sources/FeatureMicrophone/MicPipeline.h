#pragma once

#include "FeatureMicrophone/AudioJitterBuffer.h"
#include "FeatureMicrophone/DriftCorrector.h"
#include "FeatureMicrophone/MicDecoder.h"
#include "FeatureMicrophone/MicOutput.h"
#include "FeatureMicrophone/MicRenderer.h"
#include "FeatureMicrophone/Resampler.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora {

/// The receive path of one microphone stream: packets go in whenever they arrive, and a steady
/// stream of float samples comes out into a `MicOutput`. It chains the jitter buffer, the renderer
/// with the stream's decoder, the drift corrector and the resampler, and keeps the output filled one
/// reader period plus 2 ms ahead of the reader (never less than `ringTargetFrames`). The jitter
/// buffer's depth steers the resampling ratio, which absorbs the difference between the phone's
/// clock and the reader's.
///
/// Sample rate is never converted (the decoder's, corrected only by the drift ratio). Channels are:
/// the samples reach the output in its own layout (`MicOutput::channels`), stereo averaged to mono
/// or mono copied to both channels, and frames are counted in that layout.
///
/// An output that holds nothing at all (its reader just started, which discards what was queued, or
/// it ran dry) is first filled with silence (faded out from the last sound), not from the jitter
/// buffer: the buffer keeps its depth, and playout stays behind the arriving packets.
///
/// A plain value used on one thread (the realtime queue): `receive`, `pump`, the setters and the
/// statistics never run concurrently. `pump` never blocks; after the first frames of a stream
/// neither it nor `receive` allocates (scratch storage is reserved at construction and reused).
class MicPipeline {
public:
    /// Sample frames kept queued beyond one reader period (2 ms at 48 kHz).
    static constexpr int marginFrames = 96;
    /// The largest extra delay taken, in frames (lip sync asks for 20 at most).
    static constexpr double largestExtraDelay = 100;

    /// The jitter buffer counts in 10 ms frames with a maximum depth of 6 (or `minDelayFrames` if
    /// larger) and conceals at most 6 frames in a row; fades last min(240, frameSamples) frames.
    MicPipeline(std::unique_ptr<MicDecoder> decoder, int channels, int frameSamples, int ringTargetFrames,
                int minDelayFrames);

    /// One packet, arrived at `arrival` (monotonic nanoseconds).
    void receive(const MicPacket& packet, std::uint64_t arrival) { jitter_.insert(packet, arrival); }
    /// Tops the output up (run every 2 ms).
    void pump(MicOutput& output);

    /// The jitter buffer's minimum depth, limited to 1 … its maximum. A reader that takes n whole
    /// frames' worth at a time (n >= 2) adds n - 1: the pump pulls that many frames at once after
    /// each read, and the buffer must keep its minimum at the low point of that cycle, not only on
    /// average over it (otherwise, with frames that arrive soon after their capture, the last pull
    /// of a burst finds its frame not yet there and conceals it).
    void setMinDelay(int frames) {
        minDelay_ = frames;
        applyMinDelay();
    }
    /// Extra delay in fractional frames (lip sync): whole frames go into the jitter buffer's target,
    /// the exact value into the drift corrector's. Negative and NaN count as 0.
    void setExtraDelay(double frames);

    const AudioJitterBuffer::Stats& stats() const { return jitter_.stats(); }
    int jitterDepth() const { return jitter_.depth(); }
    /// The jitter buffer's target depth, the whole-frame extra delay included.
    int targetFrames() const { return jitter_.targetFrames(); }
    /// RMS level of the last rendered frame.
    float level() const { return level_; }
    double extraDelay() const { return extraDelay_; }
    /// The resampling ratio of the last rendered frame (1 for silence).
    double ratio() const { return ratio_; }
    /// The drift corrector's smoothed error: frames buffered beyond its target (none before the
    /// first frame of sound).
    std::optional<double> driftError() const { return drift_.error(); }
    int channels() const { return channels_; }
    int frameSamples() const { return frameSamples_; }
    const MicDecoder& decoder() const { return *decoder_; }

private:
    bool flush(MicOutput& output);
    void applyMinDelay() { jitter_.setMinDelayFrames(minDelay_ + pullsPerRead_ - 1); }

    std::unique_ptr<MicDecoder> decoder_;
    int channels_;
    int frameSamples_;
    int ringTargetFrames_;
    AudioJitterBuffer jitter_;
    MicRenderer renderer_;
    Resampler resampler_;
    DriftCorrector drift_;
    double extraDelay_ = 0;
    std::vector<float> slot_;
    std::vector<float> backlog_;
    /// The backlog in the output's layout when it differs from the stream's.
    std::vector<float> converted_;
    float level_ = 0;
    double ratio_ = 1;
    int minDelay_;
    int pullsPerRead_ = 1;
};

} // namespace velmora
