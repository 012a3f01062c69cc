#pragma once

#include <span>

namespace velmora {

/// Where the microphone pipeline writes its samples; the desktop's virtual microphone reads behind
/// it (in this system the shared microphone ring, `SharedMicRing`). Called from the pipeline's
/// thread only; the reader consumes concurrently on its own.
class MicOutput {
public:
    virtual ~MicOutput() = default;

    /// Sample frames written and not yet consumed by the reader.
    virtual int queuedFrames() const = 0;
    /// Offers interleaved samples in the output's own layout (`channels` per frame); returns the
    /// whole sample frames accepted, possibly fewer than offered or 0: the rest stays with the
    /// caller.
    virtual int write(std::span<const float> samples) = 0;
    /// Sample frames the reader consumes per cycle; 0 until the reader has published it.
    virtual int readerIOFrames() const = 0;
    /// Channels per sample frame that `write` takes. The stream may have another count: the
    /// pipeline converts to this layout before it writes.
    virtual int channels() const = 0;
};

} // namespace velmora
