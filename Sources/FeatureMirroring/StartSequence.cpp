/*
 * Tracks stream attempts by a counter that `begin`, `stop` and `end` advance. Code resuming from a
 * wait compares its own number with the counter before it touches shared state, so an overtaken
 * attempt leaves the newer one alone. Watchdogs run in a task group that `close` cancels and
 * joins.
 */
#include "FeatureMirroring/StartSequence.h"

namespace velmora {

StartSequence::StartSequence(Executor executor, std::chrono::nanoseconds startTimeout, RedactingLogger log,
                             Steps steps)
    : startTimeout_(startTimeout), log_(std::move(log)), steps_(std::move(steps)),
      watchdogs_(std::move(executor)) {}

void StartSequence::end() {
    ++generation_;
    steps_.teardown();
}

Awaitable<Captured<VLEnvelope>>
StartSequence::request(std::uint64_t generation, std::shared_ptr<PhoneSession> session, VLEnvelope envelope) {
    std::exception_ptr cancelled;
    try {
        co_return co_await captureFailure(session->rpc()->request(std::move(envelope), startTimeout_));
    } catch (...) {
        // captureFailure keeps every other failure: only a cancellation comes here.
        cancelled = std::current_exception();
    }
    // The caller gave up waiting: the attempt it began ends here, and nothing is told to the phone.
    if (isCurrent(generation)) {
        end();
        steps_.abandoned();
    }
    std::rethrow_exception(cancelled);
}

Awaitable<bool> StartSequence::windDown(std::uint64_t generation, std::shared_ptr<PhoneSession> session) {
    // Before the wait, not after it: by then a newer attempt may hold resources of its own, which
    // this would tear down.
    steps_.teardown();
    if (session) co_await steps_.tellPhoneToStop(std::move(session));
    // If `stop` made generation 5 and a start began 6 while the message was going out, this gives
    // false.
    co_return isCurrent(generation);
}

Awaitable<bool> StartSequence::stop(std::shared_ptr<PhoneSession> session) {
    const auto generation = ++generation_;
    return windDown(generation, std::move(session));
}

void StartSequence::watchSlowStart(std::shared_ptr<Sleeper> sleeper, std::chrono::nanoseconds after,
                                   std::function<Awaitable<void>()> step) {
    watchdogs_.spawn([sleeper = std::move(sleeper), after, step = std::move(step)]() -> Awaitable<void> {
        co_await sleeper->sleep(after);
        co_await step();
    });
}

Awaitable<void> StartSequence::close() {
    end();
    co_await watchdogs_.cancelAndJoinAll();
}

} // namespace velmora
