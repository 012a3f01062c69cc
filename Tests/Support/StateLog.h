#pragma once

// The states a feature publishes, gathered as they come on the feature's executor, for live tests
// that wait in real time for a state to arrive. Every wait is bounded.

#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/Task.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::test {

template <class State>
class StateLog {
public:
    StateLog() = default;
    StateLog(const StateLog&) = delete;
    StateLog& operator=(const StateLog&) = delete;
    ~StateLog() { stop(); }

    /// Records every state of `updates`, on `executor`, until the stream ends or `stop`.
    void follow(const Executor& executor, AsyncStream<State> updates) {
        auto stream = std::make_shared<AsyncStream<State>>(std::move(updates));
        watcher_ = Task::spawn(executor, [this, stream]() -> Awaitable<void> {
            while (auto state = co_await stream->next()) {
                std::lock_guard lock(mutex_);
                states_.push_back(*state);
                changed_.notify_all();
            }
        });
    }

    void stop() { watcher_.cancel(); }

    /// Waits, at most `limit`, until the newest state satisfies `predicate`.
    bool waitFor(const std::function<bool(const State&)>& predicate,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return !states_.empty() && predicate(states_.back()); });
    }

    std::vector<State> all() const {
        std::lock_guard lock(mutex_);
        return states_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<State> states_;
    Task watcher_;
};

} // namespace velmora::test
