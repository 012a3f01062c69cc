#pragma once

#include "VelmoraCore/Async.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace velmora {

using Nanoseconds = std::chrono::nanoseconds;

class Sleeper;
Awaitable<bool> sleepUnlessCancelled(Sleeper& sleeper, Nanoseconds duration);

/// A deadline started by `Sleeper::startTimer`. Cancelling or destroying it calls the deadline off.
class SleepTimer {
public:
    virtual ~SleepTimer() = default;
    /// Calls the deadline off: its callback does not run unless it has begun already. Never throws,
    /// and costs no exception. Any thread.
    virtual void cancel() noexcept = 0;
};

/// The one way code waits for time to pass, so that tests can drive every timer and time-out with a
/// manual clock. A sleep ends early with operation_aborted when its task is cancelled.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual Awaitable<void> sleep(Nanoseconds duration) = 0;

    /// Calls `fire` on `executor` once `duration` has passed, unless the returned timer is cancelled
    /// or destroyed first. For deadlines that are normally called off, such as a request's time-out:
    /// calling one off takes no task and throws nothing.
    virtual std::unique_ptr<SleepTimer> startTimer(Nanoseconds duration, Executor executor,
                                                   std::move_only_function<void()> fire) = 0;
};

/// Sleeps on the real steady clock, with a timer on the calling coroutine's executor.
class SystemSleeper final : public Sleeper {
public:
    Awaitable<void> sleep(Nanoseconds duration) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(asio::use_awaitable_t<Executor>{});
    }

    std::unique_ptr<SleepTimer> startTimer(Nanoseconds duration, Executor executor,
                                           std::move_only_function<void()> fire) override {
        // A steady timer whose wait ends with an error code when it is called off: no coroutine, no
        // exception. The callback is taken under a mutex, so calling off from another thread and the
        // timer's end never both get it.
        struct State {
            State(Executor ex, Nanoseconds d, std::move_only_function<void()> f)
                : timer(std::move(ex), d), fire(std::move(f)) {}
            asio::steady_timer timer;
            std::mutex mutex;
            std::move_only_function<void()> fire;

            std::move_only_function<void()> take() {
                std::lock_guard lock(mutex);
                return std::exchange(fire, nullptr);
            }
        };
        class Timer final : public SleepTimer {
        public:
            explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
            ~Timer() override { cancel(); }
            void cancel() noexcept override {
                if (!state_) return;
                // Destroyed outside the mutex: the callback may own what calling it off releases.
                auto dropped = state_->take();
                state_->timer.cancel();
                state_.reset();
            }

        private:
            std::shared_ptr<State> state_;
        };
        auto state = std::make_shared<State>(std::move(executor), duration, std::move(fire));
        state->timer.async_wait([state](const boost::system::error_code& error) {
            if (error) return;
            if (auto due = state->take()) due();
        });
        return std::make_unique<Timer>(std::move(state));
    }

    /// One shared instance; it holds no state.
    static SystemSleeper& shared() {
        static SystemSleeper instance;
        return instance;
    }
};

/// Sleeps for `duration` in a task that takes being cancelled as the end of the wait: true when the
/// time passed, false when the task was cancelled meanwhile (instead of operation_aborted). For waits
/// whose end matters more than why they ended: an attempt's window, a head start.
inline Awaitable<bool> sleepUnlessCancelled(Sleeper& sleeper, Nanoseconds duration) {
    try {
        co_await sleeper.sleep(duration);
        co_return true;
    } catch (const boost::system::system_error& error) {
        if (!isCancellation(error)) throw;
    }
    co_return false;
}

/// Runs the coroutine that `body()` returns against a deadline. Returns its result, or nothing when
/// the time ran out first; the body is then cancelled and has ended before this returns. An exception
/// from the body is rethrown. Callers turn "nothing" into their own typed time-out error.
template <std::invocable Body, class T = typename detail::AwaitableValue<std::invoke_result_t<Body>>::type>
Awaitable<std::optional<detail::ValueOf<T>>> withTimeout(Sleeper& sleeper, Nanoseconds limit, Body body) {
    auto executor = co_await asio::this_coro::executor;
    auto wrapped = [](Body& inner) -> Awaitable<detail::ValueOf<T>> {
        if constexpr (std::is_void_v<T>) {
            co_await inner();
            co_return std::monostate{};
        } else {
            co_return co_await inner();
        }
    };
    auto [order, bodyError, bodyResult, sleepError] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, wrapped(body), asio::deferred),
            asio::co_spawn(executor, sleeper.sleep(limit), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<Executor>{});
    (void)sleepError;
    if (order[0] == 0) {
        if (bodyError) std::rethrow_exception(bodyError);
        co_return std::move(bodyResult);
    }
    // The deadline won; if our own task was cancelled meanwhile, say so rather than "timed out".
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
    co_return std::nullopt;
}

} // namespace velmora
