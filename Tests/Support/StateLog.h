#pragma once

// The states (or any values) a stream publishes, gathered as they come on the stream's executor, for
// live tests that wait in real time for one to arrive. Every wait is bounded.

#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/Task.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
        // The watcher keeps what it writes to alive: a cancelled task may still finish its last step
        // on another thread after the log is gone.
        watcher_ = Task::spawn(executor, [shared = shared_, stream]() -> Awaitable<void> {
            while (auto state = co_await stream->next()) {
                std::lock_guard lock(shared->mutex);
                shared->states.push_back(*state);
                shared->changed.notify_all();
            }
        });
    }

    void stop() { watcher_.cancel(); }

    /// Waits, at most `limit`, until the newest state satisfies `predicate`.
    bool waitFor(const std::function<bool(const State&)>& predicate,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(shared_->mutex);
        return shared_->changed.wait_for(
            lock, limit, [&] { return !shared_->states.empty() && predicate(shared_->states.back()); });
    }

    /// Waits, at most `limit`, until some state recorded since the start (or the last `clear`)
    /// satisfies `predicate`; the first that does.
    std::optional<State> waitForAny(const std::function<bool(const State&)>& predicate,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(shared_->mutex);
        std::optional<State> found;
        shared_->changed.wait_for(lock, limit, [&] {
            for (const auto& state : shared_->states)
                if (predicate(state)) {
                    found = state;
                    return true;
                }
            return false;
        });
        return found;
    }

    std::vector<State> all() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->states;
    }
    std::optional<State> latest() const {
        std::lock_guard lock(shared_->mutex);
        if (shared_->states.empty()) return std::nullopt;
        return shared_->states.back();
    }
    /// Forgets what was recorded so far.
    void clear() {
        std::lock_guard lock(shared_->mutex);
        shared_->states.clear();
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<State> states;
    };
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    Task watcher_;
};

} // namespace velmora::test
