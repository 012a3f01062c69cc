#pragma once

#include "VelmoraCore/Async.h"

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

} // namespace velmora
