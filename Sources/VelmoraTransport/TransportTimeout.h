#pragma once

#include "VelmoraCore/Sleeper.h"
#include "VelmoraTransport/TransportError.h"

#include <concepts>
#include <type_traits>
#include <utility>

namespace velmora {

/// Runs the coroutine that `operation()` returns against a deadline measured on `clock`, and gives
/// its value. The operation's own failure passes through unchanged; when the deadline comes first the
/// operation is cancelled and, once it has ended, `TransportError::timedOut` is thrown. Either way
/// the call returns only after both the operation and the sleep have ended, so an operation that
/// ignores cancellation keeps the caller waiting until it ends by itself. Production callers pass
/// `SystemSleeper::shared()`.
template <std::invocable Operation,
          class T = typename detail::AwaitableValue<std::invoke_result_t<Operation>>::type>
Awaitable<T> withTimeout(Nanoseconds timeout, Sleeper& clock, Operation operation) {
    auto result = co_await withTimeout(clock, timeout, std::move(operation));
    if (!result) throw TransportError::timedOut();
    if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

} // namespace velmora
