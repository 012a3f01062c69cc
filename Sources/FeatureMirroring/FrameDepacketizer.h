#pragma once

#include "FeatureMirroring/AccessUnit.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/RealtimeControl.h"
#include "VelmoraProtocol/RealtimePacket.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace velmora {

struct VideoHeader;

/// Wrap-aware order of 32-bit frame identifiers: `a` precedes `b` when a − b, read as a signed 32-bit
/// number, is negative. The identifier after 2^32 − 1 is 0.
constexpr bool framePrecedes(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}

/// The depacketizer's counters. Only ever incremented.
struct DepacketizerStats {
    /// Frames taken out of the table complete (also those then dropped while recovering).
    std::int64_t framesCompleted = 0;
    /// Frames given up at their deadline.
    std::int64_t framesLost = 0;
    /// Fragments rebuilt from parity.
    std::int64_t fecRecovered = 0;
    /// NACK outputs (one per frame per tick).
    std::int64_t nacksSent = 0;
    std::int64_t refreshRequests = 0;
    /// Complete frames discarded while waiting for a recovery point.
    std::int64_t droppedWhileRecovering = 0;
    /// Packets that changed no frame: too short for a header, late, duplicate, a fragment index
    /// beyond the frame's count, a parity block too short to describe a group, or over the
    /// byte budget.
    std::int64_t packetsDropped = 0;

    friend bool operator==(const DepacketizerStats&, const DepacketizerStats&) = default;
};

/// What a depacketizer call asks its owner to do, in order.
struct DepacketizerOutput {
    /// Ask the phone to resend these fragments (1 to 64 indices, ascending).
    struct Nack {
        std::uint32_t frameID = 0;
        std::vector<std::uint16_t> indices;
        friend bool operator==(const Nack&, const Nack&) = default;
    };
    /// Ask the phone for a new recovery point. `lastGoodFrameID` is the last frame handed out as
    /// presentable (0 before any).
    struct Refresh {
        std::uint32_t lastGoodFrameID = 0;
        RefreshReason reason = RefreshReason::loss;
        friend bool operator==(const Refresh&, const Refresh&) = default;
    };

    std::variant<AccessUnit, Nack, Refresh> value;

    static DepacketizerOutput accessUnit(AccessUnit unit) { return {std::move(unit)}; }
    static DepacketizerOutput nack(std::uint32_t frameID, std::vector<std::uint16_t> indices) {
        return {Nack{frameID, std::move(indices)}};
    }
    static DepacketizerOutput refresh(std::uint32_t lastGoodFrameID, RefreshReason reason) {
        return {Refresh{lastGoodFrameID, reason}};
    }

    const AccessUnit* unit() const { return std::get_if<AccessUnit>(&value); }
    const Nack* nackRequest() const { return std::get_if<Nack>(&value); }
    const Refresh* refreshRequest() const { return std::get_if<Refresh>(&value); }

    friend bool operator==(const DepacketizerOutput&, const DepacketizerOutput&) = default;
};

using DepacketizerOutputs = std::vector<DepacketizerOutput>;

/// Turns the video packets of one stream back into access units: places fragments, repairs one loss
/// per parity group, asks for retransmissions (NACK) of fragments missing for a while, gives up on
/// frames past their deadline, hands complete frames out strictly in frame order, and tracks whether
/// the decoder can show pictures after a loss (recovery points), asking for a refresh when it cannot.
///
/// A pure state machine with no timer of its own: the caller passes the time (microseconds of one
/// monotonic clock) to every call and acts on the outputs in order. Not thread-safe: one thread or
/// serial queue at a time (the realtime queue). Bad input never throws: packets that cannot be used
/// are dropped and counted.
///
/// Bounds on outside input: the table never keeps more than `maxInFlight` frames once a call has
/// finished, a jump of the frame identifier costs work bounded by `maxInFlight`, a unit is joined
/// from the fragments actually held (never sized by the length its header announces), the bytes
/// held in fragments and parity blocks stay under `maxHeldBytes`, and a tick examines at most
/// `nackScanBudget` fragment slots for NACKs (frames that announce more than that are searched over
/// several ticks, each resuming where the last one stopped).
class FrameDepacketizer {
public:
    struct Config {
        /// How long a fragment must be known missing before it is NACKed.
        std::uint64_t nackGraceUs = 1'500;
        /// Least time between two NACKs of the same fragment.
        std::uint64_t nackRetryUs = 15'000;
        /// How long after its first packet an incomplete frame is waited for (the newest frame: twice).
        std::uint64_t frameDeadlineUs = 33'334;
        /// Least time between two refresh requests.
        std::uint64_t refreshMinIntervalUs = 500'000;
        /// The most frames kept in the table.
        std::int64_t maxInFlight = 32;
        /// Whether a fresh stream (and every new epoch) waits for a recovery point.
        bool requireRecoveryPoint = true;
        /// Bytes of fragments and parity held at once; a packet that would pass it is dropped. A phone
        /// that follows the protocol stays far below (32 frames of a few hundred kilobytes).
        std::uint64_t maxHeldBytes = 64u << 20;
        /// Fragment slots a tick examines for NACKs, at most (at least one is). A tick that runs out
        /// leaves the rest to the next ones. Far above what the incomplete frames of a stream that
        /// follows the protocol announce (a few hundred fragments): for them every tick looks at
        /// everything.
        std::int64_t nackScanBudget = 8'192;

        /// The four tuning values; the retry interval is 15 ms and 32 frames are kept.
        static Config make(std::uint64_t nackGraceUs, std::uint64_t frameDeadlineUs,
                           std::uint64_t refreshMinIntervalUs, bool requireRecoveryPoint) {
            Config config;
            config.nackGraceUs = nackGraceUs;
            config.frameDeadlineUs = frameDeadlineUs;
            config.refreshMinIntervalUs = refreshMinIntervalUs;
            config.requireRecoveryPoint = requireRecoveryPoint;
            return config;
        }
    };

    FrameDepacketizer();
    explicit FrameDepacketizer(Config config);
    ~FrameDepacketizer();
    FrameDepacketizer(const FrameDepacketizer&) = delete;
    FrameDepacketizer& operator=(const FrameDepacketizer&) = delete;

    /// One realtime packet of the stream (its plaintext, starting with the 24-byte video header).
    /// Types other than video fragments and parity change nothing. Outputs are access units and
    /// refresh requests; NACKs come only from `tick`. The second form appends to `out`.
    DepacketizerOutputs receive(RtType type, ByteView data, std::uint64_t nowUs);
    void receive(RtType type, ByteView data, std::uint64_t nowUs, DepacketizerOutputs& out);

    /// Periodic work (every 2 ms): NACKs first, then frames given up at their deadline.
    DepacketizerOutputs tick(std::uint64_t nowUs);
    void tick(std::uint64_t nowUs, DepacketizerOutputs& out);

    /// The decoder failed on some unit: wait for a recovery point; at most one refresh request.
    DepacketizerOutputs decoderError(std::uint64_t nowUs);

    const Config& config() const { return config_; }
    const DepacketizerStats& stats() const { return stats_; }

    // What a test (or a diagnostics line) may look at.
    std::size_t framesInFlight() const { return ids_.size(); }
    std::optional<std::uint32_t> nextFrameID() const { return next_; }
    std::uint32_t lastDelivered() const { return lastDelivered_; }
    std::uint64_t heldBytes() const { return heldBytes_; }
    /// Fragment slots the last tick examined for NACKs.
    std::int64_t examinedLastTick() const { return examinedLastTick_; }

private:
    struct Frame;
    enum class Recovery { ok, needSync, refreshing };

    Frame* find(std::uint32_t id) const;
    Frame* create(std::uint32_t id, std::uint64_t nowUs);
    std::unique_ptr<Frame> remove(Frame* frame);
    void recycle(std::unique_ptr<Frame> frame);
    void clearTable();
    void resetEpoch(std::uint16_t epoch);
    void jumpFar(std::uint32_t newest, std::uint64_t nowUs);
    void learn(Frame& frame, const VideoHeader& header);
    void markGaps(Frame& frame, std::size_t below, std::uint64_t nowUs);
    void tryFEC(Frame& frame, std::size_t group);
    void trimInFlight();
    void deliver(std::uint64_t nowUs, DepacketizerOutputs& out);
    std::optional<AccessUnit> admit(Frame& frame);
    AccessUnit join(Frame& frame, bool presentable);
    void requestRefresh(std::uint64_t nowUs, RefreshReason reason, DepacketizerOutputs& out);
    std::optional<std::size_t> nackable(Frame& frame, std::size_t from, std::uint64_t nowUs,
                                        std::int64_t& budget, std::vector<std::uint16_t>& list);
    bool fecWillCover(const Frame& frame, std::size_t j, bool laterFrameSeen) const;
    void expire(std::uint64_t nowUs, DepacketizerOutputs& out);
    Bytes takeBuffer();
    void giveBuffer(Bytes buffer);

    const Config config_;
    DepacketizerStats stats_;
    // The table: frames and, in the same order, their identifiers (scanned on every packet).
    std::vector<std::unique_ptr<Frame>> frames_;
    std::vector<std::uint32_t> ids_;
    std::optional<std::uint32_t> next_;
    std::optional<std::uint32_t> highest_;
    std::optional<std::uint16_t> epoch_;
    Recovery recovery_;
    std::uint32_t lastDelivered_ = 0;
    std::optional<std::uint64_t> lastRefreshUs_;
    std::uint64_t heldBytes_ = 0;
    // Where the NACK search resumes when a tick ran out of budget: a frame and a fragment index.
    struct NackCursor {
        std::uint32_t frameID;
        std::size_t index;
    };
    std::optional<NackCursor> nackCursor_;
    std::int64_t examinedLastTick_ = 0;

    // Reused storage, so that the steady state allocates only the fragment slots it has no spare for
    // and the joined units.
    std::vector<std::unique_ptr<Frame>> spareFrames_;
    std::vector<Bytes> spareBuffers_;
    std::vector<Frame*> sorted_;
    std::vector<ByteView> present_;
};

} // namespace velmora
