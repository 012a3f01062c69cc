#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/RedactingLogger.h"

#include <exception>
#include <new>
#include <string_view>
#include <system_error>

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

/// The kind of an error that was not caught by its own type.
enum class FailureKind {
    system,      ///< a std::system_error or boost::system::system_error; "code" holds its value
    outOfMemory, ///< std::bad_alloc
    unexpected,  ///< anything else
};

constexpr std::string_view rawValue(FailureKind kind) {
    switch (kind) {
    case FailureKind::system:
        return "system";
    case FailureKind::outOfMemory:
        return "outOfMemory";
    case FailureKind::unexpected:
        return "unexpected";
    }
    return "unexpected";
}

/// For the catch-all handler of a place that absorbs failures: rethrows the exception being handled
/// when it is a cancellation, otherwise logs one warning line `event` with the error's kind (and
/// code, for system errors) and returns, the failure absorbed. Must be called inside a catch block.
inline void absorbFailure(const RedactingLogger& log, std::string_view event) {
    try {
        throw;
    } catch (const boost::system::system_error& error) {
        if (isCancellation(error)) throw;
        log.warn(event, LogField::state("error", FailureKind::system),
                 LogField::id("code", error.code().value()));
    } catch (const std::system_error& error) {
        log.warn(event, LogField::state("error", FailureKind::system),
                 LogField::id("code", error.code().value()));
    } catch (const std::bad_alloc&) {
        log.warn(event, LogField::state("error", FailureKind::outOfMemory));
    } catch (...) {
        log.warn(event, LogField::state("error", FailureKind::unexpected));
    }
}

} // namespace velmora
