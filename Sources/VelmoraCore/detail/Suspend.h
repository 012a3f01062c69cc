#pragma once

// The low-level continuation machinery of the runtime: suspend a coroutine until someone resumes it,
// with a handler that runs when the waiting task is cancelled. An implementation detail of
// VelmoraCore: the primitives built on it (Promise, Channel, AsyncStream, AsyncSignal, Task, runOn,
// BlockingPool, the sleepers) are what other modules use; scripts/check-runtime-boundary keeps it
// out of them.

#include "VelmoraCore/Async.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace velmora {

namespace detail {

template <class T>
struct OneShotState {
    virtual ~OneShotState() = default;
    // Hands the outcome to the suspended coroutine; called once.
    virtual void complete(std::exception_ptr error, std::optional<ValueOf<T>> value) = 0;
    std::atomic<bool> resumed{false};
};

// The state of one suspension with the coroutine's completion handler in it: one allocation for both.
template <class T, class Handler, class HandlerExecutor>
struct OneShotCompletion final : OneShotState<T> {
    OneShotCompletion(Handler h, HandlerExecutor ex, asio::cancellation_slot s)
        : handler(std::move(h)), executor(std::move(ex)), slot(s) {}

    void complete(std::exception_ptr e, std::optional<ValueOf<T>> v) override {
        // Completing on the handler's own executor also serialises clearing the slot with any
        // cancellation emitted there.
        auto resume = [handler = std::move(*handler), slot = slot, e = std::move(e),
                       v = std::move(v)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(e), std::move(v));
        };
        handler.reset();
        // A task's executor is a strand behind the type-erased executor. Posting to the strand itself
        // spares the copies of type-erased executors that a post through the erasure makes (each one
        // an allocation for a strand), on every resumption. The strand's own `post` queues the
        // resumption without asking the inner executor whether it may block, a query that the
        // type-erased executor answers with a heap object on every resumption.
        if (auto* strand = executor.template target<Strand>()) {
            strand->post(std::move(resume), std::allocator<void>());
        } else {
            asio::post(executor, std::move(resume));
        }
    }

    std::optional<Handler> handler;
    HandlerExecutor executor;
    asio::cancellation_slot slot;
};

/// The handle that resumes a suspended coroutine exactly once. Copyable and safe to use from any
/// thread; every call after the first does nothing and returns false. The coroutine continues on its
/// own executor, never inside the caller of resume().
template <class T>
class Resumer {
public:
    using Value = detail::ValueOf<T>;

    bool resume(Value value = Value{}) const { return finish(nullptr, std::move(value)); }
    bool fail(std::exception_ptr error) const { return finish(std::move(error), std::nullopt); }
    bool cancel() const {
        return fail(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
    }
    bool isResumed() const { return state_->resumed.load(); }
    bool sameAs(const Resumer& other) const { return state_ == other.state_; }

private:
    template <class U, class Setup, class OnCancel>
    friend Awaitable<U> suspend(Setup setup, OnCancel onCancel);

    explicit Resumer(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

    bool finish(std::exception_ptr error, std::optional<Value> value) const {
        if (state_->resumed.exchange(true)) return false;
        state_->complete(std::move(error), std::move(value));
        return true;
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

/// Suspends the calling coroutine. `setup(resumer)` runs at once, on the caller's executor; whoever
/// holds the resumer continues the coroutine with a value or an error. `onCancel(resumer)` runs when
/// the waiting task is cancelled while suspended (on the task's strand); it normally removes the
/// waiter from wherever setup registered it and resumes it. A task that is already cancelled on
/// entry fails with operation_aborted without running setup.
template <class T, class Setup, class OnCancel>
Awaitable<T> suspend(Setup setup, OnCancel onCancel) {
    using Value = detail::ValueOf<T>;
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();

    asio::use_awaitable_t<Executor> token;
    auto value = co_await asio::async_initiate<asio::use_awaitable_t<Executor>,
                                               void(std::exception_ptr, std::optional<Value>)>(
        [&](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto executor = asio::get_associated_executor(handler);
            using Completion = detail::OneShotCompletion<T, decltype(handler), decltype(executor)>;
            Resumer<T> resumer(std::make_shared<Completion>(std::move(handler), std::move(executor), slot));
            if (slot.is_connected()) {
                slot.assign([resumer, onCancel](asio::cancellation_type) mutable {
                    if (!resumer.isResumed()) onCancel(resumer);
                });
            }
            setup(resumer);
        },
        token);
    if constexpr (std::is_void_v<T>) {
        co_return;
    } else {
        co_return std::move(*value);
    }
}

/// As above, for waits with nothing to unregister: cancellation fails the wait with
/// operation_aborted.
template <class T, class Setup>
Awaitable<T> suspend(Setup setup) {
    return suspend<T>(std::move(setup), [](const Resumer<T>& resumer) { resumer.cancel(); });
}

} // namespace detail

} // namespace velmora
