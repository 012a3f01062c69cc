#include "VelmoraSession/MacRouter.h"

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
        handlers = handlers_;
    }
    for (const auto& handler : handlers) {
        bool claimed = false;
        try {
            claimed = co_await (*handler)(envelope, session);
        } catch (...) {
            if (isCancellation(std::current_exception())) throw;
        }
        if (claimed) co_return;
    }
}

} // namespace velmora
