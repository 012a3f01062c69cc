#pragma once

// The values the mirroring feature publishes and takes: the phone's screen state, the mirroring
// state, and what the desktop asks the phone for.

#include "VelmoraProtocol/MirroringMessages.h"

#include <cstdint>

namespace velmora {

/// Whether the phone's screen is locked or off (both false: neutral).
struct PhoneScreen {
    bool locked = false;
    bool screenOff = false;

    bool isAway() const { return locked || screenOff; }
    static PhoneScreen of(const VLPhoneScreenState& state) { return {state.locked(), state.screen_off()}; }
    friend bool operator==(const PhoneScreen&, const PhoneScreen&) = default;
};

/// Where mirroring stands. `info` counts for `live` and `paused`, `reason` for `stopped`.
struct MirrorState {
    enum class Kind { live, paused, stopped, idle, waitingForConsent };

    Kind kind = Kind::idle;
    StreamInfo info;
    MirrorStopReason reason;

    static MirrorState live(StreamInfo info) { return {Kind::live, info, {}}; }
    static MirrorState paused(StreamInfo info) { return {Kind::paused, info, {}}; }
    static MirrorState stopped(MirrorStopReason reason) { return {Kind::stopped, {}, std::move(reason)}; }
    static MirrorState stopped(MirrorStopReason::Kind reason) {
        return stopped(MirrorStopReason::of(reason));
    }
    static MirrorState idle() { return {}; }
    static MirrorState waitingForConsent() { return {Kind::waitingForConsent, {}, {}}; }

    bool showsVideo() const { return kind == Kind::live || kind == Kind::paused; }
    /// A run exists: live, paused or waiting for the phone's consent.
    bool isRunning() const { return showsVideo() || kind == Kind::waitingForConsent; }

    /// Equal when of the same kind with the same payload (stream information, or stop reason).
    friend bool operator==(const MirrorState& a, const MirrorState& b) {
        if (a.kind != b.kind) return false;
        if (a.showsVideo()) return a.info == b.info;
        if (a.kind == Kind::stopped) return a.reason == b.reason;
        return true;
    }
};

/// What the desktop asks the phone for when it starts mirroring. `profile` is a mirror profile's
/// wire number; a number the enumeration does not name is sent as it is.
struct MirrorRequest {
    std::int32_t profile = v1::MIRROR_PROFILE_ULTRA_LOW_LATENCY;
    std::uint32_t maxShortEdge = 0;
    std::uint32_t maxFps = 0;
    bool hevcLowLatencyDecode = false;
    std::uint32_t displayRefreshHz = 60;
    bool takeOver = false;

    MirrorStartOptions options() const {
        return {profile, maxShortEdge, maxFps, hevcLowLatencyDecode, displayRefreshHz, takeOver};
    }
    friend bool operator==(const MirrorRequest&, const MirrorRequest&) = default;
};

} // namespace velmora
