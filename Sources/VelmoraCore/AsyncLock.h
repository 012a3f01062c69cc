#pragma once

#include "VelmoraCore/detail/Suspend.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora {

/// Turns taken first come, first served: one holder at a time, the others waiting in the order they
/// asked. `acquire()` gives a `Turn`, the guard of the holder; the turn passes to the next waiter
/// when the guard goes (or `release()`), however the holder's operation ended: normally, with an
/// error, or cancelled.
///
/// A waiter whose task is cancelled before its turn came leaves the queue with operation_aborted and
/// the others keep their order. Once `acquire` has handed a waiter the turn, the turn is its own,
/// even when a cancellation arrives a moment later: it gets the guard, and its next co_await throws
/// (the guard then passes the turn on) unless the holder has switched that throw off to finish what
/// it owes. A task already cancelled on entry fails without queueing.
///
/// Safe from any thread; waiters continue on their own executors, never inside the call that passed
/// the turn. The guards share the lock's state, so one may outlive the lock.
class AsyncLock {
    struct State;

public:
    /// Holding the lock. Move-only; passes the turn on when it goes.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept : state_(std::move(other.state_)) {}
        Turn& operator=(Turn&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { release(); }

        /// Passes the turn on now; the guard then holds nothing.
        void release() {
            if (auto state = std::exchange(state_, nullptr)) State::pass(*state);
        }
        bool holds() const { return state_ != nullptr; }

    private:
        friend class AsyncLock;
        explicit Turn(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncLock() = default;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    /// Waits for the turn, behind everyone who asked before.
    Awaitable<Turn> acquire() {
        if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
        auto state = state_;
        {
            std::lock_guard lock(state->mutex);
            if (!state->held) {
                state->held = true;
                co_return Turn(state);
            }
        }
        std::uint64_t id = 0;
        // Named before the co_await on purpose: see "Coroutine pitfalls" in docs/ARCHITECTURE.md.
        auto setup = [state, &id](const detail::Resumer<void>& resumer) {
            {
                std::lock_guard lock(state->mutex);
                if (state->held) {
                    id = ++state->nextId;
                    state->waiters.push_back({id, resumer});
                    return;
                }
                // Passed on while this waiter was on its way in.
                state->held = true;
            }
            resumer.resume();
        };
        auto onCancel = [state, &id](const detail::Resumer<void>& resumer) {
            bool waiting = false;
            {
                std::lock_guard lock(state->mutex);
                waiting = std::erase_if(state->waiters, [&](const Waiter& w) { return w.id == id; }) > 0;
            }
            // A waiter that `pass` took already holds the turn: it is resumed from there.
            if (waiting) resumer.cancel();
        };
        co_await detail::suspend<void>(std::move(setup), std::move(onCancel));
        co_return Turn(state);
    }

    /// Whether someone holds the turn (tests).
    bool locked() const {
        std::lock_guard lock(state_->mutex);
        return state_->held;
    }
    /// The number of tasks waiting for their turn.
    std::size_t waiting() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiters.size();
    }

private:
    struct Waiter {
        std::uint64_t id;
        detail::Resumer<void> resumer;
    };
    struct State {
        std::mutex mutex;
        bool held = false;
        std::uint64_t nextId = 0;
        std::deque<Waiter> waiters;

        /// Hands the turn to the first waiter, or frees it. The waiter holds it from this moment.
        static void pass(State& state) {
            std::optional<detail::Resumer<void>> next;
            {
                std::lock_guard lock(state.mutex);
                if (state.waiters.empty()) {
                    state.held = false;
                    return;
                }
                next = std::move(state.waiters.front().resumer);
                state.waiters.pop_front();
            }
            next->resume();
        }
    };

    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace velmora
