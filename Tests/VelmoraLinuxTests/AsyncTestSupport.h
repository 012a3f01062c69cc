#pragma once

// Running coroutines and reading streams from a plain test thread, every wait bounded.

#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/Sleeper.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace velmora::test {

template <class A>
struct AwaitedValue;
template <class T>
struct AwaitedValue<Awaitable<T>> {
    using type = T;
};

/// Runs the coroutine that `body()` returns on a private io_context on this thread until it ends, and
/// returns its result (rethrowing its exception).
template <class Body, class T = typename AwaitedValue<std::invoke_result_t<Body&>>::type>
T runBlocking(Body body) {
    asio::io_context io;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
        io.run();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        asio::co_spawn(io, body(), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e) result.emplace(std::move(value));
        });
        io.run();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

/// The stream's next element within `limit`: an element, or nothing when the stream ended (inner
/// nothing) or the time ran out (outer nothing). A time-out ends the stream, as any cancelled wait does.
template <class T>
std::optional<std::optional<T>> nextWithin(AsyncStream<T>& stream, std::chrono::milliseconds limit) {
    return runBlocking([&]() -> Awaitable<std::optional<std::optional<T>>> {
        auto next = [&] { return stream.next(); };
        co_return co_await withTimeout(SystemSleeper::shared(), limit, next);
    });
}

/// Takes elements until one satisfies `accept`, for at most `limit` in all; that element, or nothing
/// when the stream ended or the time ran out first.
template <class T, class Accept>
std::optional<T> awaitMatching(AsyncStream<T>& stream, std::chrono::milliseconds limit, Accept accept) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto next = nextWithin(stream, left);
        if (!next || !*next) return std::nullopt;
        if (accept(**next)) return std::move(**next);
    }
}

} // namespace velmora::test
