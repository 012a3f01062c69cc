#pragma once

#include "FeatureMicrophone/MicStreamState.h"

#include <variant>

namespace velmora {

/// The microphone's situation at one moment, as `MicPolicy::decide` judges it.
struct MicSituation {
    bool driverInstalled = false;
    bool phoneConnected = false;
    bool phoneSupportsMic = false;
    MicStreamState state;
    /// The microphone is wanted (see `MicDemand`).
    bool wanted = false;
    /// A stopped stream may be started again.
    bool canRetry = false;

    friend bool operator==(const MicSituation&, const MicSituation&) = default;
};

/// What to show about the microphone.
class MicStatus {
public:
    struct Paused {
        MicPauseReason reason = MicPauseReason::otherApp;
        friend bool operator==(const Paused&, const Paused&) = default;
    };
    struct Stopped {
        MicStopReason reason;
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    enum class Plain {
        driverNotInstalled,
        notConnected,
        phoneUpdateNeeded,
        ready,
        starting,
        waitingForApproval,
        streaming,
        muted
    };
    using Value = std::variant<Paused, Stopped, Plain>;

    MicStatus(Value value) : value_(std::move(value)) {}
    MicStatus(Plain plain) : value_(plain) {}
    static MicStatus paused(MicPauseReason reason) { return MicStatus(Paused{reason}); }
    static MicStatus stopped(MicStopReason reason) { return MicStatus(Stopped{std::move(reason)}); }

    const Value& value() const { return value_; }
    friend bool operator==(const MicStatus&, const MicStatus&) = default;

private:
    Value value_;
};

/// The status to show and the action to take.
struct MicDecision {
    enum class Action { none, start, stop };
    Action action = Action::none;
    MicStatus status = MicStatus::Plain::ready;

    friend bool operator==(const MicDecision&, const MicDecision&) = default;
};

/// The microphone's decision table: no state, no side effects; the caller carries the action out.
/// A stream is never started while the driver, the connection or the phone's support is missing; an
/// active one is stopped as soon as one of them goes or it is no longer wanted; a stopped one is
/// restarted only when wanted and retrying is allowed; an idle one is started once wanted.
struct MicPolicy {
    static MicDecision decide(const MicSituation& situation);
};

} // namespace velmora
