#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraProtocol/Envelope.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

class PhoneSession;

/// The ordered list of envelope handlers on which the features register. Every inbound envelope that
/// the phone session does not handle itself is offered to the handlers in registration order; the
/// first that claims it (answers true) consumes it, and an envelope nobody claims is dropped without
/// a reply. The router belongs to the session manager and serves all its sessions; a handler stays
/// registered for the router's whole life.
///
/// Handlers are awaited one at a time, in the phone session's one inbound task: a handler decides
/// and returns promptly, and hands long work (a download, a history write, a decoder reset) to its
/// feature's own actor, so no feature delays Bye, clock synchronisation or another feature.
///
/// Safe to use from any thread: the list is guarded by one mutex, never held while a handler runs.
class MacRouter {
public:
    /// Offered one envelope and the session it arrived on; true when it consumed the envelope. The
    /// envelope stays valid until the handler's coroutine has ended. An error thrown by a handler
    /// counts as not claiming and is logged once ("router.handler_failed", with the handler's place
    /// in the list).
    using Handler =
        std::function<Awaitable<bool>(const VLEnvelope& envelope, std::shared_ptr<PhoneSession> session)>;

    explicit MacRouter(RedactingLogger log = RedactingLogger::none()) : log_(std::move(log)) {}
    MacRouter(const MacRouter&) = delete;
    MacRouter& operator=(const MacRouter&) = delete;

    /// Appends `handler` at the end of the list. A handler registered while an envelope is being
    /// dispatched is first offered the next one.
    void registerHandler(Handler handler);

    /// Offers `envelope` to the handlers in order, awaiting each, until one claims it.
    Awaitable<void> dispatch(VLEnvelope envelope, std::shared_ptr<PhoneSession> session);

    std::size_t handlerCount() const;

private:
    const RedactingLogger log_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<const Handler>> handlers_;
};

} // namespace velmora
