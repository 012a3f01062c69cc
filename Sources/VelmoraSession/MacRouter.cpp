/*
 * Keeps handlers in registration order behind a mutex and passes an envelope along them, one await
 * at a time, until one answers true.
 */
#include "VelmoraSession/MacRouter.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraSession/PhoneSession.h"

namespace velmora {

void MacRouter::registerHandler(Handler handler) {
    auto shared = std::make_shared<const Handler>(std::move(handler));
    std::lock_guard lock(lock_);
    handlers_.push_back(std::move(shared));
}

std::size_t MacRouter::handlerCount() const {
    std::lock_guard lock(lock_);
    return handlers_.size();
}

Awaitable<void> MacRouter::dispatch(VLEnvelope envelope, std::shared_ptr<PhoneSession> session) {
    std::vector<std::shared_ptr<const Handler>> handlers;
    {
        std::lock_guard lock(lock_);
        // Copies only the shared pointers, so the lock is brief, a handler may itself call
        // registerHandler without deadlock, and growth of the list cannot disturb this loop.
        handlers = handlers_;
    }
    for (std::size_t place = 0; place < handlers.size(); ++place) {
        bool claimed = false;
        try {
            claimed = co_await (*handlers[place])(envelope, session);
        } catch (...) {
            // The next handler is offered the envelope; the failure is the handler's to fix.
            absorbFailure(log_, "router.handler_failed", LogField::count("handler", place));
        }
        if (claimed) co_return;
    }
}

} // namespace velmora
