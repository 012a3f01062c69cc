#pragma once

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora {

/// Runs a phone stream (the camera for the virtual webcam or the preview, the microphone for the
/// virtual microphone) only while something reads it. Two inputs, the number of readers and whether
/// a phone session is up, become calls of a start and a stop action: it starts as soon as there are
/// readers and a session, and stops `stopAfter` after the last reader left, unless a reader comes
/// back first. A session that goes away makes it forget that it had started, without stopping (the
/// stream ends with its session); when the session returns and readers remain it starts again.
///
/// The start action answers whether a stream is now starting or running. When it is not (no
/// connection, the phone refused), the controller does not count itself as running, so the next
/// change of readers or session tries again; it does not retry on its own. `streamEnded` tells it
/// that a stream it started has ended by itself (stopped on the phone, say), with the same effect.
///
/// Each delayed stop carries a generation: a stop whose wait ended just as a reader returned, or
/// that a newer one replaced, does nothing.
///
/// An actor, re-entrant at its awaits: while an action runs, further inputs are taken. A start is
/// never asked while a stop action is under way (the stream it stops still counts as active, so the
/// start would change nothing): readers who come meanwhile are served once the stop is through,
/// which then starts the stream again. Its owner calls `close` before letting go: it cancels and
/// awaits the delayed stops (which then never run their action). A delayed stop holds the controller
/// weakly.
class OnDemand : public Actor, public std::enable_shared_from_this<OnDemand> {
public:
    using Start = std::function<Awaitable<bool>()>;
    using Stop = std::function<Awaitable<void>()>;

    struct Dependencies {
        /// Measures the stop delay.
        std::shared_ptr<Sleeper> sleeper;
        Nanoseconds stopAfter{};
        Start start;
        Stop stop;
        RedactingLogger log = RedactingLogger::none();
    };

    /// What the controller holds (tests).
    struct Snapshot {
        int readerCount = 0;
        bool isConnected = false;
        bool running = false;
        bool stopPending = false;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    static std::shared_ptr<OnDemand> create(const Executor& executor, Dependencies dependencies);
    OnDemand(const Executor& executor, Dependencies dependencies);
    ~OnDemand();
    OnDemand(const OnDemand&) = delete;
    OnDemand& operator=(const OnDemand&) = delete;

    /// The number of readers now; re-evaluates (and awaits a start it makes; one that waits for a
    /// stop under way is made, and awaited, by that stop).
    Awaitable<void> readers(int count);
    /// Whether a phone session is up; when it is not, also forgets a running stream and a pending
    /// stop (no stop action runs). Re-evaluates.
    Awaitable<void> connected(bool up);
    /// A stream this controller started ended without its stop action: forgets it and a pending stop.
    Awaitable<void> streamEnded();
    /// Cancels and awaits every delayed stop; none of them runs its action afterwards.
    Awaitable<void> close();

    Awaitable<Snapshot> snapshot();

private:
    Awaitable<void> update();
    void cancelPendingStop();
    void armStop();
    Awaitable<void> stopNow(std::uint64_t generation);
    static Awaitable<void> delayedStop(std::weak_ptr<OnDemand> controller, std::shared_ptr<Sleeper> sleeper,
                                       Nanoseconds delay, std::uint64_t generation);

    const std::shared_ptr<Sleeper> sleeper_;
    const Nanoseconds stopAfter_;
    const Start start_;
    const Stop stop_;
    const RedactingLogger log_;

    // Actor state.
    int readerCount_ = 0;
    bool isConnected_ = false;
    bool running_ = false;
    bool stopping_ = false; // a stop action is under way
    bool closed_ = false;
    std::uint64_t startGeneration_ = 0;
    std::uint64_t stopGeneration_ = 0;
    std::optional<std::uint64_t> pendingStop_; // the generation of the armed delayed stop
    std::optional<Task> pendingTask_;
    std::vector<Task> retired_; // delayed stops no longer pending, awaited by close()
};

} // namespace velmora
