#pragma once

// Running coroutines in single-threaded tests on a ManualClock: start one, let the context run or
// time pass, then look at what it gave or threw.

#include "VelmoraCore/BlockingPool.h"
#include "VelmoraCore/ManualClock.h"
#include "VelmoraCore/OffloadedWork.h"
#include "VelmoraCore/Task.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::test {

/// What an error says, for a failure message.
inline std::string describe(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an error that is not a std::exception";
    }
}

/// What a started coroutine ended with, once `done`.
template <class T>
struct Outcome {
    bool done = false;
    std::optional<detail::ValueOf<T>> value;
    std::exception_ptr error;

    bool succeeded() const { return done && !error; }

    /// The error as an `E`, when it is one.
    template <class E>
    std::optional<E> errorAs() const {
        if (!error) return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }

    bool wasCancelled() const { return isCancellation(error); }
};

/// One io_context driven by the test thread, a ManualClock for every injected sleep and clock, a
/// blocking pool for the components under test that block (registry, secure store), and the tasks
/// the test started (cancelled and run to their end when the harness goes). Running the context
/// also waits for the pool's calls and for work offloaded to threads of the components' own (a bulk
/// channel's hashing, see OffloadedWork), and runs what they resume, so that work stays as
/// deterministic as the rest.
class AsyncHarness {
public:
    asio::io_context context;
    ManualClock clock;
    Executor executor = context.get_executor();
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);

    AsyncHarness() = default;
    AsyncHarness(const AsyncHarness&) = delete;
    AsyncHarness& operator=(const AsyncHarness&) = delete;
    ~AsyncHarness() { stopAll(); }

    /// Has `run` wait for the calls of a further pool too, one that a component under test was
    /// given instead of `pool` (one thread of its own, for example), as it waits for `pool`'s.
    void waitFor(std::shared_ptr<BlockingPool> other) { otherPools_.push_back(std::move(other)); }

    /// Runs everything that is ready, and everything the pool's calls and offloaded work resume,
    /// without moving time.
    void run() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // Read before polling: a pool or offloaded work found idle has posted every resumption
            // already, so a poll after it that finds nothing means nothing is left to run.
            const bool poolIdle =
                pool->inFlight() == 0 && OffloadedWork::inFlight() == 0 &&
                std::ranges::all_of(otherPools_, [](const auto& other) { return other->inFlight() == 0; });
            std::size_t ran = 0;
            context.restart();
            while (const auto n = context.poll())
                ran += n;
            context.restart();
            if (ran > 0) continue;
            if (poolIdle) return;
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("a blocking call or offloaded work did not end within 30 s");
            std::this_thread::yield();
        }
    }

    /// Moves time forward by `duration`, running everything that becomes ready on the way, each
    /// sleep and time-out at its own deadline.
    void advance(Nanoseconds duration) {
        const auto target = clock.monotonicNanos() + static_cast<std::uint64_t>(duration.count());
        run();
        for (;;) {
            auto next = clock.nextDeadline();
            if (!next || *next > target) break;
            clock.advanceTo(*next);
            run();
        }
        clock.advanceTo(target);
        run();
    }

    /// Runs the context in real time until `done` holds, for at most `limit`, for tests whose work
    /// waits on real sockets or other threads. False when the time ran out.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            context.restart();
            context.run_one_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    /// Starts the coroutine that `body()` returns as a task of its own; its outcome fills in as it
    /// runs.
    template <std::invocable Body,
              class T = typename detail::AwaitableValue<std::invoke_result_t<Body>>::type>
    std::shared_ptr<Outcome<T>> start(Body body) {
        auto outcome = std::make_shared<Outcome<T>>();
        tasks_.emplace_back(
            outcome.get(),
            Task::spawn(executor, [outcome, body = std::move(body)]() mutable -> Awaitable<void> {
                try {
                    if constexpr (std::is_void_v<T>) {
                        co_await body();
                        outcome->value.emplace();
                    } else {
                        outcome->value.emplace(co_await body());
                    }
                } catch (...) {
                    outcome->error = std::current_exception();
                }
                outcome->done = true;
            }));
        return outcome;
    }

    /// Cancels the task that `start` gave this outcome for, and lets it end.
    template <class T>
    void cancel(const std::shared_ptr<Outcome<T>>& outcome) {
        for (auto& [key, task] : tasks_)
            if (key == outcome.get()) task.cancel();
        run();
    }

    /// Cancels every started task that is still running and lets them end.
    void stopAll() {
        for (auto& [key, task] : tasks_)
            task.cancel();
        run();
        tasks_.clear();
    }

private:
    std::list<std::pair<const void*, Task>> tasks_;
    std::vector<std::shared_ptr<BlockingPool>> otherPools_;
};

} // namespace velmora::test
