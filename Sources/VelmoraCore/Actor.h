#pragma once

#include "VelmoraCore/Async.h"

namespace velmora {

/// Base of every object whose state only one task at a time may touch. The state lives behind a
/// strand; each public asynchronous operation runs its body there:
///
///     Awaitable<int> Counter::add(int n) {
///         return onActor([this, n]() -> Awaitable<int> { co_return value_ += n; });
///     }
///
/// The body is a callable returning an awaitable; it is kept alive until the awaitable completes, so
/// a lambda's captures are safe to use across its suspensions. Cancelling the caller cancels the
/// body. A body never blocks the strand: long work goes to its own thread or queue.
class Actor {
public:
    const Strand& strand() const { return strand_; }

protected:
    explicit Actor(const Executor& executor) : strand_(asio::make_strand(executor)) {}

    template <class Body>
    auto onActor(Body body) -> decltype(body()) {
        co_return co_await asio::co_spawn(strand_, body(), asio::use_awaitable_t<Executor>{});
    }

    /// True when the caller is running on this actor's strand (for assertions in tests).
    bool isOnActor() const { return strand_.running_in_this_thread(); }

private:
    Strand strand_;
};

} // namespace velmora
