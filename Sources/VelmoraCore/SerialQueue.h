#pragma once

#include "VelmoraCore/Promise.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraCore/Task.h"
#include "VelmoraCore/detail/Suspend.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora {

/// Runs jobs one at a time, in the order they arrive: the turn-taking of everything that must not
/// interleave, such as the frames written to one stream. `run(job)` returns once the job has ended,
/// with its error if it failed.
///
/// Where the jobs run depends on how the queue is made:
/// - `SerialQueue()`: in their callers' own tasks. A caller that finds the queue idle takes the turn
///   and runs its job at once, with no task started; a caller that finds it busy waits for the turn,
///   which the one before it hands on as its job ends. The caller's cancellation is held off from
///   the job while it runs: its operations are not told, and the runtime's waits in it, and
///   `isCancelled`, take the task for not cancelled, so a job that waits many times (a stream's
///   write that waits for credit before each part) still runs whole. The caller is still cancelled
///   once `run` returns (its next await throws). The caller's cancellation filter is the default one
///   (terminal cancellation) after `run`. A job may itself run a job of another queue without a
///   strand: the inner job runs as part of the outer one (a stream's writes that take turns in a
///   queue of the stream's own, inside the serial writer's job).
/// - `SerialQueue(strand)`: on `strand`, in a task of the queue (for jobs that touch an actor's state).
///
/// A job that has started always runs to its end: cancelling a caller withdraws its job only while
/// the job still waits for its turn (the caller then fails with operation_aborted; so does a caller
/// of a queue without a strand that is cancelled before it calls `run`: its job never starts); a
/// caller cancelled once its job runs waits for the job and hears its outcome. Destroying the queue
/// fails the jobs waiting for their turn with operation_aborted without running them. The job under
/// way then ends as its kind does: a strand queue cancels it; a job in its caller's task runs on to
/// its own end (closing the stream is what ends a write that would never finish).
class SerialQueue {
public:
    using Job = std::move_only_function<Awaitable<void>()>;

    /// Jobs run in their callers' tasks.
    SerialQueue() : state_(std::make_shared<State>(std::nullopt)) {}
    /// Jobs run on `strand`, in a task of the queue.
    explicit SerialQueue(Strand strand)
        : state_(std::make_shared<State>(strand)), drains_(std::in_place, strand.get_inner_executor()) {}
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    ~SerialQueue() {
        if (!drains_) failWaiters(state_);
    }

    /// Runs the coroutine that `job()` returns once every job before it has ended.
    Awaitable<void> run(Job job) {
        if (!drains_) return runHere(state_, std::move(job));
        return runOnStrand(std::move(job));
    }

    /// Jobs waiting for their turn (not counting the one under way).
    std::size_t queued() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size() + state_->waiters.size();
    }

private:
    struct Entry {
        std::uint64_t id;
        Job job;
        Promise<void> done;
    };
    // A caller of a queue without a strand that waits for its turn.
    struct Waiter {
        std::uint64_t id;
        detail::Resumer<void> resumer;
    };
    struct State {
        explicit State(std::optional<Strand> s) : strand(std::move(s)) {}
        const std::optional<Strand> strand;
        std::mutex mutex;
        std::deque<Entry> queue; // strand queue: the jobs waiting for the drain
        bool draining = false;
        std::uint64_t nextId = 1;
        // Queue without a strand: whether a caller holds the turn, and who waits for it.
        bool busy = false;
        bool closed = false;
        std::deque<Waiter> waiters;
        // The turn whose job runs now, 0 between jobs: what the callers' cancellation filters check.
        std::atomic<std::uint64_t> shielded{0};
    };

    // The outgoing cancellation filter of a caller whose job runs in its task: while that job runs,
    // the caller's cancellation is recorded in its state (so it is not lost) but not passed on to the
    // job's operations. It stays installed after the job, passing everything on; it holds the state
    // (not the caller's frame), so it may outlive the call.
    struct Shield {
        std::shared_ptr<State> state;
        std::uint64_t turn;
        asio::cancellation_type_t operator()(asio::cancellation_type_t type) const {
            return state->shielded.load() == turn ? asio::cancellation_type::none : type;
        }
    };

    // Holds off the cancellation of the task whose state `slot` names, until it goes (also with a frame
    // destroyed unfinished).
    class HeldOff {
    public:
        explicit HeldOff(asio::cancellation_slot slot) : slot_(slot) {
            if (slot_.is_connected()) detail::HeldCancellations::hold(slot_);
        }
        HeldOff(const HeldOff&) = delete;
        HeldOff& operator=(const HeldOff&) = delete;
        ~HeldOff() {
            if (slot_.is_connected()) detail::HeldCancellations::release(slot_);
        }

    private:
        const asio::cancellation_slot slot_;
    };

    // Hands the turn on when the holder's job has ended, also when its frame is destroyed unfinished.
    class Turn {
    public:
        Turn(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { handOn(); }
        std::uint64_t id() const { return id_; }
        void handOn() {
            if (!state_) return;
            std::optional<detail::Resumer<void>> next;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->waiters.empty() || state_->closed) {
                    state_->busy = false;
                } else {
                    // The turn goes straight to the next caller: nobody can slip in between.
                    next.emplace(std::move(state_->waiters.front().resumer));
                    state_->waiters.pop_front();
                }
            }
            state_.reset();
            if (next) next->resume();
        }

    private:
        std::shared_ptr<State> state_;
        std::uint64_t id_;
    };

    static void failWaiters(const std::shared_ptr<State>& state) {
        std::deque<Waiter> waiters;
        {
            std::lock_guard lock(state->mutex);
            state->closed = true;
            waiters.swap(state->waiters);
        }
        for (auto& w : waiters)
            w.resumer.cancel();
    }

    // A number for the caller's turn, and whether the turn is its at once (the queue was idle): then no
    // coroutine is started for the wait.
    static bool tryTurn(State& state, std::uint64_t& id) {
        std::lock_guard lock(state.mutex);
        if (state.closed) throwCancelled();
        id = state.nextId++;
        return !std::exchange(state.busy, true);
    }

    // Waits for the turn `id`; operation_aborted when the caller is cancelled first or the queue goes
    // away.
    static Awaitable<void> waitForTurn(std::shared_ptr<State> state, std::uint64_t id) {
        auto setup = [&state, id](const detail::Resumer<void>& resumer) {
            bool mine = false;
            {
                // The holder may have handed the turn on since `tryTurn` looked.
                std::lock_guard lock(state->mutex);
                if (!state->closed && state->busy) {
                    state->waiters.push_back({id, resumer});
                    return;
                }
                mine = !state->closed;
                state->busy = state->busy || mine;
            }
            if (mine) {
                resumer.resume();
            } else {
                resumer.cancel();
            }
        };
        auto onCancel = [&state, id](const detail::Resumer<void>& resumer) {
            bool waiting = false;
            {
                std::lock_guard lock(state->mutex);
                waiting = std::erase_if(state->waiters, [id](const Waiter& w) { return w.id == id; }) > 0;
            }
            // A caller already handed the turn hears it from there.
            if (waiting) resumer.cancel();
        };
        co_await detail::suspend<void>(std::move(setup), std::move(onCancel));
    }

    static Awaitable<void> runHere(std::shared_ptr<State> state, Job job) {
        if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
        std::uint64_t id = 0;
        if (!tryTurn(*state, id)) co_await waitForTurn(state, id);
        Turn turn(state, id);
        // The turn came to a caller cancelled meanwhile: its job is withdrawn, the turn goes on.
        const auto current = co_await asio::this_coro::cancellation_state;
        if (isCancelled(current)) throwCancelled();
        // Called from another queue's job (a stream's write inside the serial writer's): the caller's
        // cancellation is held off already, and a state of its own would lose one that came before.
        if (current.slot().is_connected() && detail::HeldCancellations::holds(current.slot())) {
            std::exception_ptr error;
            try {
                co_await job();
            } catch (...) {
                // The job's own outcome, handed to its caller below.
                error = std::current_exception();
            }
            turn.handOn();
            if (error) std::rethrow_exception(error);
            co_return;
        }

        // From here to the end of the job the caller's cancellation stays away from it. No await lies
        // between the check above and the new filter, so no cancellation is dropped by the reset.
        const bool throwing = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        state->shielded.store(turn.id());
        // Built in a statement of its own: GCC 12 destroys a braced temporary inside `co_await` twice.
        auto shield = asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation(),
                                                                Shield{state, turn.id()});
        co_await shield;
        std::exception_ptr error;
        {
            // The caller's cancellation is held off while the job runs: however many times the job
            // waits, none of its waits ends early, so a job that started runs whole.
            const HeldOff held((co_await asio::this_coro::cancellation_state).slot());
            try {
                co_await job();
            } catch (...) {
                // The job's own outcome, handed to its caller below.
                error = std::current_exception();
            }
        }
        state->shielded.store(0);
        turn.handOn();
        co_await asio::this_coro::throw_if_cancelled(throwing);
        if (error) std::rethrow_exception(error);
    }

    Awaitable<void> runOnStrand(Job job) {
        auto state = state_;
        Promise<void> done;
        std::uint64_t id = 0;
        bool startDrain = false;
        {
            std::lock_guard lock(state->mutex);
            id = state->nextId++;
            state->queue.push_back({id, std::move(job), done});
            startDrain = !std::exchange(state->draining, true);
        }
        // The drain may start running at once, so the lock is released first.
        if (startDrain) drains_->spawnOn(*state->strand, drain(state));

        bool cancelled = false;
        try {
            co_await done.take();
            co_return;
        } catch (const boost::system::system_error& error) {
            if (!isCancellation(error)) throw;
            cancelled = true;
        }
        bool withdrawn = false;
        if (cancelled) {
            std::lock_guard lock(state->mutex);
            withdrawn = std::erase_if(state->queue, [id](const Entry& e) { return e.id == id; }) > 0;
        }
        if (withdrawn) throwCancelled();
        // The job runs already (or has just ended): its caller hears how it ended.
        const bool throwing = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await shielded(done.take());
        co_await asio::this_coro::throw_if_cancelled(throwing);
    }

    static Awaitable<void> drain(std::shared_ptr<State> state) {
        for (;;) {
            std::optional<Entry> entry;
            {
                std::lock_guard lock(state->mutex);
                if (state->queue.empty()) {
                    state->draining = false;
                    co_return;
                }
                entry.emplace(std::move(state->queue.front()));
                state->queue.pop_front();
            }
            std::exception_ptr error;
            try {
                co_await entry->job();
            } catch (...) {
                // The job's own outcome, handed to its caller.
                error = std::current_exception();
            }
            if (error) {
                entry->done.fail(std::move(error));
            } else {
                entry->done.resolve();
            }
        }
    }

    const std::shared_ptr<State> state_;
    std::optional<TaskGroup> drains_;
};

} // namespace velmora
