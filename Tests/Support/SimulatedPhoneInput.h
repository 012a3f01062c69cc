#pragma once

// The phone's end of remote input, for tests: it reads input batches (the payloads of realtime
// datagrams of type inputBatch), applies the reliable events once each and in sequence order, and
// answers every batch with an acknowledgement payload (the highest contiguous sequence number and the
// bitmap of the 32 after it), as the phone does. A test can make it drop acknowledgements or hold one
// back until the next, so that they arrive out of order. Not yet tied to a realtime link: a test
// feeds it payloads and sends back what it returns. Single-threaded.

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/InputEvent.h"
#include "VelmoraProtocol/RealtimeControl.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace velmora::test {

class SimulatedPhoneInput {
public:
    /// What happens to one acknowledgement the phone produces.
    enum class AckFate {
        send,
        /// Lost on the way.
        drop,
        /// Sent only after the next acknowledgement, so the two arrive swapped.
        holdBack,
    };
    /// Decides the fate of the n-th acknowledgement (counted from 0).
    using AckPolicy = std::function<AckFate(std::uint64_t n)>;

    /// Every acknowledgement is sent.
    static AckPolicy sendAll();
    /// Seeded random fates: each acknowledgement is dropped with probability `drop`, else held back
    /// with probability `reorder`.
    static AckPolicy randomFates(double drop, double reorder, std::uint64_t seed);

    /// Reliable events further ahead than this of the highest contiguous one are not kept (and not
    /// acknowledged): the phone's reordering buffer is bounded.
    static constexpr std::uint32_t window = 4096;

    explicit SimulatedPhoneInput(AckPolicy policy = sendAll());

    void setAckPolicy(AckPolicy policy) { policy_ = std::move(policy); }

    /// Reads one batch. Gives the acknowledgement payloads to send to the computer now, in order:
    /// none for a batch that does not decode or when the acknowledgement is dropped or held back;
    /// the held-back one after this batch's own when one was waiting.
    std::vector<Bytes> receive(ByteView batch);
    /// The acknowledgement held back, if any, given up now.
    std::vector<Bytes> releaseHeldBack();

    /// The acknowledgement of everything received so far.
    InputAck ack() const;

    /// Reliable events applied, in sequence order, each once.
    const std::vector<InputEvent>& applied() const { return applied_; }
    /// Pointer moves applied: each one only once every reliable event before it had been applied,
    /// and none older (by time stamp) than the last one applied.
    const std::vector<InputEvent::PointerMove>& moves() const { return moves_; }

    std::uint64_t batches() const { return batches_; }
    std::uint64_t malformedBatches() const { return malformed_; }
    /// Reliable events that arrived again after they were received.
    std::uint64_t duplicates() const { return duplicates_; }
    /// How many times the reliable event `seq` arrived again after it was received.
    std::uint64_t duplicatesOf(std::uint32_t seq) const {
        const auto found = duplicatesBySeq_.find(seq);
        return found == duplicatesBySeq_.end() ? 0 : found->second;
    }
    /// Moves not applied because they arrived ahead of reliable events before them, or late.
    std::uint64_t movesSkipped() const { return movesSkipped_; }
    std::uint64_t acksSent() const { return acksSent_; }
    std::uint64_t acksDropped() const { return acksDropped_; }

private:
    void take(const InputEvent& event);
    void applyContiguous();

    AckPolicy policy_;
    std::uint32_t highestContiguous_ = 0;
    std::map<std::uint32_t, InputEvent> ahead_;
    std::vector<InputEvent> applied_;
    std::vector<InputEvent::PointerMove> moves_;
    std::optional<Bytes> heldBack_;
    std::uint64_t acksProduced_ = 0;
    std::uint64_t batches_ = 0;
    std::uint64_t malformed_ = 0;
    std::uint64_t duplicates_ = 0;
    std::map<std::uint32_t, std::uint64_t> duplicatesBySeq_;
    std::uint64_t movesSkipped_ = 0;
    std::uint64_t acksSent_ = 0;
    std::uint64_t acksDropped_ = 0;
};

} // namespace velmora::test
