#pragma once

// Running coroutines in single-threaded tests on a ManualClock: start one, let the context run or
// time pass, then look at what it gave or threw.

#include "VelmoraCore/ManualClock.h"
#include "VelmoraCore/Task.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::test {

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

/// One io_context driven by the test thread, a ManualClock for every injected sleep and clock, and
/// the tasks the test started (cancelled and run to their end when the harness goes).
class AsyncHarness {
public:
    asio::io_context context;
    ManualClock clock;
    Executor executor = context.get_executor();

    AsyncHarness() = default;
    AsyncHarness(const AsyncHarness&) = delete;
    AsyncHarness& operator=(const AsyncHarness&) = delete;
    ~AsyncHarness() { stopAll(); }

    /// Runs everything that is ready, without moving time.
    void run() { ManualClock::drain(context); }

    /// Moves time forward by `duration`, running everything that becomes ready on the way.
    void advance(Nanoseconds duration) { clock.advanceAndRun(context, duration); }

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
};

} // namespace velmora::test
