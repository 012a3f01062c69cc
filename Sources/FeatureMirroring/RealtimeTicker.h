#pragma once

#include "VelmoraCore/Async.h"

#include <chrono>
#include <functional>
#include <memory>

namespace velmora {

/// A repeating timer on a serial queue (the realtime link's): the first tick comes at once, then one
/// every `every`, at absolute deadlines so that lateness does not accumulate; ticks missed by more
/// than one interval are skipped, not delivered in a burst. Asio's steady timer on Linux waits on a
/// timerfd, which the kernel wakes without timer slack, so the ticks keep the 500 µs leeway the
/// receive pipelines want on an idle queue. `cancel` (from any thread, also from the handler) waits
/// for a tick in progress and guarantees that no tick starts afterwards; destroying the ticker
/// cancels it.
class RealtimeTicker {
public:
    RealtimeTicker(std::chrono::nanoseconds every, const Executor& queue, std::function<void()> handler);
    ~RealtimeTicker();
    RealtimeTicker(const RealtimeTicker&) = delete;
    RealtimeTicker& operator=(const RealtimeTicker&) = delete;

    void cancel();

    /// The deadline of the tick being delivered: read it from the handler (on the queue) to see how
    /// late the tick came.
    std::chrono::steady_clock::time_point scheduledFor() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace velmora
