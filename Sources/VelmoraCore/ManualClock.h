#pragma once

#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/detail/Suspend.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace velmora {

/// A clock and sleeper that only move when a test says so. Time starts at `startNanos`; advance()
/// moves it forward and wakes, in deadline order, every sleep that has come due. Wall-clock time
/// moves with it from `wallStartMillis`.
class ManualClock final : public DeviceClock, public Sleeper {
public:
    explicit ManualClock(std::uint64_t startNanos = 0, std::int64_t wallStartMillis = 1'700'000'000'000)
        : start_(startNanos), now_(startNanos), wallStart_(wallStartMillis) {}

    std::uint64_t monotonicNanos() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    std::int64_t wallMillis() const override {
        std::lock_guard lock(mutex_);
        return wallStart_ + static_cast<std::int64_t>((now_ - start_) / 1'000'000);
    }

    std::unique_ptr<SleepTimer> startTimer(Nanoseconds duration, Executor executor,
                                           std::move_only_function<void()> fire) override {
        class Timer final : public SleepTimer {
        public:
            Timer(ManualClock& clock, Key key) : clock_(&clock), key_(key) {}
            ~Timer() override { cancel(); }
            void cancel() noexcept override {
                if (!clock_) return;
                std::lock_guard lock(clock_->mutex_);
                clock_->sleepers_.erase(key_);
                clock_ = nullptr;
            }

        private:
            ManualClock* clock_;
            Key key_;
        };
        std::lock_guard lock(mutex_);
        const Key key{now_ + static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0)),
                      nextSequence_++};
        sleepers_.emplace(key, Waiting{std::nullopt, std::move(executor), std::move(fire)});
        return std::make_unique<Timer>(*this, key);
    }

    Awaitable<void> sleep(Nanoseconds duration) override {
        if (duration.count() <= 0) {
            // Still a suspension point, like a zero-length timer: let others run first.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable_t<Executor>{});
            co_return;
        }
        Key key;
        co_await detail::suspend<void>(
            [&](const detail::Resumer<void>& resumer) {
                std::lock_guard lock(mutex_);
                key = {now_ + static_cast<std::uint64_t>(duration.count()), nextSequence_++};
                sleepers_.emplace(key, Waiting{resumer, {}, {}});
            },
            [this, &key](const detail::Resumer<void>& resumer) {
                {
                    std::lock_guard lock(mutex_);
                    sleepers_.erase(key);
                }
                resumer.cancel();
            });
    }

    /// Moves time forward by `duration`, waking each due sleeper at its own deadline in order.
    /// Woken coroutines run when their executor next runs (see advanceAndRun).
    void advance(Nanoseconds duration) {
        advanceTo(monotonicNanos() + static_cast<std::uint64_t>(duration.count()));
    }

    void advanceTo(std::uint64_t target) {
        for (;;) {
            std::optional<Waiting> taken;
            {
                std::lock_guard lock(mutex_);
                auto first = sleepers_.begin();
                if (first == sleepers_.end() || first->first.first > target) {
                    if (target > now_) now_ = target;
                    return;
                }
                if (first->first.first > now_) now_ = first->first.first;
                taken = std::move(first->second);
                sleepers_.erase(first);
            }
            if (taken->resumer) {
                taken->resumer->resume();
            } else {
                asio::post(taken->executor, std::move(taken->fire));
            }
        }
    }

    /// The number of sleeps and timers waiting for time to pass.
    std::size_t pendingSleepers() const {
        std::lock_guard lock(mutex_);
        return sleepers_.size();
    }

    /// The sleeps and timers started since the clock was made, ended or not: a test that drives code
    /// over real I/O waits for it to grow to know that the code took in what it was sent and armed
    /// its next wait.
    std::uint64_t sleepsStarted() const {
        std::lock_guard lock(mutex_);
        return nextSequence_;
    }

    /// The earliest deadline of a waiting sleep or timer, if any.
    std::optional<std::uint64_t> nextDeadline() const {
        std::lock_guard lock(mutex_);
        if (sleepers_.empty()) return std::nullopt;
        return sleepers_.begin()->first.first;
    }

    /// Runs `context` until it has nothing ready, then repeatedly moves time to the next deadline
    /// (never past `duration` from now) and runs again, so chains of sleeps and time-outs play out
    /// as they would in real time. Single-threaded tests only.
    void advanceAndRun(asio::io_context& context, Nanoseconds duration) {
        const auto target = monotonicNanos() + static_cast<std::uint64_t>(duration.count());
        drain(context);
        for (;;) {
            auto next = nextDeadline();
            if (!next || *next > target) break;
            advanceTo(*next);
            drain(context);
        }
        advanceTo(target);
        drain(context);
    }

    /// Runs every handler that is ready, including the ones that become ready while running.
    static void drain(asio::io_context& context) {
        context.restart();
        while (context.poll() > 0)
            context.restart();
        context.restart();
    }

private:
    using Key = std::pair<std::uint64_t, std::uint64_t>; // deadline, then arrival order

    mutable std::mutex mutex_;
    const std::uint64_t start_;
    std::uint64_t now_;
    const std::int64_t wallStart_;
    std::uint64_t nextSequence_ = 0;
    // A waiting sleep (its resumer) or a timer (its callback and where it runs).
    struct Waiting {
        std::optional<detail::Resumer<void>> resumer;
        Executor executor;
        std::move_only_function<void()> fire;
    };
    std::map<Key, Waiting> sleepers_;
};

} // namespace velmora
