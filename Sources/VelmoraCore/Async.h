#pragma once

// The vocabulary of the concurrency runtime: executors, strands, awaitables and cancellation.
//
// Every task runs on a strand (Task::spawn and Actor make one), so cancellation signals, which Asio
// requires to be emitted from the task's own execution context, are always delivered there.
// Cancellation is cooperative: once a task is cancelled, its next co_await throws
// boost::system::system_error(operation_aborted), which is never a failure and is never absorbed.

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

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmora {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;
using Strand = asio::strand<Executor>;
template <class T = void>
using Awaitable = asio::awaitable<T, Executor>;

/// True when `error` is the one Asio reports for an operation ended by cancellation.
inline bool isCancellation(const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
}

/// True when `e` is the error Asio reports for an operation ended by cancellation.
inline bool isCancellation(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
        return isCancellation(error);
    } catch (...) {
        return false;
    }
}

/// Throws the error that Asio uses for cancelled operations.
[[noreturn]] inline void throwCancelled() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

namespace detail {
/// The value an Awaitable<T> gives, with std::monostate standing in for void.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

/// T, for Awaitable<T>.
template <class A>
struct AwaitableValue;
template <class T>
struct AwaitableValue<Awaitable<T>> {
    using type = T;
};
} // namespace detail

namespace detail {

/// The tasks whose cancellation is held off for a stretch of their own code, which must run whole
/// (a serial queue's job under way, SerialQueue.h): while it runs, `isCancelled` tells such a task
/// that it is not cancelled, so that none of the runtime's waits in it ends early. Each is named by
/// the slot of the cancellation state it runs that stretch under, a state of its own for as long as
/// the stretch lasts. Asked only of a task that is cancelled, so a task that is not pays nothing.
class HeldCancellations {
public:
    static void hold(const asio::cancellation_slot& slot) {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.slots.push_back(slot);
    }
    static void release(const asio::cancellation_slot& slot) {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        const auto found = std::find(r.slots.begin(), r.slots.end(), slot);
        if (found != r.slots.end()) r.slots.erase(found);
    }
    static bool holds(const asio::cancellation_slot& slot) {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        return std::find(r.slots.begin(), r.slots.end(), slot) != r.slots.end();
    }

private:
    struct Registry {
        std::mutex mutex;
        std::vector<asio::cancellation_slot> slots;
    };
    // Never destroyed: a task may still ask while the process exits.
    static Registry& registry() {
        static Registry* const r = new Registry;
        return *r;
    }
};

} // namespace detail

/// True when the task owning `state` has been asked to stop. Call it as
/// `isCancelled(co_await asio::this_coro::cancellation_state)`: reading the state never throws,
/// whereas awaiting anything else in a cancelled task throws operation_aborted. False while the
/// task's cancellation is held off (see `detail::HeldCancellations`).
inline bool isCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none &&
           !detail::HeldCancellations::holds(state.slot());
}

} // namespace velmora
