#pragma once

#include "VelmoraCore/detail/Suspend.h"

#include <cstdint>
#include <unordered_map>

namespace velmora {

/// A broadcast wake-up with a generation counter. A task remembers `generation()`, does its work,
/// then waits for a later generation; fire() from any thread advances the generation and wakes every
/// waiter. A fire() between reading the generation and starting the wait is never lost, because the
/// wait returns at once when the generation has already moved on.
class AsyncSignal {
public:
    AsyncSignal() = default;
    AsyncSignal(const AsyncSignal&) = delete;
    AsyncSignal& operator=(const AsyncSignal&) = delete;

    std::uint64_t generation() const {
        std::lock_guard lock(mutex_);
        return generation_;
    }

    /// Advances the generation and wakes every registered waiter (outside the lock).
    void fire() {
        std::unordered_map<std::uint64_t, detail::Resumer<void>> woken;
        {
            std::lock_guard lock(mutex_);
            ++generation_;
            woken.swap(waiters_);
        }
        for (auto& [id, resumer] : woken)
            resumer.resume();
    }

    /// Returns once the generation is greater than `after`, or when the waiting task is cancelled.
    /// Never throws: the caller checks its own cancellation. Each wait keeps its registration only
    /// while it is suspended, so nothing accumulates over a long session.
    Awaitable<void> wait(std::uint64_t after) {
        if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
        const std::uint64_t id = nextId_.fetch_add(1);
        // Per-wait state, guarded by mutex_: set when cancellation arrives before the wait has
        // registered (possible when the cancelling thread is not the task's own).
        bool cancelledEarly = false;
        auto setup = [this, id, after, &cancelledEarly](const detail::Resumer<void>& resumer) {
            {
                std::lock_guard lock(mutex_);
                if (generation_ <= after && !cancelledEarly) {
                    waiters_.emplace(id, resumer);
                    return;
                }
            }
            resumer.resume();
        };
        auto onCancel = [this, id, &cancelledEarly](const detail::Resumer<void>& resumer) {
            // Whichever of fire() and cancellation takes the waiter resumes it; the
            // resumer itself refuses a second resumption.
            {
                std::lock_guard lock(mutex_);
                if (waiters_.erase(id) == 0) cancelledEarly = true;
            }
            resumer.resume();
        };
        try {
            co_await detail::suspend<void>(std::move(setup), std::move(onCancel));
        } catch (const boost::system::system_error& error) {
            if (error.code() != asio::error::operation_aborted) throw;
        }
    }

    /// The number of waits currently registered.
    std::size_t waiterCount() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::unordered_map<std::uint64_t, detail::Resumer<void>> waiters_;
    std::atomic<std::uint64_t> nextId_{0};
};

} // namespace velmora
