#pragma once

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraCore/Task.h"

#include <concepts>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {

/// A race of child tasks that each give one value, taken by their owner in the order the children
/// finish. Children can be added at any time, also while the owner waits for results; they run on the
/// owner's strand, so they share its state the way the owner does.
///
/// Every child gives exactly one value: a child that ends with an error or by cancellation gives
/// `fallback` (an error is logged once, "group.child_failed"). The owner takes values with `next` and, when
/// it has decided, calls `drain`, which cancels the children still running, waits for all of them (also when
/// the owner itself has been cancelled) and hands back every value nobody took, so that the owner can dispose
/// of what they hold. The owner calls `drain` while it does not throw on cancellation (see `shielded`).
/// Destroying a group cancels its children without waiting for them; their values are lost.
template <class T>
class ResultGroup {
public:
    ResultGroup(Strand strand, T fallback, RedactingLogger log = RedactingLogger::none())
        : strand_(std::move(strand)), fallback_(std::move(fallback)), log_(std::move(log)) {}
    ResultGroup(const ResultGroup&) = delete;
    ResultGroup& operator=(const ResultGroup&) = delete;

    /// Starts a child running the coroutine that `body()` returns.
    template <std::invocable Body>
    void add(Body body) {
        auto run = [shared = shared_, fallback = fallback_, log = log_,
                    body = std::move(body)]() mutable -> Awaitable<void> {
            std::optional<T> value;
            try {
                value.emplace(co_await body());
            } catch (...) {
                // The fallback stands in for a child that failed or was cancelled.
                if (!isCancellation(std::current_exception())) logUnhandled(log, "group.child_failed");
            }
            deliver(*shared, value ? std::move(*value) : std::move(fallback));
        };
        tasks_.push_back(Task::spawnOn(strand_, std::move(run)));
        ++outstanding_;
    }

    /// Children whose values have not been taken yet.
    std::size_t remaining() const { return outstanding_; }

    /// The value of the next child to finish; nothing when no child is left. Cancelling the caller
    /// fails the wait with operation_aborted and loses no value.
    Awaitable<std::optional<T>> next() {
        if (outstanding_ == 0) co_return std::nullopt;
        auto shared = shared_;
        auto setup = [shared](const detail::Resumer<std::optional<T>>& resumer) {
            std::optional<T> value;
            {
                std::lock_guard lock(shared->mutex);
                if (shared->ready.empty()) {
                    shared->waiter = resumer;
                    return;
                }
                value.emplace(std::move(shared->ready.front()));
                shared->ready.pop_front();
            }
            resumer.resume(std::move(value));
        };
        auto onCancel = [shared](const detail::Resumer<std::optional<T>>& resumer) {
            bool mine = false;
            {
                std::lock_guard lock(shared->mutex);
                mine = shared->waiter && shared->waiter->sameAs(resumer);
                if (mine) shared->waiter.reset();
            }
            // When a child has already taken the waiter, its value completes the wait instead.
            if (mine) resumer.cancel();
        };
        auto value = co_await detail::suspend<std::optional<T>>(std::move(setup), std::move(onCancel));
        --outstanding_;
        co_return value;
    }

    /// Cancels every child, waits until all have ended and gives the values nobody took, in the order
    /// they came. Waits to the end even when the caller has been cancelled.
    Awaitable<std::vector<T>> drain() {
        for (const auto& task : tasks_)
            task.cancel();
        for (const auto& task : tasks_)
            co_await shielded(task.join());
        tasks_.clear();
        std::vector<T> left;
        {
            std::lock_guard lock(shared_->mutex);
            for (auto& value : shared_->ready)
                left.push_back(std::move(value));
            shared_->ready.clear();
        }
        outstanding_ = 0;
        co_return left;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::deque<T> ready;
        std::optional<detail::Resumer<std::optional<T>>> waiter;
    };

    static void deliver(Shared& shared, T value) {
        std::optional<detail::Resumer<std::optional<T>>> waiter;
        {
            std::lock_guard lock(shared.mutex);
            waiter = std::exchange(shared.waiter, std::nullopt);
            if (!waiter) {
                shared.ready.push_back(std::move(value));
                return;
            }
        }
        waiter->resume(std::optional<T>(std::move(value)));
    }

    Strand strand_;
    T fallback_;
    RedactingLogger log_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::vector<Task> tasks_;
    std::size_t outstanding_ = 0;
};

} // namespace velmora
