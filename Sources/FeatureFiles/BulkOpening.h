#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraCore/Task.h"
#include "VelmoraTransport/BulkChannel.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace velmora {

/// One opening of a bulk channel, shared by everyone who asks for the channel while it runs and
/// afterwards: the opening runs as a task of its own, so a waiter that is cancelled stops waiting
/// without cancelling it for the others. The files transports keep one of these per channel.
/// Thread-safe.
class BulkOpening {
public:
    using Open = std::function<Awaitable<std::shared_ptr<BulkChannel>>()>;

    /// Starts `open` on `executor`.
    static std::shared_ptr<BulkOpening> start(const Executor& executor, Open open);
    BulkOpening() = default;
    /// Cancels an opening under way; its waiters fail with operation_aborted.
    ~BulkOpening() { task_.cancel(); }
    BulkOpening(const BulkOpening&) = delete;
    BulkOpening& operator=(const BulkOpening&) = delete;

    /// The channel, once opened, or the opening's error, unchanged, for every waiter.
    Awaitable<std::shared_ptr<BulkChannel>> channel();

    /// Whether the opening is still worth handing out: under way, or done with a channel that has
    /// not ended. A failed opening, or a channel that ended (its connection closed or broke), is not:
    /// the next caller opens a new one.
    bool usable() const;

    /// Whether the opening is done and gave `channel`.
    bool gave(const std::shared_ptr<BulkChannel>& channel) const;

    void cancel() const { task_.cancel(); }

private:
    void settle(std::shared_ptr<BulkChannel> opened, std::exception_ptr failure);

    mutable std::mutex mutex_;
    // The outcome repeated for `usable`, which must not wait.
    bool done_ = false;                   // guarded by mutex_
    std::shared_ptr<BulkChannel> opened_; // guarded by mutex_
    std::exception_ptr error_;            // guarded by mutex_
    Promise<std::shared_ptr<BulkChannel>> outcome_;
    Task task_;
};

} // namespace velmora
