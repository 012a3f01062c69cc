#include "FeatureMirroring/RealtimeTicker.h"

#include <boost/asio/steady_timer.hpp>

#include <mutex>

namespace velmora {

struct RealtimeTicker::State : std::enable_shared_from_this<State> {
    State(std::chrono::nanoseconds every, const Executor& executor, std::function<void()> h)
        : interval(every), queue(executor), timer(executor), handler(std::move(h)) {}

    void arm() {
        timer.expires_at(deadline);
        timer.async_wait(
            [self = shared_from_this()](const boost::system::error_code& error) { self->fire(error); });
    }

    void fire(const boost::system::error_code& error) {
        if (error) return;
        {
            // Held while the handler runs, so that a cancel from another thread waits for it; the
            // same thread (a handler cancelling its own ticker) may take it again.
            std::lock_guard lock(tickLock);
            if (cancelled) return;
            handler();
            if (cancelled) return;
        }
        deadline += interval;
        const auto now = std::chrono::steady_clock::now();
        if (deadline + interval < now) deadline = now; // far behind: skip, do not burst
        arm();
    }

    const std::chrono::nanoseconds interval;
    const Executor queue;
    asio::steady_timer timer; // touched only on the queue
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> handler;
    std::recursive_mutex tickLock;
    bool cancelled = false; // under tickLock
};

RealtimeTicker::RealtimeTicker(std::chrono::nanoseconds every, const Executor& queue,
                               std::function<void()> handler)
    : state_(std::make_shared<State>(every, queue, std::move(handler))) {
    asio::post(queue, [state = state_] {
        state->deadline = std::chrono::steady_clock::now();
        state->arm();
    });
}

RealtimeTicker::~RealtimeTicker() {
    cancel();
}

std::chrono::steady_clock::time_point RealtimeTicker::scheduledFor() const {
    return state_->deadline;
}

void RealtimeTicker::cancel() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->tickLock);
        if (state_->cancelled) return;
        state_->cancelled = true;
    }
    // The timer belongs to the queue: its wait is ended there, which lets the queue run dry.
    asio::post(state_->queue, [state = state_] { state->timer.cancel(); });
}

} // namespace velmora
