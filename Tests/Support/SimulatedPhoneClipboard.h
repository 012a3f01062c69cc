#pragma once

// The phone's clipboard as the computer meets it: it answers the computer's feature_resync with its
// clip_state, takes the computer's clip_push (fetching bulk representations from the clipboard bulk
// channel before it acknowledges), and copies clips of its own (blobs first, then the clip_push
// request, awaiting the computer's clip_ack). Its ordering is the protocol's: a logical clock raised
// by every order it sees, the newer clip by order, creation time and device id.

#include "Support/SimulatedPhonePeer.h"

#include "VelmoraProtocol/ClipboardMessages.h"
#include "VelmoraTransport/BulkChannel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

class SimulatedPhoneClipboard final : public SimulatedPhonePeer,
                                      public std::enable_shared_from_this<SimulatedPhoneClipboard> {
public:
    using PhoneLookup = std::function<std::shared_ptr<SimulatedPhone>()>;
    using BulkLookup = std::function<std::shared_ptr<BulkChannel>()>;

    struct Clip {
        VLClipMeta meta;
        /// Kind and bytes of each representation, in order (bulk ones fetched).
        std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
    };

    static std::shared_ptr<SimulatedPhoneClipboard>
    make(Executor executor, PhoneLookup phone, BulkLookup bulk, std::string deviceID = "phone-device");
    SimulatedPhoneClipboard(Executor executor, PhoneLookup phone, BulkLookup bulk, std::string deviceID);
    ~SimulatedPhoneClipboard() override;

    std::vector<VLEnvelope::BodyCase> bodyCases() const override;
    void handle(const VLEnvelope& envelope) override;

    /// The phone copies an item: stamps it, sends its bulk representations, then the push, and
    /// gives the computer's acknowledgement (nothing when the request failed).
    Awaitable<std::optional<VLClipAck>> copy(std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps,
                                             std::int64_t createdAtUs, bool sensitive = false);
    /// As `copy`, but returns once the push is sent: the computer's acknowledgement is recorded
    /// (`acksReceived`) when it comes. For floods of clips pushed one after another.
    Awaitable<void> copyWithoutWaiting(std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps,
                                       std::int64_t createdAtUs);
    /// A representation the phone holds outside the process (as a real phone does): `size` bytes of
    /// `fill`, made a frame at a time while it is sent.
    struct FilledRep {
        VLClipRepresentation::Kind kind;
        std::uint64_t size;
        std::uint8_t fill;
    };
    /// As `copy`, for representations that all go as bulk transfers and that the phone never holds
    /// whole: each frame is made, sent and let go of before the next, so that what the computer
    /// holds of a large clip is not mixed up with the phone's copies of it. The current clip keeps
    /// the kinds, not the bytes.
    Awaitable<std::optional<VLClipAck>> copyFilled(std::vector<FilledRep> reps, std::int64_t createdAtUs);
    /// The phone copies an item but the push announces a bulk transfer that never comes.
    Awaitable<std::optional<VLClipAck>> copyWithMissingBlob(std::int64_t createdAtUs);
    /// As `copyWithoutWaiting`, for an image whose transfer starts and stalls: the push announces
    /// twice `begun`'s size, and only `begun` (at most 1 MiB, one frame) is sent.
    Awaitable<void> pushWithStalledBlob(Bytes begun, std::int64_t createdAtUs);

    /// Whether the phone answers feature_resync with its clip_state (default true).
    void setAnswerResync(bool answer);
    /// Whether the phone, told by a feature_resync that the computer lacks its current clip (no
    /// current, or another one older than the phone's), pushes that clip again with its own stamp, as
    /// a phone that still holds the clip does (default false). Its acknowledgement is recorded
    /// (`acksReceived`). Clips of inline representations only.
    void setPushWhenMissing(bool push);
    /// Whether the phone acknowledges the computer's pushes (default true); without, it takes them
    /// and never answers.
    void setAcknowledgePushes(bool acknowledge);
    /// Cancels the peer's work.
    void stop();

    // Observations, from any thread.
    std::optional<Clip> current() const;
    /// Clips the computer pushed, in arrival order, with whether the phone applied them (the newest
    /// 64).
    std::vector<std::pair<Clip, bool>> pushesReceived() const;
    /// The clipboard states the computer announced in its feature_resync envelopes (the newest 64).
    std::vector<VLClipState> resyncsSeen() const;
    /// Acknowledgements of the pushes sent by `copyWithoutWaiting`, in arrival order.
    std::vector<VLClipAck> acksReceived() const;
    std::uint64_t clock() const;
    PeerState& state() { return state_; }
    // The same, for conditions passed to state().waitUntil, which already hold the lock.
    const std::optional<Clip>& currentLocked() const { return current_; }
    const std::vector<std::pair<Clip, bool>>& pushesReceivedLocked() const { return pushes_; }
    const std::vector<VLClipState>& resyncsSeenLocked() const { return resyncs_; }
    const std::vector<VLClipAck>& acksReceivedLocked() const { return acks_; }

private:
    /// A push of one PNG of `size` bytes that names a blob (no bytes sent), and its transfer id.
    std::pair<VLEnvelope, std::uint64_t> pngPush(std::uint64_t size, std::int64_t createdAtUs);
    Awaitable<void> takePush(VLEnvelope request);
    // Stamps the copy, makes it current and sends its blobs; the push, ready to be requested.
    Awaitable<std::optional<VLEnvelope>>
    sendCopy(std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps, std::int64_t createdAtUs,
             bool sensitive);
    Awaitable<void> answerResync(VLFeatureResync resync);
    static bool newer(const VLClipMeta& a, const std::optional<VLClipMeta>& b);

    Executor executor_;
    PhoneLookup phone_;
    BulkLookup bulk_;
    const std::string deviceID_;
    TaskGroup tasks_;
    PeerState state_;
    // Guarded by state_.
    std::optional<Clip> current_;
    std::vector<std::pair<Clip, bool>> pushes_;
    std::vector<VLClipState> resyncs_;
    std::vector<VLClipAck> acks_;
    std::uint64_t clock_ = 0;
    std::uint64_t seq_ = 0;
    std::uint64_t nextTransfer_ = 2;
    bool answerResync_ = true;
    bool pushWhenMissing_ = false;
    bool acknowledgePushes_ = true;
};

} // namespace velmora::test
