#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/RedactingLogger.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace velmora {

/// A serial queue with a thread of its own: work posted to it runs there one piece at a time, in
/// posting order, together with its timers and descriptor waits. The realtime path runs on one, so
/// that receiving, opening and dispatching a datagram never changes threads.
///
/// Its thread runs at the raised priority of work a person is watching or hearing now (the nice value
/// `interactiveNice`), so that a machine busy with other work still gives it the processor within a
/// frame: at default priority beside a few dozen busy threads it waits tens of milliseconds, and
/// audio and video frames pile up behind it. A process that may not raise a thread's priority (no
/// CAP_SYS_NICE, a zero RLIMIT_NICE) keeps it at default priority and logs
/// "queue.priority_refused" once per queue.
class RealtimeQueue {
public:
    /// The nice value of a queue's thread: that of the desktop's sound servers for their own threads
    /// that are not realtime.
    static constexpr int interactiveNice = -11;

    /// Gives the calling thread a queue thread's priority. 0, or the errno of the refusal.
    static int raiseCallingThread();

    /// Starts the thread; `label` names it (at most 15 characters are kept). Work that throws loses
    /// only itself: the queue logs it ("queue.work_failed") and serves the rest.
    explicit RealtimeQueue(const std::string& label, RedactingLogger log = RedactingLogger::none());
    /// Lets the work already queued, and the work it leads to, run out, then ends the thread. When it
    /// runs on the queue itself (the last owner let go from queued work), the thread ends after the
    /// current piece of work instead.
    ~RealtimeQueue();
    RealtimeQueue(const RealtimeQueue&) = delete;
    RealtimeQueue& operator=(const RealtimeQueue&) = delete;

    Executor executor() const { return state_->context.get_executor(); }

    /// True when the caller runs on this queue.
    bool isCurrent() const { return state_->context.get_executor().running_in_this_thread(); }

    /// Queues `work` to run on the queue.
    template <class F>
    void post(F work) const {
        asio::post(state_->context, std::move(work));
    }

    /// Runs `work` on the queue and waits for its result. Must not be called from the queue itself,
    /// which would wait for itself (thrown as std::logic_error).
    template <class F>
    auto sync(F work) const -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (isCurrent()) throw std::logic_error("a synchronous read of the realtime queue made on the queue");
        std::packaged_task<R()> task(std::move(work));
        auto result = task.get_future();
        asio::post(state_->context, [&task] { task(); });
        return result.get();
    }

private:
    struct State {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace velmora
