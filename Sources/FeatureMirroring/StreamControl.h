#pragma once

// What the streaming features (screen mirroring, the camera, the microphone) share around their
// requests to the phone: the one-way notices, reading why a start request got no reply, and the
// defaults and log conversions of their dependencies.

#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraSession/PhoneSession.h"
#include "VelmoraTransport/RPCError.h"
#include "VelmoraTransport/TransportError.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

namespace velmora {

/// The process's system sleeper, shared without ownership, for a feature given none.
std::shared_ptr<Sleeper> systemSleeper();

/// A statistic as a log integer: truncated toward zero, clamped first (a value out of range, or not a
/// number, would make the conversion undefined).
std::int64_t logInteger(double value);

/// Sends a one-way message to the phone. A cancellation is rethrown; any other failure comes back
/// (null when the message was handed over) for the caller's log line: a local state change stands
/// whether the phone heard of it or not.
Awaitable<std::exception_ptr> sendToPhone(std::shared_ptr<PhoneSession> session, VLEnvelope envelope);

/// Why a start request that got no reply failed, from `failure` (never a cancellation): nothing for a
/// time-out, after which the phone may yet start and is told to stop; the phone's refusal mapped by
/// `refusal`; anything else (the session closed, among others) reads as unavailable and is logged as
/// `event`, with the transport's code where there is one.
template <class Reason>
std::optional<Reason> startFailureReason(const std::exception_ptr& failure,
                                         Reason (*refusal)(std::int32_t, std::string_view),
                                         const RedactingLogger& log, std::string_view event) {
    try {
        std::rethrow_exception(failure);
    } catch (const TransportError& error) {
        if (error.code() == TransportError::Code::timedOut) return std::nullopt;
        log.info(event, LogField::count("transportError", static_cast<int>(error.code())));
    } catch (const RPCError& error) {
        return refusal(error.code, error.holderName);
    } catch (...) {
        log.info(event);
    }
    return Reason::of(Reason::Kind::unavailable);
}

} // namespace velmora
