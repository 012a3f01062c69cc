#pragma once

// The start and stop bookkeeping of the streaming features (screen mirroring, the camera, the
// microphone): generations, the start request with its time-out, the phone told to stop after a
// time-out or a stop, and the slow-start watchdog.

#include "FeatureMirroring/StreamControl.h"
#include "VelmoraCore/Failure.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraSession/PhoneSession.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace velmora {

/// Every attempt at a stream gets a generation, and every way out of one (a stop, the phone's stop,
/// the session's loss, closing) advances it: an answer, a failure or a timer of an older generation
/// changes nothing, also after the feature has been waiting to tell the phone to stop.
///
/// A member of its feature, used only on the feature's actor; the steps it is given are the feature's
/// (they may capture it) and run there too. Owns the slow-start watchdogs; `close` awaits them.
class StartSequence {
public:
    struct Steps {
        /// Lets go of what the feature holds for an attempt or a stream (link, pipeline, tickers).
        std::function<void()> teardown;
        /// Publishes the state of an attempt whose caller gave up waiting (idle).
        std::function<void()> abandoned;
        /// Tells the phone to stop, as a one-way message whose failure the feature logs.
        std::function<Awaitable<void>(std::shared_ptr<PhoneSession>)> tellPhoneToStop;
    };

    StartSequence(Executor executor, std::chrono::nanoseconds startTimeout, RedactingLogger log, Steps steps);
    StartSequence(const StartSequence&) = delete;
    StartSequence& operator=(const StartSequence&) = delete;

    std::uint64_t generation() const { return generation_; }
    bool isCurrent(std::uint64_t generation) const { return generation == generation_; }
    /// A new attempt: its generation.
    std::uint64_t begin() { return ++generation_; }
    /// A way out told to no one (the phone's stop, the session's loss): overtakes what runs and tears
    /// it down.
    void end();

    /// Sends attempt `generation`'s start request over `session` and waits at most the start
    /// time-out: the reply, or the failure (never a cancellation). When the caller gives up waiting,
    /// the attempt ends here if it is still the newest (torn down, shown as abandoned, nothing told to
    /// the phone) and the cancellation goes on.
    Awaitable<Captured<VLEnvelope>> request(std::uint64_t generation, std::shared_ptr<PhoneSession> session,
                                            VLEnvelope envelope);

    /// The start request of attempt `generation` failed with `failure`: the reason to publish, or
    /// none when the attempt was overtaken, before or while the phone was told to stop. A time-out
    /// tells the phone (over `stopOn`, when there is one) to stop, since it may yet start; a refusal
    /// reads through `refusal`; anything else is unavailable, logged as `event`. Tears down.
    template <class Reason>
    Awaitable<std::optional<Reason>> failed(std::uint64_t generation, std::exception_ptr failure,
                                            Reason (*refusal)(std::int32_t, std::string_view),
                                            std::string_view event, std::shared_ptr<PhoneSession> stopOn) {
        if (!isCurrent(generation)) co_return std::nullopt;
        auto reason = startFailureReason(failure, refusal, log_, event);
        if (reason) {
            steps_.teardown();
            co_return reason;
        }
        const bool newest = co_await windDown(generation, std::move(stopOn));
        if (!newest) co_return std::nullopt;
        co_return Reason::of(Reason::Kind::timedOut);
    }

    /// Tears down and tells the phone over `session` (when there is one) to stop: whether
    /// `generation` is still the newest once the message is out (a stop, the phone's stop, the
    /// session's end or a newer start may have come meanwhile).
    Awaitable<bool> windDown(std::uint64_t generation, std::shared_ptr<PhoneSession> session);
    /// The user's stop: overtakes what runs, then winds down with the phone told over `session`.
    Awaitable<bool> stop(std::shared_ptr<PhoneSession> session);

    /// After `after` on `sleeper`, runs `step` (which checks the generation it was made for).
    void watchSlowStart(std::shared_ptr<Sleeper> sleeper, std::chrono::nanoseconds after,
                        std::function<Awaitable<void>()> step);
    /// A watchdog of an attempt that ends here would find nothing to do.
    void cancelWatchdogs() { watchdogs_.cancelAll(); }

    /// Ends what runs without telling the phone and waits for the watchdogs.
    Awaitable<void> close();

private:
    const std::chrono::nanoseconds startTimeout_;
    const RedactingLogger log_;
    const Steps steps_;
    std::uint64_t generation_ = 0;
    TaskGroup watchdogs_;
};

} // namespace velmora
