/*
 * Builds a microphone ring and a PipeWire node that reads from it, and takes both down again.
 * create() gives the ring's reader handle to the node and keeps the writer for output(). The node
 * reports through a callback into reading_, which feeds readingUpdates().
 */
#include "VelmoraPipeWire/PipeWireMicrophone.h"

#include "VelmoraPipeWireSource/velmora_pw_mic.h"

#include <cstdlib>
#include <utility>

namespace velmora {

std::optional<MicRingBlock> MicRingBlock::make(std::uint32_t capacity, std::uint32_t channels,
                                               std::uint32_t sampleRate) {
    const auto size = vl_mic_ring_size(capacity, channels);
    if (size == 0) return std::nullopt;
    constexpr std::size_t alignment = 128;
    // aligned_alloc wants a multiple of the alignment, so 200 bytes would become 256; `size`
    // itself keeps the ring's own value.
    std::shared_ptr<void> memory(
        std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment),
        [](void* p) { std::free(p); });
    if (!memory) return std::nullopt;
    MicRingBlock block;
    if (!vl_mic_ring_format(memory.get(), size, capacity, channels, sampleRate) ||
        !vl_mic_ring_attach(&block.reader, memory.get(), size))
        return std::nullopt;
    // Attached only after formatting, and before `memory` is moved into the block below.
    block.writer = SharedMicRing::attach(memory, size);
    if (!block.writer) return std::nullopt;
    block.memory = std::move(memory);
    block.size = size;
    return block;
}

std::shared_ptr<PipeWireMicrophone> PipeWireMicrophone::create(const std::string& nodeName,
                                                               const std::string& description) {
    auto block = MicRingBlock::make(ringCapacity, ringChannels, sampleRate);
    if (!block) return nullptr;
    // Copied out before the block is moved from.
    const auto reader = block->reader;
    std::shared_ptr<PipeWireMicrophone> microphone(new PipeWireMicrophone(std::move(*block)));
    const auto published = [](void* user, int reading) {
        if (user) static_cast<Reading*>(user)->out.publish(reading != 0);
    };
    microphone->node_ = velmora_pw_mic_new(nodeName.c_str(), description.c_str(), &reader, quantum, published,
                                           microphone->reading_.get());
    if (!microphone->node_) return nullptr;
    return microphone;
}

PipeWireMicrophone::PipeWireMicrophone(MicRingBlock block)
    : output_(std::move(block.writer)), memory_(std::move(block.memory)) {}

PipeWireMicrophone::~PipeWireMicrophone() {
    close();
}

std::shared_ptr<MicOutput> PipeWireMicrophone::output() {
    return output_;
}

AsyncStream<bool> PipeWireMicrophone::readingUpdates() {
    return reading_->out.stream();
}

void PipeWireMicrophone::close() {
    std::lock_guard guard(lock_);
    if (!node_) return;
    // The node goes first because its reader handle points into the ring without owning it.
    // Clearing node_ makes a second close() return early.
    velmora_pw_mic_free(std::exchange(node_, nullptr));
    memory_.reset();
}

} // namespace velmora
