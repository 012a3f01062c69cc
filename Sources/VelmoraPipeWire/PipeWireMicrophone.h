#pragma once

// The phone's microphone as a PipeWire audio source any application can record from: the desktop
// client's `VirtualMicrophone` over the node of velmora_pw_mic.h, fed from a shared microphone ring
// that the microphone pipeline writes.

#include "FeatureMicrophone/SharedMicRing.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraDesktop/VirtualDevices.h"
#include "VelmoraMicRing/vl_mic_ring.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct velmora_pw_mic;

namespace velmora {

/// A formatted microphone ring block: the writer's side, which shares the block's ownership (a
/// pipeline still holding it never writes into freed memory), and a reader's handle into it, valid
/// while `memory` or the writer is held.
struct MicRingBlock {
    std::shared_ptr<void> memory;
    std::size_t size = 0;
    std::shared_ptr<SharedMicRing> writer;
    vl_mic_ring reader{};

    /// A block aligned to 128 bytes, formatted empty; none for parameters the ring refuses or when
    /// memory cannot be had.
    static std::optional<MicRingBlock> make(std::uint32_t capacity, std::uint32_t channels,
                                            std::uint32_t sampleRate);
};

/// The virtual microphone: the PipeWire node "Audio/Source" reading the ring the pipeline writes
/// into (`output`), recorded from while at least one link leaves it (`readingUpdates`). The node's
/// realtime callback and its link watch run on PipeWire's threads and the "velmora-mic" thread;
/// every method may be called from any thread. Creating and closing talk to the PipeWire daemon and
/// block briefly: never on an actor's strand.
class PipeWireMicrophone final : public VirtualMicrophone {
public:
    static constexpr std::uint32_t ringCapacity = 8192; // about 171 ms
    static constexpr std::uint32_t ringChannels = 1;
    static constexpr std::uint32_t sampleRate = 48'000;
    static constexpr std::uint32_t quantum = 480; // 10 ms, the node's advertised latency

    /// Creates the ring and the node `nodeName` with the description shown to users; none when
    /// either cannot be made (no PipeWire daemon reachable, say). Nothing is left behind then.
    static std::shared_ptr<PipeWireMicrophone> create(const std::string& nodeName,
                                                      const std::string& description);
    ~PipeWireMicrophone() override;
    PipeWireMicrophone(const PipeWireMicrophone&) = delete;
    PipeWireMicrophone& operator=(const PipeWireMicrophone&) = delete;

    /// The ring's writer; it keeps the ring's memory alive, also past `close`.
    std::shared_ptr<MicOutput> output() override;
    /// False at first; true from the first link that leaves the node until the last one is gone.
    AsyncStream<bool> readingUpdates() override;
    bool reading() const { return reading_->out.value(); }
    /// Removes the node and lets go of the ring (its memory lives on while a writer holds it).
    /// Idempotent; also run by the destructor.
    void close();

private:
    struct Reading {
        Broadcaster<bool> out{false};
    };

    explicit PipeWireMicrophone(MicRingBlock block);

    std::shared_ptr<SharedMicRing> output_;
    std::shared_ptr<void> memory_;
    // The node's `user` pointer: it outlives the node, which is freed in `close`.
    std::unique_ptr<Reading> reading_ = std::make_unique<Reading>();
    velmora_pw_mic* node_ = nullptr;
    std::mutex lock_; // guards node_ and memory_
};

} // namespace velmora
