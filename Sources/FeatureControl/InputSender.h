#pragma once

#include "FeatureControl/InputDraft.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraProtocol/InputEvent.h"
#include "VelmoraProtocol/RealtimeControl.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace velmora {

/// The reliability scheme of remote input over realtime datagrams. Every draft becomes an event with
/// a time stamp; every event but a pointer move also gets the next sequence number and is kept until
/// the phone acknowledges it. Pointer moves are coalesced into one pending move that goes out with
/// the next batch and is never repeated. A batch holds at most 1,200 bytes (254 reliable events and
/// the move); `tick` repeats the unacknowledged events once `resendAfterMs` have passed since the
/// last batch.
///
/// Not thread-safe: its owner (the remote-control feature, under its mutex) serialises every call.
///
/// Two bounds keep a phone that stops acknowledging from costing more than a fixed amount: at most
/// `maxUnacked` events wait for an acknowledgement, and while that many wait a new reliable event is
/// refused before it gets a number (the oldest ones stay, in order, so the phone sees no gap); an
/// event that no batch could ever carry (a text of more than 200 UTF-8 bytes) is refused the same
/// way, so it can never hold up the input behind it. Refusals are counted and logged, never with
/// their content.
class InputSender {
public:
    /// Milliseconds since the input stream began, wrapping at 2^32.
    using Clock = std::function<std::uint32_t()>;
    /// Takes the bytes of one encoded batch (valid during the call).
    using SendBatch = std::function<void(ByteView batch)>;

    static constexpr std::size_t maxBatchBytes = 1'200;
    /// Reliable events in one batch; the pending move makes the 255th.
    static constexpr std::size_t maxReliablePerBatch = 254;
    /// Events waiting for an acknowledgement, at most.
    static constexpr std::size_t maxUnacked = 4'096;

    InputSender(Clock nowMs, std::uint32_t resendAfterMs, SendBatch sendBatch,
                RedactingLogger log = RedactingLogger::none());

    /// Converts one draft into an event and queues it (a move replaces the pending move). Sends
    /// nothing.
    void send(const InputDraft& draft);
    /// Builds and sends one batch: the oldest unacknowledged events that fit, then the pending move.
    void flush();
    /// Resends when events wait and `resendAfterMs` have passed since the last batch.
    void tick();
    /// Forgets every event the acknowledgement covers, wherever it stands.
    void onAck(const InputAck& ack);

    /// Events waiting for an acknowledgement.
    std::size_t unacked() const { return unacked_.size(); }
    /// The sequence number the next reliable event gets.
    std::uint64_t nextSeq() const { return nextSeq_; }
    bool hasPendingMove() const { return pendingMove_.has_value(); }

    /// Reliable events refused because `maxUnacked` were waiting (or the numbers ran out).
    std::uint64_t overflowed() const { return overflowed_; }
    /// Events refused because no batch can carry them.
    std::uint64_t unencodable() const { return unencodable_; }

private:
    void append(InputEvent event);
    void endOverflow();

    const Clock nowMs_;
    const std::uint32_t resendAfterMs_;
    const SendBatch sendBatch_;
    const RedactingLogger log_;

    std::deque<InputEvent> unacked_;
    // 64 bits, so that the end of the 32-bit numbers is seen rather than wrapped over.
    std::uint64_t nextSeq_ = 1;
    std::optional<InputEvent> pendingMove_;
    std::optional<std::uint32_t> lastSendMs_;
    std::vector<InputEvent> batch_; // reused for every flush
    std::uint64_t overflowed_ = 0;
    std::uint64_t overflowRun_ = 0; // refusals since the queue last had room
    std::uint64_t unencodable_ = 0;
};

} // namespace velmora
