#pragma once

// A pool of threads running one io_context, for the tests that need real threads and real time, and
// the bounded wait for an operation run on it. The live rigs (LivePhoneRig, EndToEndRig) build on it.

#include "VelmoraCore/ManualClock.h"
#include "VelmoraCore/Task.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test {

struct PoolRig {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Operations run by runToEnd; kept until the pool has stopped, so that no finished one is cancelled
    // while its last steps still run on another thread.
    std::vector<Task> operations;

    /// How long runToEnd waits when not told.
    const std::chrono::milliseconds operationLimit;

    explicit PoolRig(int threadCount, std::chrono::milliseconds limit = std::chrono::seconds(10))
        : operationLimit(limit) {
        for (int i = 0; i < threadCount; ++i)
            threads.emplace_back([this] { context.run(); });
    }
    ~PoolRig() { stopPool(); }
    PoolRig(const PoolRig&) = delete;
    PoolRig& operator=(const PoolRig&) = delete;

    /// Stops the pool and joins its threads; a rig calls it once its own clean-up has run.
    void stopPool() {
        if (threads.empty()) return;
        work.reset();
        context.stop();
        for (auto& t : threads)
            t.join();
        threads.clear();
        operations.clear();
        // Run what the rig's clean-up resumed or cancelled, so that no coroutine is left suspended
        // (and leaked) when the context goes.
        ManualClock::drain(context);
    }

    /// Runs an operation on the pool and waits, at most `operationLimit`, until it has ended.
    template <class Body>
    bool runToEnd(Body body) {
        return runToEnd(std::move(body), operationLimit);
    }

    /// Runs an operation on the pool and waits, at most `limit`, until it has ended.
    template <class Body>
    bool runToEnd(Body body, std::chrono::milliseconds limit) {
        auto done = std::make_shared<bool>(false);
        auto task = Task::spawn(context.get_executor(), [this, body, done]() -> Awaitable<void> {
            co_await body();
            std::lock_guard lock(mutex);
            *done = true;
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        operations.push_back(std::move(task));
        return changed.wait_for(lock, limit, [&] { return *done; });
    }
};

} // namespace velmora::test
