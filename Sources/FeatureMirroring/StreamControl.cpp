/*
 * Backs the streaming features' requests with a default sleeper, a log conversion and a one-way
 * send.
 */
#include "FeatureMirroring/StreamControl.h"

#include "VelmoraCore/Failure.h"

#include <cmath>
#include <limits>

namespace velmora {

std::shared_ptr<Sleeper> systemSleeper() {
    // The empty owner means no reference count, so dropping the pointer never deletes the sleeper.
    return {std::shared_ptr<void>{}, &SystemSleeper::shared()};
}

std::int64_t logInteger(double value) {
    if (std::isnan(value)) return 0;
    // 9.2e18 is just under 2^63, so the cast below cannot overflow.
    if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

Awaitable<std::exception_ptr> sendToPhone(std::shared_ptr<PhoneSession> session, VLEnvelope envelope) {
    auto sent = co_await captureFailure(session->rpc()->send(std::move(envelope)));
    co_return sent ? std::exception_ptr() : std::move(sent.error());
}

} // namespace velmora
