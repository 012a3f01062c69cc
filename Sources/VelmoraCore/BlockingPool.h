#pragma once

#include "VelmoraCore/detail/Suspend.h"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora {

/// A few threads of its own for calls that block: file writes with fsync, the keyring over D-Bus,
/// SQLite, FUSE and PipeWire set-up. Actors await `run` instead of calling such things on their
/// strand, so a slow disk or a keyring prompt never stalls the control plane.
///
/// `run(work)` calls `work()` on a pool thread and resumes the caller on its own executor with the
/// result, or rethrows what `work` threw. A blocking call cannot be interrupted: cancelling the
/// caller while the call runs lets the call finish, throws its result away and then ends the wait
/// with operation_aborted. A caller already cancelled on entry never starts the call.
///
/// Thread-safe. Destroying the pool waits for the calls under way; calls queued behind them are
/// dropped and their callers fail with operation_aborted.
///
/// Every module that blocks (files, the keyring, SQLite, FUSE, PipeWire set-up) does so through a
/// pool: the components that own such calls (the device registry's and secure store's async
/// front ends, for example) take the pool their creator shares and offer awaitable operations, so an
/// actor has no way to make the blocking call on its strand.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads = 2) : pool_(std::make_unique<asio::thread_pool>(threads)) {}
    ~BlockingPool() { shutDown(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    template <std::invocable Work, class T = std::invoke_result_t<Work>>
    Awaitable<T> run(Work work) {
        auto setup = [this, work = std::move(work)](const detail::Resumer<T>& resumer) mutable {
            // A job that is dropped unrun (pool stopped) is destroyed with its resumer unused: the
            // guard fails the caller instead of leaving it suspended.
            struct Job {
                Work work;
                detail::Resumer<T> resumer;
                std::atomic<std::size_t>* inFlight;
                bool ran = false;
                Job(Work w, detail::Resumer<T> r, std::atomic<std::size_t>* counter)
                    : work(std::move(w)), resumer(std::move(r)), inFlight(counter) {
                    inFlight->fetch_add(1);
                }
                Job(Job&& other) noexcept
                    : work(std::move(other.work)), resumer(other.resumer), inFlight(other.inFlight),
                      ran(std::exchange(other.ran, true)) {}
                ~Job() {
                    if (ran) return;
                    resumer.cancel();
                    inFlight->fetch_sub(1);
                }
                void operator()() {
                    ran = true;
                    try {
                        if constexpr (std::is_void_v<T>) {
                            work();
                            resumer.resume();
                        } else {
                            resumer.resume(work());
                        }
                    } catch (...) {
                        // The call's own failure, handed to its caller.
                        resumer.fail(std::current_exception());
                    }
                    // The caller's resumption is posted by now.
                    inFlight->fetch_sub(1);
                }
            };
            Job job(std::move(work), resumer, &inFlight_);
            std::lock_guard lock(mutex_);
            if (!pool_) return; // shut down: the job's guard fails the caller
            asio::post(*pool_, std::move(job));
        };
        // The call cannot be stopped; the waiter is released once it has finished.
        auto onCancel = [](const detail::Resumer<T>&) {};
        if constexpr (std::is_void_v<T>) {
            co_await detail::suspend<T>(std::move(setup), std::move(onCancel));
            if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
        } else {
            auto value = co_await detail::suspend<T>(std::move(setup), std::move(onCancel));
            if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
            co_return value;
        }
    }

    /// Calls queued or running. Once it reads 0, the outcome of every call made so far has been handed
    /// to its caller's executor (tests that drive an executor by hand run it until then).
    std::size_t inFlight() const { return inFlight_.load(); }

    /// Waits for the calls under way and drops the queued ones. Idempotent.
    void shutDown() {
        std::unique_ptr<asio::thread_pool> pool;
        {
            std::lock_guard lock(mutex_);
            pool.swap(pool_);
        }
        if (!pool) return;
        pool->stop();
        pool->join();
        // Destroying the pool destroys the jobs still queued, which fails their callers.
    }

private:
    std::mutex mutex_;
    std::unique_ptr<asio::thread_pool> pool_;
    std::atomic<std::size_t> inFlight_{0};
};

} // namespace velmora
