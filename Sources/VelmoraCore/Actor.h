#pragma once

#include "VelmoraCore/detail/Suspend.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora {

namespace detail {

template <class T>
struct StrandHandOff {
    explicit StrandHandOff(Strand s) : strand(std::move(s)) {}
    Strand strand;
    asio::cancellation_signal signal; // emitted only on `strand`
    std::mutex mutex;
    bool done = false;
    std::exception_ptr error;
    std::optional<ValueOf<T>> value;
    std::optional<detail::Resumer<T>> waiter;
};

} // namespace detail

/// Starts an operation of an I/O object that lives on `strand` (a socket's write) from a task on any
/// executor, with no task of its own: `start(done)` runs on `strand`, and the operation calls
/// `done(error)` once when it ends, from any thread; the caller then continues on its own executor
/// with that error code. The caller's cancellation does not reach the operation: a caller cancelled
/// while it waits waits on until the operation ends, and then hears its error code (an operation
/// that must not stop halfway; closing its object is what ends one that would never finish). A
/// caller cancelled before the call starts nothing.
template <class Start>
Awaitable<boost::system::error_code> startOn(const Strand& strand, Start start) {
    using Code = boost::system::error_code;
    auto setup = [&strand, &start](const detail::Resumer<Code>& resumer) {
        auto done = [resumer](Code error) { resumer.resume(error); };
        asio::dispatch(strand, [start = std::move(start), done = std::move(done)]() mutable {
            std::move(start)(std::move(done));
        });
    };
    co_return co_await detail::suspend<Code>(std::move(setup), [](const detail::Resumer<Code>&) {});
}

/// Runs `work` on `strand` and gives its result or error back to the calling coroutine, which
/// continues on its own executor. Cancelling the caller cancels `work` and the caller then waits
/// for `work` to end, like any other operation it awaits.
///
/// Why not `co_await co_spawn(strand, work, use_awaitable)`: Boost 1.81 forwards the caller's
/// cancellation to the other strand with a raw pointer into the caller's cancellation slot, and
/// that slot is freed when the work completes at the same moment (a use-after-free under a thread
/// pool). Here both sides share the signal, and it is only ever emitted on `strand`.
template <class T>
Awaitable<T> runOn(const Strand& strand, Awaitable<T> work) {
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
    auto state = std::make_shared<detail::StrandHandOff<T>>(strand);

    // Exceptions are moved, never copied, from side to side, and neither callback touches anything
    // after resuming the caller: the caller may finish, and free all of this, on another thread at
    // once.
    auto deliver = [state](std::exception_ptr error, std::optional<detail::ValueOf<T>> value) {
        std::optional<detail::Resumer<T>> waiter;
        {
            std::lock_guard lock(state->mutex);
            state->done = true;
            waiter = std::exchange(state->waiter, std::nullopt);
            if (!waiter) {
                state->error = std::move(error);
                state->value = std::move(value);
                return;
            }
        }
        if (error) {
            waiter->fail(std::move(error));
        } else {
            waiter->resume(std::move(*value));
        }
    };
    if constexpr (std::is_void_v<T>) {
        auto finished = [deliver](std::exception_ptr error) {
            auto value = error ? std::nullopt : std::optional<std::monostate>(std::monostate{});
            deliver(std::move(error), std::move(value));
        };
        asio::co_spawn(strand, std::move(work), asio::bind_cancellation_slot(state->signal.slot(), finished));
    } else {
        auto finished = [deliver](std::exception_ptr error, T result) {
            auto value = error ? std::nullopt : std::optional<T>(std::move(result));
            deliver(std::move(error), std::move(value));
        };
        asio::co_spawn(strand, std::move(work), asio::bind_cancellation_slot(state->signal.slot(), finished));
    }

    auto setup = [state](const detail::Resumer<T>& resumer) {
        std::exception_ptr error;
        std::optional<detail::ValueOf<T>> value;
        {
            std::lock_guard lock(state->mutex);
            if (!state->done) {
                state->waiter = resumer;
                return;
            }
            error = std::move(state->error);
            value = std::move(state->value);
        }
        if (error) {
            resumer.fail(std::move(error));
        } else {
            resumer.resume(std::move(*value));
        }
    };
    // The caller goes on waiting: the work sees the cancellation on its own strand and ends.
    //
    // Posted, never dispatched: the caller may be cancelled by code running on `strand` itself (a
    // nested dispatch can put it on the stack) while the work is still queued there behind it. A
    // signal emitted before the work starts makes Boost 1.81's spawn wrapper throw outside any
    // handler, which ends the process; queued behind the work's start, the emission always finds it
    // running.
    auto onCancel = [state](const detail::Resumer<T>&) {
        asio::post(state->strand, [state] {
            bool done = false;
            {
                std::lock_guard lock(state->mutex);
                done = state->done;
            }
            if (!done) state->signal.emit(asio::cancellation_type::all);
        });
    };
    co_return co_await detail::suspend<T>(std::move(setup), std::move(onCancel));
}

/// Base of every object whose state only one task at a time may touch. The state lives behind a
/// strand; each public asynchronous operation runs its body there:
///
///     Awaitable<int> Counter::add(int n) {
///         return onActor([this, n]() -> Awaitable<int> { co_return value_ += n; });
///     }
///
/// The body is a callable returning an awaitable; it is kept alive until the awaitable completes, so
/// a lambda's captures are safe to use across its suspensions. Cancelling the caller cancels the
/// body. Like every actor, it is reentrant at its suspension points: its state is consistent between
/// co_awaits, not across them. A body never blocks the strand: blocking calls go through a
/// BlockingPool, long work to its own task, thread or queue.
///
/// Lifetime, the one rule for every actor: it lives in a std::shared_ptr made by its `create` (it
/// derives std::enable_shared_from_this), and
/// - whoever starts an operation holds the actor until the operation's awaitable has completed (a
///   shared_ptr in a local or a capture, or a weak reference locked for the whole call), so an
///   operation's body may use `this`; a body that hands work to something that may outlive the call
///   (a task of another object, a callback) gives it `self` or a weak reference, never `this`;
/// - a task the actor spawns and keeps as its own member may capture `this`: the actor's shutdown
///   operation (`stop`, `close`, `cancel`) cancels and awaits it, and whoever owns the actor calls
///   that before letting go;
/// - a callback handed to another object (a router handler, a stream's consumer, a timer) holds the
///   actor weakly and locks it for as long as it runs.
class Actor {
public:
    const Strand& strand() const { return strand_; }

protected:
    explicit Actor(const Executor& executor) : strand_(asio::make_strand(executor)) {}

    template <class Body>
    auto onActor(Body body) -> decltype(body()) {
        co_return co_await runOn(strand_, body());
    }

    /// True when the caller is running on this actor's strand (for assertions in tests).
    bool isOnActor() const { return strand_.running_in_this_thread(); }

private:
    Strand strand_;
};

} // namespace velmora
