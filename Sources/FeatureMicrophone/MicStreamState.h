#pragma once

#include "VelmoraProtocol/MicMessages.h"

#include <optional>
#include <variant>

namespace velmora {

/// The state of the microphone stream as the microphone feature publishes it.
class MicStreamState {
public:
    /// A start request is out; `waitingOnPhone` once the phone has been silent for a while.
    struct Starting {
        bool waitingOnPhone = false;
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    /// Audio is flowing.
    struct Live {
        MicStreamInfo info;
        friend bool operator==(const Live&, const Live&) = default;
    };
    /// The phone paused the stream; its description stays.
    struct Paused {
        MicStreamInfo info;
        MicPauseReason reason = MicPauseReason::otherApp;
        friend bool operator==(const Paused&, const Paused&) = default;
    };
    /// The stream ended or failed to start.
    struct Stopped {
        MicStopReason reason;
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    /// No stream; the initial state.
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    using Value = std::variant<Starting, Live, Paused, Stopped, Idle>;

    MicStreamState() : value_(Idle{}) {}
    MicStreamState(Value value) : value_(std::move(value)) {}

    static MicStreamState starting(bool waitingOnPhone) { return MicStreamState(Starting{waitingOnPhone}); }
    static MicStreamState live(MicStreamInfo info) { return MicStreamState(Live{std::move(info)}); }
    static MicStreamState paused(MicStreamInfo info, MicPauseReason reason) {
        return MicStreamState(Paused{std::move(info), reason});
    }
    static MicStreamState stopped(MicStopReason reason) { return MicStreamState(Stopped{std::move(reason)}); }
    static MicStreamState idle() { return MicStreamState(); }

    const Value& value() const { return value_; }
    /// Starting, live or paused.
    bool isActive() const;
    /// The stream description of a live or paused stream.
    std::optional<MicStreamInfo> info() const;

    friend bool operator==(const MicStreamState&, const MicStreamState&) = default;

private:
    Value value_;
};

} // namespace velmora
