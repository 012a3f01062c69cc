#pragma once

#include "VelmoraCore/detail/Suspend.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {

/// A value that arrives once, from any thread, for the tasks that wait for it: the reply to a
/// request, the user's answer to a question, the end of a task. The first `resolve`, `fail` or
/// `cancel` settles it; later ones change nothing and answer false. Copies share one state.
///
/// `take()` waits for the outcome and moves the value out, for the one task that owns the answer;
/// `value()` waits and gives each of any number of waiters its own copy. A waiter whose task is
/// cancelled stops waiting with operation_aborted and leaves the promise as it was; an outcome that
/// has already arrived is delivered even when the cancellation comes a moment later, so no value is
/// ever lost between the two. Waiters continue on their own executors, never inside `resolve`.
template <class T>
class Promise {
public:
    using Value = detail::ValueOf<T>;

    Promise() : state_(std::make_shared<State>()) {}

    /// Settles with `value`.
    bool resolve(Value value = Value{}) const { return settle(nullptr, std::move(value)); }
    /// Settles with `error`, which every waiter receives.
    bool fail(std::exception_ptr error) const { return settle(std::move(error), std::nullopt); }
    /// Settles with operation_aborted: the question was withdrawn.
    bool cancel() const {
        return fail(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
    }

    bool isSettled() const {
        std::lock_guard lock(state_->mutex);
        return state_->settled;
    }
    bool sameAs(const Promise& other) const { return state_ == other.state_; }

    /// The outcome, with the value moved out: for one waiter only (a second taker gets a
    /// default-constructed value).
    Awaitable<T> take() const { return wait(true); }

    /// The outcome, copied for each waiter.
    Awaitable<T> value() const requires std::copy_constructible<Value> { return wait(false); }

private:
    // A waiting task. Its outcome is written straight into `slot`, in the waiter's own frame, under
    // the mutex, before it is resumed: the value moves once on its way instead of through every stage
    // of a resumption.
    struct Waiter {
        std::uint64_t id;
        bool taking;
        std::optional<Value>* slot;
        detail::Resumer<void> resumer;
    };
    struct State {
        std::mutex mutex;
        bool settled = false;
        std::exception_ptr error;
        std::optional<Value> value;
        std::uint64_t nextId = 0;
        // Room for one waiter in place: most promises have exactly one.
        boost::container::small_vector<Waiter, 1> waiters;

        // The value for one waiter, under the mutex: a copy, or the value itself for a taker.
        Value valueFor(bool taking) {
            if (taking) return std::move(*value);
            if constexpr (std::copy_constructible<Value>) {
                return *value;
            } else {
                return Value{};
            }
        }
    };

    static void wake(const detail::Resumer<void>& resumer, const std::exception_ptr& error) {
        if (error) {
            resumer.fail(error);
        } else {
            resumer.resume();
        }
    }

    bool settle(std::exception_ptr error, std::optional<Value> value) const {
        // Most promises have one waiter (a reply, the end of a task): it is woken without building a
        // list of them.
        std::optional<detail::Resumer<void>> only;
        boost::container::small_vector<detail::Resumer<void>, 1> woken;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->settled) return false;
            state_->settled = true;
            state_->error = std::move(error);
            state_->value = std::move(value);
            auto waiters = std::exchange(state_->waiters, {});
            if (waiters.size() == 1) {
                auto& w = waiters.front();
                if (!state_->error) w.slot->emplace(state_->valueFor(w.taking));
                only.emplace(std::move(w.resumer));
            } else if (!waiters.empty()) {
                // Copies first, so that a taker gets the value last, whole.
                std::stable_partition(waiters.begin(), waiters.end(),
                                      [](const Waiter& w) { return !w.taking; });
                for (auto& w : waiters) {
                    if (!state_->error) w.slot->emplace(state_->valueFor(w.taking));
                    woken.push_back(std::move(w.resumer));
                }
            }
        }
        if (only) wake(*only, state_->error);
        for (const auto& resumer : woken)
            wake(resumer, state_->error);
        return true;
    }

    Awaitable<T> wait(bool taking) const {
        auto state = state_;
        // Where the outcome is written.
        std::optional<Value> slot;
        {
            // An outcome that is there already is delivered without suspending, also to a task that
            // has been cancelled meanwhile.
            std::unique_lock lock(state->mutex);
            if (state->settled) {
                if (state->error) std::rethrow_exception(state->error);
                slot.emplace(state->valueFor(taking));
                lock.unlock();
                if constexpr (std::is_void_v<T>) {
                    co_return;
                } else {
                    co_return std::move(*slot);
                }
            }
        }
        std::uint64_t id = 0;
        // Named before the co_await on purpose: see "Coroutine pitfalls" in docs/ARCHITECTURE.md.
        auto setup = [state, taking, &id, &slot](const detail::Resumer<void>& resumer) {
            std::exception_ptr error;
            {
                std::lock_guard lock(state->mutex);
                if (!state->settled) {
                    id = ++state->nextId;
                    state->waiters.push_back({id, taking, &slot, resumer});
                    return;
                }
                error = state->error;
                if (!error) slot.emplace(state->valueFor(taking));
            }
            wake(resumer, error);
        };
        auto onCancel = [state, &id](const detail::Resumer<void>& resumer) {
            bool waiting = false;
            {
                std::lock_guard lock(state->mutex);
                auto& waiters = state->waiters;
                const auto gone = std::remove_if(waiters.begin(), waiters.end(),
                                                 [&](const Waiter& w) { return w.id == id; });
                waiting = gone != waiters.end();
                waiters.erase(gone, waiters.end());
            }
            // A waiter already taken by `settle` gets its outcome from there.
            if (waiting) resumer.cancel();
        };
        co_await detail::suspend<void>(std::move(setup), std::move(onCancel));
        if constexpr (std::is_void_v<T>) {
            co_return;
        } else {
            co_return std::move(*slot);
        }
    }

    std::shared_ptr<State> state_;
};

} // namespace velmora
