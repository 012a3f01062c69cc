#pragma once

#include "VelmoraCore/Promise.h"

#include <algorithm>
#include <concepts>
#include <list>
#include <vector>

namespace velmora {

/// A running coroutine and the handle that owns it. Cancellation is cooperative: cancel() asks the
/// task to stop (its next co_await throws operation_aborted), and join() waits until it has ended.
/// Every task runs on a strand of its own unless it is given one. An owner cancels and joins its
/// tasks on shutdown; destroying a handle cancels the task but cannot wait for it.
class Task {
public:
    Task() = default;
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { cancel(); }

    /// Starts `body` on a new strand of `executor`.
    [[nodiscard]] static Task spawn(const Executor& executor, Awaitable<void> body) {
        return spawnOn(asio::make_strand(executor), std::move(body));
    }

    /// Starts `body` on the given strand (an actor's, so that the body shares its state safely).
    [[nodiscard]] static Task spawnOn(const Strand& strand, Awaitable<void> body) {
        Task task;
        task.state_ = std::make_shared<State>(strand);
        auto state = task.state_;
        asio::co_spawn(strand, begin(state, std::move(body)),
                       asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                           {
                               std::lock_guard lock(state->mutex);
                               state->done = true;
                               state->error = isCancellation(error) ? nullptr : error;
                           }
                           state->ended.resolve();
                       }));
        return task;
    }

    /// Starts the coroutine that `body()` returns, keeping the callable (and so a lambda's captures)
    /// alive until the task ends. Prefer this with lambdas: an immediately invoked coroutine lambda
    /// would leave its captures behind when the temporary lambda dies.
    template <std::invocable Body>
    [[nodiscard]] static Task spawn(const Executor& executor, Body body) {
        return spawn(executor, keepAlive(std::move(body)));
    }

    template <std::invocable Body>
    [[nodiscard]] static Task spawnOn(const Strand& strand, Body body) {
        return spawnOn(strand, keepAlive(std::move(body)));
    }

    /// A coroutine that owns `body` and runs what it returns.
    template <std::invocable Body>
    static Awaitable<void> keepAlive(Body body) {
        co_await body();
    }

    bool valid() const { return state_ != nullptr; }

    bool done() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    /// The exception the body ended with, if any (cancellation is not an error).
    std::exception_ptr error() const {
        if (!state_) return nullptr;
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }

    /// Asks the task to stop. Safe from any thread, any number of times. A task cancelled before its
    /// body has started ends without running it.
    void cancel() const {
        if (!state_) return;
        auto state = state_;
        asio::dispatch(state->strand, [state] {
            if (state->isDone()) return;
            // The body may still be queued on the strand behind the code cancelling it (a nested
            // dispatch puts the strand on the stack early). Boost 1.81's spawn wrapper throws outside
            // any handler when its signal fires before the body starts, so the body is told instead.
            if (!state->started) {
                state->cancelledBeforeStart = true;
                return;
            }
            state->signal.emit(asio::cancellation_type::all);
        });
    }

    /// Waits until the task has ended. Never throws for the task's own outcome; cancelling the
    /// joining coroutine ends the join early with operation_aborted.
    Awaitable<void> join() const {
        if (!state_) co_return;
        auto state = state_;
        co_await state->ended.value();
    }

    /// cancel(), then join().
    Awaitable<void> cancelAndJoin() const {
        cancel();
        co_await join();
    }

private:
    struct State;

    static Awaitable<void> begin(std::shared_ptr<State> state, Awaitable<void> body) {
        state->started = true;
        if (state->cancelledBeforeStart) co_return;
        std::exception_ptr error;
        try {
            co_await std::move(body);
        } catch (...) {
            error = std::current_exception();
        }
        // A body that cancelled its own task and ended without ever suspending leaves the signal
        // fired; the spawn wrapper's last hop must not throw for it.
        co_await asio::this_coro::throw_if_cancelled(false);
        if (error) std::rethrow_exception(error);
    }

    struct State {
        explicit State(Strand s) : strand(std::move(s)) {}
        bool isDone() {
            std::lock_guard lock(mutex);
            return done;
        }
        Strand strand;
        asio::cancellation_signal signal;  // touched only on `strand`
        bool started = false;              // on `strand`
        bool cancelledBeforeStart = false; // on `strand`
        std::mutex mutex;
        bool done = false;
        std::exception_ptr error;
        Promise<void> ended;
    };
    std::shared_ptr<State> state_;
};

/// A set of tasks with one owner: children are spawned into it and are all cancelled and awaited
/// together on shutdown. Finished children are dropped as new ones arrive.
class TaskGroup {
public:
    explicit TaskGroup(Executor executor) : executor_(std::move(executor)) {}
    ~TaskGroup() { cancelAll(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    template <std::invocable Body>
    void spawn(Body body) {
        spawn(Task::keepAlive(std::move(body)));
    }

    void spawn(Awaitable<void> body) {
        std::lock_guard lock(mutex_);
        std::erase_if(tasks_, [](const Task& t) { return t.done(); });
        tasks_.push_back(Task::spawn(executor_, std::move(body)));
    }

    void spawnOn(const Strand& strand, Awaitable<void> body) {
        std::lock_guard lock(mutex_);
        std::erase_if(tasks_, [](const Task& t) { return t.done(); });
        tasks_.push_back(Task::spawnOn(strand, std::move(body)));
    }

    std::size_t running() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.done(); }));
    }

    void cancelAll() {
        std::lock_guard lock(mutex_);
        for (auto& t : tasks_)
            t.cancel();
    }

    /// Cancels every child and waits until all have ended.
    Awaitable<void> cancelAndJoinAll() {
        std::list<Task> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& t : tasks)
            t.cancel();
        for (auto& t : tasks)
            co_await t.join();
    }

private:
    Executor executor_;
    mutable std::mutex mutex_;
    std::list<Task> tasks_;
};

} // namespace velmora
