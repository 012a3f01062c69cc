#pragma once

// The pure state machine that decides which clipboard items travel between this side and the peer:
// a 150 ms debounce of local changes, the filter of what may be sent, inline or bulk transport of each
// representation, the shared logical clock and the rule that says which of two clips is newer. It does
// no input or output, reads no clock and logs nothing; every time is passed in and every decision comes
// back as a value. A plain value without locks: its owner serialises the calls.

#include "FeatureClipboard/ClipContent.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

/// What the owner must send for one clip: the push, the bulk transfers (id and bytes, in
/// representation order) that go before it, and the content that was pushed. The blobs share the
/// content's buffers.
struct Outgoing {
    VLClipPush push;
    std::vector<std::pair<std::uint64_t, SharedBytes>> blobs;
    ClipContent content;
};

/// The verdict on a clip pushed by the peer.
struct RemoteDecision {
    enum class Kind { apply, ignore };
    Kind kind = Kind::ignore;
    /// apply: the content to write; representations that travel by bulk transfer have empty bytes.
    ClipContent content;
    /// apply: each bulk transfer id the push names, with the kind of its representation.
    std::map<std::uint64_t, ClipKind> needsBlobs;
    /// ignore: the push lost against a newer clip known here.
    bool superseded = false;
    /// ignore: the push's order lies beyond what this side's clock can follow (`maxOrderLead`).
    bool orderOutOfReach = false;

    static RemoteDecision apply(ClipContent content, std::map<std::uint64_t, ClipKind> needsBlobs) {
        return {Kind::apply, std::move(content), std::move(needsBlobs), false, false};
    }
    static RemoteDecision ignore(bool superseded) { return {Kind::ignore, {}, {}, superseded, false}; }
    static RemoteDecision outOfReach() { return {Kind::ignore, {}, {}, false, true}; }
    bool operator==(const RemoteDecision&) const = default;
};

class ClipboardSyncEngine {
public:
    static constexpr std::int64_t debounceMs = 150;
    static constexpr std::uint64_t inlineMax = 65536;
    static constexpr std::uint64_t maxText = 1'048'576;
    static constexpr std::uint64_t maxURL = 8192;
    /// How far a peer's order may lie beyond this side's clock. The clock rises to every order it
    /// sees and never wraps, so one order near the top of the range would pin it there: every later
    /// local clip would carry that same order and origin, which the peer's newer rule ignores. An
    /// honest peer is never this far ahead (each side advances by one per clip and raises its clock
    /// to every order it sees), so a push beyond it is refused and a state beyond it is not followed.
    static constexpr std::uint64_t maxOrderLead = std::uint64_t{1} << 32;

    struct Current {
        VLClipMeta meta;
        ClipContent content;
    };

    ClipboardSyncEngine(std::string deviceID, bool isMac, ClipSettings settings);

    /// Reports a change of the local clipboard. Returns the delay (always `debounceMs`) after which
    /// `due` must be called, or nothing when this call queued no push. Sets `lastLocal`.
    std::optional<std::int64_t> localChanged(const std::optional<ClipContent>& content, bool sensitive,
                                             std::int64_t nowMs);
    /// The push of the pending clip once its due time has come, or nothing.
    std::optional<Outgoing> due(std::int64_t nowMs, std::int64_t wallMicros);
    /// Judges a clip pushed by the peer.
    RemoteDecision remote(const VLClipPush& push);
    /// Records the complete content of the current clip once it has been written locally.
    void appliedLocally(const ClipContent& content);
    /// The state this side announces when a session starts.
    VLClipState stateForResync() const;
    /// Reacts to the state the peer announces; a result is sent like any other push.
    std::optional<Outgoing> onPeerState(const VLClipState& state);

    /// Whether the clock may follow `order` (see `maxOrderLead`).
    bool orderInReach(std::uint64_t order) const;

    const ClipSettings& settings() const { return settings_; }
    void setSettings(ClipSettings settings) { settings_ = std::move(settings); }
    LocalOutcome lastLocal() const { return lastLocal_; }

    // Read-only views for the owner's logs and for tests.
    const std::optional<Current>& current() const { return current_; }
    const std::optional<VLClipMeta>& withheld() const { return withheld_; }
    bool hasPending() const { return pending_.has_value(); }
    std::uint64_t seq() const { return seq_; }
    std::uint64_t clock() const { return clock_.value(); }

    /// Whether `a` supersedes `b` (nothing: nothing to compare with).
    static bool newer(const VLClipMeta& a, const VLClipMeta* b) { return clipIsNewer(a, b); }

private:
    bool outgoingEnabled() const { return isMac_ ? settings_.macToPhone : settings_.phoneToMac; }
    bool incomingEnabled() const { return isMac_ ? settings_.phoneToMac : settings_.macToPhone; }
    bool isCurrent(const ClipContent& content) const;
    ClipContent filtered(const ClipContent& content) const;
    Outgoing outgoing(const VLClipMeta& meta, const ClipContent& content);
    std::uint64_t nextSeq();

    const std::string deviceID_;
    const bool isMac_;
    std::optional<std::pair<ClipContent, std::int64_t>> pending_;
    std::optional<Current> current_;
    // The current clip came from the peer and its bulk representations are still placeholders.
    bool currentAwaitsBlobs_ = false;
    std::optional<VLClipMeta> withheld_;
    std::uint64_t seq_ = 0;
    // Saturates instead of wrapping; a peer raises it only within `maxOrderLead`.
    ClipLogicalClock clock_;
    std::uint64_t nextTransfer_;
    ClipSettings settings_;
    LocalOutcome lastLocal_ = LocalOutcome::empty;
};

} // namespace velmora
