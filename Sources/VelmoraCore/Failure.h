#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/RedactingLogger.h"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace velmora {

// A failure is reported once, where it is absorbed: the component that decides to go on without
// the thing that failed writes one log line naming what failed and the error's code (never its
// text, which may carry user content, and never a secret), and callers that receive a failure
// pass it on without logging it again. Cancellation is never a failure: it always passes through.
//
// Typed errors are caught by name and logged with their codes; the one catch-all of a place that
// absorbs failures calls `absorbFailure`, which lets a cancellation through:
//
//     try {
//         co_await rpc.send(std::move(pong));
//     } catch (const TransportError& error) {
//         log.info("rpc.pong_not_sent", LogField::state("error", error.code()));
//     } catch (...) {
//         absorbFailure(log, "rpc.pong_not_sent");
//     }
//
// A place that awaits work and decides afterwards what its failure means keeps the outcome with
// `captureFailure`, which lets a cancellation through; `classifyFailure` gives a kept failure's kind
// and code, the same ones `absorbFailure` logs.

/// The kind of an error that was not caught by its own type.
enum class FailureKind {
    system,      ///< a std::system_error or boost::system::system_error; "code" holds its value
    outOfMemory, ///< std::bad_alloc
    cancelled,   ///< operation_aborted where nothing could pass it on (the top of a thread)
    unexpected,  ///< anything else
};

constexpr std::string_view rawValue(FailureKind kind) {
    switch (kind) {
    case FailureKind::system:
        return "system";
    case FailureKind::outOfMemory:
        return "outOfMemory";
    case FailureKind::cancelled:
        return "cancelled";
    case FailureKind::unexpected:
        return "unexpected";
    }
    return "unexpected";
}

/// What a failure that was not caught by its own type is, for a log line: its kind and, for system
/// errors, their code.
struct FailureCode {
    FailureKind kind = FailureKind::unexpected;
    std::optional<int> code; ///< the system error's value; nothing for the other kinds

    friend bool operator==(const FailureCode&, const FailureCode&) = default;
};

/// The kind and code of `failure`, which must not be null: a boost or std system_error is `system`
/// with its value (Asio's operation_aborted is `cancelled`), std::bad_alloc is `outOfMemory`, anything
/// else is `unexpected`.
inline FailureCode classifyFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        if (isCancellation(error)) return {FailureKind::cancelled, std::nullopt};
        return {FailureKind::system, error.code().value()};
    } catch (const std::system_error& error) {
        return {FailureKind::system, error.code().value()};
    } catch (const std::bad_alloc&) {
        return {FailureKind::outOfMemory, std::nullopt};
    } catch (...) {
        return {FailureKind::unexpected, std::nullopt};
    }
}

/// The result of awaited work, or the failure it ended with.
template <class T>
using Captured = std::expected<T, std::exception_ptr>;

/// Awaits `work` and gives its result, or the failure it threw, kept for the caller to judge; a
/// cancellation is never kept: it passes through. Replaces the hand-written
/// `try { co_await work; } catch (...) { failure = std::current_exception(); }` followed by a rethrow
/// of a cancellation. Nothing is logged.
template <class T>
Awaitable<Captured<T>> captureFailure(Awaitable<T> work) {
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            co_return Captured<T>{};
        } else {
            co_return co_await std::move(work);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (isCancellation(failure)) std::rethrow_exception(failure);
    co_return std::unexpected(std::move(failure));
}

namespace detail {

// Logs the exception being handled as one warning line: `fields`, then its kind and code.
template <std::same_as<LogField>... Fields>
void logCurrentFailure(const RedactingLogger& log, std::string_view event, const Fields&... fields) {
    const auto failure = classifyFailure(std::current_exception());
    if (failure.code) {
        log.warn(event, fields..., LogField::state("error", failure.kind),
                 LogField::id("code", *failure.code));
    } else {
        log.warn(event, fields..., LogField::state("error", failure.kind));
    }
}

} // namespace detail

/// For the catch-all handler of a place that absorbs failures: rethrows the exception being handled
/// when it is a cancellation, otherwise logs one warning line `event` with `fields`, then the error's
/// kind (and code, for system errors), and returns, the failure absorbed. Must be called inside a
/// catch block.
template <std::same_as<LogField>... Fields>
void absorbFailure(const RedactingLogger& log, std::string_view event, const Fields&... fields) {
    if (isCancellation(std::current_exception())) throw;
    detail::logCurrentFailure(log, event, fields...);
}

/// For the top of a thread, or a loop that must go on whatever a piece of work threw, where nothing
/// could pass even a cancellation on: logs the exception being handled as `absorbFailure` does (a
/// cancellation as the kind "cancelled") and returns. Must be called inside a catch block.
template <std::same_as<LogField>... Fields>
void logUnhandled(const RedactingLogger& log, std::string_view event, const Fields&... fields) noexcept {
    try {
        detail::logCurrentFailure(log, event, fields...);
    } catch (...) {
        // Logging itself failed (out of memory): there is nothing left to report to.
    }
}

/// Failures on a per-packet path, where a line for each would flood the log: `record` counts one and
/// says whether to log it, for the 1st, 2nd, 4th, 8th, … so a lasting fault stays visible at a
/// bounded rate. Log the count with the line. Safe from any thread.
class RepeatedFailure {
public:
    /// The number of failures so far when this one is to be logged; 0 when it is only counted.
    std::uint64_t record() {
        const auto count = count_.fetch_add(1) + 1;
        return (count & (count - 1)) == 0 ? count : 0;
    }
    std::uint64_t count() const { return count_.load(); }

private:
    std::atomic<std::uint64_t> count_{0};
};

} // namespace velmora
