#pragma once

#include "FeatureMicrophone/MicOutput.h"
#include "VelmoraMicRing/vl_mic_ring.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmora {

/// The producer's side of the shared microphone ring, offered to the pipeline as its output. Made
/// with a plain pointer it does not own the memory block, which must outlive it; made with a shared
/// one it keeps the block alive for as long as it exists, so a writer still holding it never writes
/// into a freed block. Used by one thread at a time (the pipeline's); the reader works on its own
/// handle of the same block.
class SharedMicRing final : public MicOutput {
public:
    /// Attaches to a formatted block; none when `vl_mic_ring_attach` refuses it.
    static std::unique_ptr<SharedMicRing> attach(void* memory, std::size_t size);
    /// The same over a block it shares the ownership of.
    static std::unique_ptr<SharedMicRing> attach(std::shared_ptr<void> memory, std::size_t size);

    int channels() const override { return static_cast<int>(ring_.channels); }
    int sampleRate() const { return static_cast<int>(ring_.sample_rate); }
    int queuedFrames() const override { return static_cast<int>(vl_mic_ring_fill(&ring_)); }
    bool isReading() const { return vl_mic_ring_is_reading(&ring_); }
    int readerIOFrames() const override;
    std::uint64_t underrunFrames() const { return vl_mic_ring_underrun_frames(&ring_); }
    /// Writes samples.size() / channels whole frames (a trailing partial frame is ignored).
    int write(std::span<const float> samples) override;

private:
    explicit SharedMicRing(const vl_mic_ring& ring) : ring_(ring) {}

    vl_mic_ring ring_;
    std::shared_ptr<void> memory_;
};

} // namespace velmora
