/*
 * Adapts the C ring functions to the pipeline's output interface: attaching fills a handle that is
 * copied into the object, and writes and reader queries then go through that copy.
 */
#include "FeatureMicrophone/SharedMicRing.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace velmora {

std::unique_ptr<SharedMicRing> SharedMicRing::attach(void* memory, std::size_t size) {
    vl_mic_ring ring{};
    if (!vl_mic_ring_attach(&ring, memory, size)) return nullptr;
    return std::unique_ptr<SharedMicRing>(new SharedMicRing(ring));
}

// Ownership moves in only after a successful attach; on refusal the caller gets null and this
// function's reference is dropped.
std::unique_ptr<SharedMicRing> SharedMicRing::attach(std::shared_ptr<void> memory, std::size_t size) {
    auto ring = attach(memory.get(), size);
    if (ring) ring->memory_ = std::move(memory);
    return ring;
}

int SharedMicRing::readerIOFrames() const {
    // A reader's count far beyond any buffer still has to fit the pipeline's arithmetic.
    constexpr std::uint32_t largest = std::numeric_limits<int>::max() / 2;
    return static_cast<int>(std::min(vl_mic_ring_io_frames(&ring_), largest));
}

int SharedMicRing::write(std::span<const float> samples) {
    const std::size_t frames = samples.size() / ring_.channels;
    // Clamped before narrowing: a bare cast would turn 2^32 + 1 frames into 1.
    const auto offered =
        static_cast<std::uint32_t>(std::min<std::size_t>(frames, std::numeric_limits<std::uint32_t>::max()));
    return static_cast<int>(vl_mic_ring_write(&ring_, samples.data(), offered));
}

} // namespace velmora
