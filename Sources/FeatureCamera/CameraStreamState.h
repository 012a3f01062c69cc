#pragma once

// The camera feature's values: the description of a live camera stream, what its stop reasons mean
// to callers, and the state the feature publishes. The lens, controls and stop-reason values
// themselves, with their conversions to and from the camera messages, are in
// VelmoraProtocol/CameraMessages.h.

#include "VelmoraProtocol/CameraMessages.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velmora {

/// A live camera stream: the video stream, every lens the phone offers (in its order) and the
/// controls the phone reports in effect. What a CameraStarted tells, as read by `cameraStartedInfo`.
struct CameraStreamInfo : CameraStartedInfo {
    CameraStreamInfo() = default;
    CameraStreamInfo(CameraStartedInfo started) : CameraStartedInfo(std::move(started)) {}
    CameraStreamInfo(StreamInfo video, std::vector<CameraLensInfo> offered, CameraControls inEffect)
        : CameraStartedInfo{video, std::move(offered), std::move(inEffect)} {}

    /// The lens in use: the first listed lens whose id is the controls' lens id; none when no lens
    /// has it.
    std::optional<CameraLensInfo> lens() const;

    friend bool operator==(const CameraStreamInfo&, const CameraStreamInfo&) = default;
};

/// True for the stops that stand until the user asks for the camera again: held by or taken over by
/// another computer, or stopped on the phone.
bool holdsUntilAsked(const CameraStopReason& reason);

/// What the camera feature publishes. Initially idle.
class CameraStreamState {
public:
    /// A start is under way; `waitingOnPhone` once the phone has not answered for a while.
    struct Starting {
        bool waitingOnPhone = false;
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    struct Live {
        CameraStreamInfo info;
        friend bool operator==(const Live&, const Live&) = default;
    };
    /// The last stream ended, or a start failed.
    struct Stopped {
        CameraStopReason reason;
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    /// No stream and nothing to report.
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    using Value = std::variant<Starting, Live, Stopped, Idle>;

    CameraStreamState() : value(Idle{}) {}
    template <class Case>
    requires std::is_constructible_v<Value, Case&&> CameraStreamState(Case&& state)
        : value(std::forward<Case>(state)) {}

    static CameraStreamState starting(bool waitingOnPhone) { return Starting{waitingOnPhone}; }
    static CameraStreamState live(CameraStreamInfo info) { return Live{std::move(info)}; }
    static CameraStreamState stopped(CameraStopReason reason) { return Stopped{std::move(reason)}; }
    static CameraStreamState idle() { return Idle{}; }

    /// Starting or live.
    bool isActive() const;
    /// The live stream's video latency in microseconds from the median latency in milliseconds:
    /// none unless live and a median is known; a median at or below 0 gives 0, one that is not a
    /// number gives none, and one beyond the range of the result its largest value.
    std::optional<std::uint64_t> videoLatencyUs(std::optional<double> p50Ms) const;

    friend bool operator==(const CameraStreamState&, const CameraStreamState&) = default;

    Value value;
};

} // namespace velmora
