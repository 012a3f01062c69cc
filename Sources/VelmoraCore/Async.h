#pragma once

// The building blocks of the concurrency runtime: the executor and awaitable vocabulary, and a
// one-shot continuation that suspends a coroutine until someone resumes it, with a handler that runs
// when the waiting task is cancelled.
//
// Every task runs on a strand (Task::spawn and Actor make one), so cancellation signals, which Asio
// requires to be emitted from the task's own execution context, are always delivered there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;
using Strand = asio::strand<Executor>;
template <class T = void>
using Awaitable = asio::awaitable<T, Executor>;

/// True when `e` is the error Asio reports for an operation ended by cancellation.
inline bool isCancellation(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

/// Throws the error that Asio uses for cancelled operations.
[[noreturn]] inline void throwCancelled() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

/// True when the task owning `state` has been asked to stop. Call it as
/// `isCancelled(co_await asio::this_coro::cancellation_state)`: reading the state never throws,
/// whereas awaiting anything else in a cancelled task throws operation_aborted.
inline bool isCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

namespace detail {

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct OneShotState {
    std::atomic<bool> resumed{false};
    std::move_only_function<void(std::exception_ptr, std::optional<ValueOf<T>>)> complete;
};

} // namespace detail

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
        auto complete = std::move(state_->complete);
        complete(std::move(error), std::move(value));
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

    auto state = std::make_shared<detail::OneShotState<T>>();
    Resumer<T> resumer(state);
    asio::use_awaitable_t<Executor> token;
    auto value = co_await asio::async_initiate<asio::use_awaitable_t<Executor>,
                                               void(std::exception_ptr, std::optional<Value>)>(
        [&](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto executor = asio::get_associated_executor(handler);
            state->complete = [handler = std::move(handler), executor, slot](std::exception_ptr e,
                                                                             std::optional<Value> v) mutable {
                // Completing on the handler's own executor also serialises clearing the slot with
                // any cancellation emitted there.
                asio::post(executor, [handler = std::move(handler), slot, e = std::move(e),
                                      v = std::move(v)]() mutable {
                    if (slot.is_connected()) slot.clear();
                    std::move(handler)(std::move(e), std::move(v));
                });
            };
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

} // namespace velmora
