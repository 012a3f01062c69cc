#pragma once

// What every feature of a phone connection is to the connection that holds it.

#include "VelmoraCore/Task.h"
#include "VelmoraSession/MacRouter.h"
#include "VelmoraSession/PhoneSession.h"

#include <memory>

namespace velmora {

/// One feature working over a phone connection. Each feature is made by
/// `static std::shared_ptr<F> create(executor, F::Dependencies)` and lives as long as the
/// connection. The connection, in this order:
/// - `registerOn`: once, before the session manager starts; installs the feature's envelope handlers
///   (they hold the feature weakly);
/// - `sessionStarted`: for every session the manager brings up, and with none when it ended; the
///   features are told in the order the connection holds them;
/// - `stop`: at disconnect, while the phone may still be reached: ends what the user started (a
///   stream, a mounted folder); idempotent;
/// - `close`: last, once the session manager has stopped: ends and awaits the feature's own tasks.
/// Nothing calls the feature after `close`.
class PhoneFeature {
public:
    virtual ~PhoneFeature() = default;

    virtual void registerOn(MacRouter& router) = 0;
    virtual Awaitable<void> sessionStarted(std::shared_ptr<PhoneSession> session) = 0;
    virtual Awaitable<void> stop() = 0;
    virtual Awaitable<void> close() = 0;
};

} // namespace velmora
