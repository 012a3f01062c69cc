#pragma once

#include "VelmoraCore/Async.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <concepts>
#include <type_traits>

namespace velmora {

using Nanoseconds = std::chrono::nanoseconds;

class Sleeper;
Awaitable<bool> sleepUnlessCancelled(Sleeper& sleeper, Nanoseconds duration);

/// The one way code waits for time to pass, so that tests can drive every timer and time-out with a
/// manual clock. A sleep ends early with operation_aborted when its task is cancelled.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual Awaitable<void> sleep(Nanoseconds duration) = 0;
};

/// Sleeps on the real steady clock, with a timer on the calling coroutine's executor.
class SystemSleeper final : public Sleeper {
public:
    Awaitable<void> sleep(Nanoseconds duration) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(asio::use_awaitable_t<Executor>{});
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
