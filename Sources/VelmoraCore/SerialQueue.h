#pragma once

#include "VelmoraCore/Promise.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraCore/Task.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace velmora {

/// Runs jobs one at a time, in the order they arrive, on one strand: the turn-taking of everything
/// that must not interleave, such as the frames written to one stream. `run(job)` returns once the
/// job has ended, with its error if it failed.
///
/// A job that has started always runs to its end: the jobs run in a task of the queue, not of their
/// callers, so cancelling a caller withdraws its job only while the job still waits for its turn (the
/// caller then fails with operation_aborted); a caller cancelled once its job runs waits for the job
/// and hears its outcome. Destroying the queue cancels the job under way; the jobs queued behind it
/// then fail with operation_aborted without running.
class SerialQueue {
public:
    using Job = std::move_only_function<Awaitable<void>()>;

    explicit SerialQueue(Strand strand)
        : state_(std::make_shared<State>(strand)), drains_(strand.get_inner_executor()) {}
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    /// Runs the coroutine that `job()` returns once every job before it has ended.
    Awaitable<void> run(Job job) {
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
        if (startDrain) drains_.spawnOn(state->strand, drain(state));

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

    /// Jobs waiting for their turn (not counting the one under way).
    std::size_t queued() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

private:
    struct Entry {
        std::uint64_t id;
        Job job;
        Promise<void> done;
    };
    struct State {
        explicit State(Strand s) : strand(std::move(s)) {}
        const Strand strand;
        std::mutex mutex;
        std::deque<Entry> queue;
        bool draining = false;
        std::uint64_t nextId = 1;
    };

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

    std::shared_ptr<State> state_;
    TaskGroup drains_;
};

} // namespace velmora
