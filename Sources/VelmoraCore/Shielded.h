#pragma once

#include "VelmoraCore/Task.h"
#include "VelmoraCore/detail/Suspend.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora {

/// Awaits `work` to its end whatever happens to the calling task: for the clean-up a cancelled task
/// still owes (closing a session, waiting for its children). `work` runs as a coroutine of its own on
/// the caller's executor with no cancellation attached, so nothing in it sees the caller's
/// cancellation; its result or error comes back as usual.
///
/// A task that has already been cancelled can await it only while it does not throw on cancellation
/// (`co_await asio::this_coro::throw_if_cancelled(false)`): otherwise the co_await itself ends at once
/// with operation_aborted.
template <class T>
Awaitable<T> shielded(Awaitable<T> work) {
    auto executor = co_await asio::this_coro::executor;
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable_t<Executor>{});
    if constexpr (std::is_void_v<T>) {
        co_await asio::co_spawn(executor, std::move(work), token);
    } else {
        co_return co_await asio::co_spawn(executor, std::move(work), token);
    }
}

namespace detail {

template <class T>
struct DetachedOutcome {
    std::mutex mutex;
    bool done = false;
    bool abandoned = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::optional<detail::Resumer<void>> waiter;
    std::function<void(T)> disposeLate;
};

} // namespace detail

/// Runs `work` as a task of `owner`, out of reach of the caller's cancellation, and gives its result.
/// When the caller is cancelled while it waits, the wait ends at once with operation_aborted and
/// `work` runs on to its own end as the owner's task (the owner cancels and joins it when it shuts
/// down); the value it gives then goes to `disposeLate` (to close a stream that nobody will use).
/// Nothing is started when the caller is cancelled already.
///
/// For operations whose end the caller need not wait for once it has decided (a dial, a request):
/// they end by their own time limits, and whatever they still produce is disposed of.
template <class T>
Awaitable<T> detachOnCancel(TaskGroup& owner, Awaitable<T> work,
                            std::type_identity_t<std::function<void(T)>> disposeLate) {
    static_assert(std::is_default_constructible_v<T>, "the completion carries a default value on errors");
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
    auto outcome = std::make_shared<detail::DetachedOutcome<T>>();
    outcome->disposeLate = std::move(disposeLate);
    auto finished = [outcome](std::exception_ptr error, T value) {
        std::optional<detail::Resumer<void>> waiter;
        bool abandoned = false;
        {
            std::lock_guard lock(outcome->mutex);
            outcome->done = true;
            abandoned = outcome->abandoned;
            if (!abandoned) {
                outcome->error = std::move(error);
                if (!outcome->error) outcome->value.emplace(std::move(value));
                waiter = std::exchange(outcome->waiter, std::nullopt);
            }
        }
        if (abandoned) {
            if (!error && outcome->disposeLate) outcome->disposeLate(std::move(value));
        } else if (waiter) {
            waiter->resume();
        }
    };
    auto run = [work = std::move(work), finished = std::move(finished)]() mutable -> Awaitable<void> {
        std::exception_ptr error;
        T value{};
        try {
            value = co_await std::move(work);
        } catch (...) {
            // Handed to the waiting caller below, or dropped with the value once nobody waits.
            error = std::current_exception();
        }
        finished(std::move(error), std::move(value));
    };
    owner.spawn(std::move(run));

    auto setup = [outcome](const detail::Resumer<void>& resumer) {
        {
            std::lock_guard lock(outcome->mutex);
            if (!outcome->done) {
                outcome->waiter = resumer;
                return;
            }
        }
        resumer.resume();
    };
    auto onCancel = [outcome](const detail::Resumer<void>& resumer) {
        {
            std::lock_guard lock(outcome->mutex);
            outcome->waiter.reset();
        }
        resumer.cancel();
    };
    std::exception_ptr cancelled;
    try {
        co_await detail::suspend<void>(std::move(setup), std::move(onCancel));
    } catch (...) {
        cancelled = std::current_exception();
    }
    std::optional<T> late;
    {
        std::lock_guard lock(outcome->mutex);
        if (cancelled) {
            // From now on the work's value is disposed of; one that already came is disposed here.
            outcome->abandoned = true;
            late = std::exchange(outcome->value, std::nullopt);
        }
    }
    if (cancelled) {
        if (late && outcome->disposeLate) outcome->disposeLate(std::move(*late));
        std::rethrow_exception(cancelled);
    }
    std::lock_guard lock(outcome->mutex);
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::move(*outcome->value);
}

} // namespace velmora
