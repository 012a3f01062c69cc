#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/Task.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <semaphore>

namespace velmora {

/// The library's shared task executor: one io_context for every handle of the process, run by a
/// small pool of threads. It lives until the process ends (a host may create and destroy handles
/// from any thread at any time, and a handle's last task may end after its destroy returned).
///
/// A blocking C call parks its calling thread until its task has ended. When that thread is one of
/// the pool's own (a host calling in from inside an event callback), `wait` lends the pool a
/// stand-in thread for as long as the caller waits, so the pool never runs short however many of
/// its threads the host holds; a surplus thread leaves once it finds the pool above its size.
class CRuntime {
public:
    static constexpr std::size_t poolSize = 4;

    static CRuntime& shared();

    Executor executor() { return context_.get_executor(); }

    /// Whether the calling thread is one of the pool's.
    static bool onPoolThread();

    /// Waits until `done` is released; on a pool thread, with a stand-in thread running the pool
    /// meanwhile.
    void wait(std::binary_semaphore& done);

    /// Keeps a task that nobody waits for (a teardown begun from inside a host callback) until it
    /// has ended.
    void keep(Task task);

    /// A host callback begins (ends) on this thread. A host may hold up its callbacks (waiting for
    /// a lock it holds around a blocking call, say); when every pool thread is inside one, the pool
    /// is lent a stand-in thread until one of them returns, so the task the host waits for still
    /// runs. `enterCallback` says whether it lent one; hand that to `leaveCallback`.
    bool enterCallback();
    void leaveCallback(bool lent);

    /// Threads running the pool now (stand-ins included); for tests.
    std::size_t threads() const { return threads_.load(); }

private:
    CRuntime();
    void addThread();
    void runPool();

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::atomic<std::size_t> threads_{0};
    std::atomic<std::size_t> surplus_{0};
    std::atomic<std::size_t> inCallbacks_{0}; // pool threads inside a host callback
    std::mutex keptLock_;
    std::list<Task> kept_; // guarded by keptLock_
};

} // namespace velmora
