#pragma once

#include "FeatureMicrophone/MicPacket.h"
#include "FeatureMicrophone/MicPlayout.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

/// Orders the phone's numbered audio frames and hands out one playout item per 10 ms slot. Its depth
/// follows the measured arrival jitter (RFC 3550's interarrival jitter, gain 1/16), between a minimum
/// and a maximum plus an extra delay (lip sync). It rebuilds a lost frame from the redundant copy
/// carried by the next packet, drops late and duplicate packets, conceals at most `concealLimit`
/// missing frames in a row before it goes back to buffering, and cuts its depth back to the target
/// when it has grown beyond the maximum. A new epoch, or a packet marked as a discontinuity,
/// restarts it. A packet of an earlier epoch than the current one (16-bit numbers that wrap) is
/// counted as late and dropped, unless `earlierEpochLimit` of them come in a row: then the phone
/// has restarted its numbering, and that epoch is taken.
///
/// While nothing pulls (the output is full because its reader stalled), held frames are capped at
/// `heldLimit()`, four times the largest depth; beyond that the oldest is dropped and counted in
/// `skipped`, as the next pull would have done anyway.
///
/// Sequence numbers wrap: a is before b when the 32-bit difference a - b, read as signed, is
/// negative. A plain value used by one thread at a time; time is passed in (nanoseconds of the
/// monotonic clock). Frames are kept in buffers reused from one frame to the next: after the first
/// frames of a stream neither `insert` nor `pull` allocates.
class AudioJitterBuffer {
public:
    /// Packets of an earlier epoch in a row after which that epoch is taken (100 ms of audio; a
    /// straggler overtaken on the way comes among packets of the current epoch).
    static constexpr int earlierEpochLimit = 10;

    struct Stats {
        /// Frames rebuilt from a redundant copy.
        std::uint64_t recovered = 0;
        /// `conceal` items handed out.
        std::uint64_t concealed = 0;
        /// Packets that came after their slot was played, or of an epoch that has ended.
        std::uint64_t late = 0;
        /// Packets for a frame already held.
        std::uint64_t duplicates = 0;
        /// Held frames thrown away to cut the depth.
        std::uint64_t skipped = 0;

        friend bool operator==(const Stats&, const Stats&) = default;
    };

    /// `maxDelayFrames` below `minDelayFrames` is raised to it; `minDelayFrames` is kept as given.
    AudioJitterBuffer(std::uint64_t frameNanos, int minDelayFrames, int maxDelayFrames, int concealLimit);

    std::uint64_t frameNanos() const { return frameNanos_; }
    int minDelayFrames() const { return minDelayFrames_; }
    /// Stores the value limited to 1 … `maxDelayFrames`.
    void setMinDelayFrames(int frames);
    int maxDelayFrames() const { return maxDelayFrames_; }
    int concealLimit() const { return concealLimit_; }
    /// Whole frames of added delay (lip sync), added to the target.
    int extraDelayFrames() const { return extraDelayFrames_; }
    void setExtraDelayFrames(int frames);

    /// The depth the buffer aims for: ceil(4 * jitter / frame) + 1, limited to min … max, plus the
    /// extra delay.
    int targetFrames() const;
    /// Frames held.
    int depth() const { return static_cast<int>(held_.size()); }
    /// Most frames held at once (see the class comment).
    int heldLimit() const;
    /// The smoothed interarrival jitter in nanoseconds.
    double jitter() const { return jitter_; }
    const Stats& stats() const { return stats_; }

    /// Takes one packet that arrived at `arrival`. The packet's bytes are copied.
    void insert(const MicPacket& packet, std::uint64_t arrival);
    /// The item for the next 10 ms slot.
    MicPlayout pull();

private:
    struct Entry {
        std::uint32_t seq = 0;
        bool muted = false;
        Bytes payload;
    };

    void measureJitter(std::uint32_t seq, std::uint64_t arrival);
    void restart();
    Entry* find(std::uint32_t seq);
    /// The position in `held_` of the frame before all other held ones.
    std::optional<std::size_t> lowest() const;
    void hold(std::uint32_t seq, bool muted, ByteView payload);
    void removeAt(std::size_t index);
    void reserveFor(int extraDelayFrames);

    std::uint64_t frameNanos_;
    int minDelayFrames_;
    int maxDelayFrames_;
    int concealLimit_;
    std::vector<Entry> held_;
    std::optional<std::uint32_t> next_;
    std::optional<std::uint16_t> epoch_;
    int concealRun_ = 0;
    int earlierEpochRun_ = 0;
    double jitter_ = 0;
    std::optional<std::uint32_t> baseSeq_;
    std::optional<std::int64_t> lastTransit_;
    Stats stats_;
    int extraDelayFrames_ = 0;
    /// Buffers of frames no longer held, reused for the next ones.
    std::vector<Bytes> spare_;
    /// The bytes of the frame handed out by the last pull.
    Bytes playing_;
};

} // namespace velmora
