// The actor helper under real threads. Run under ThreadSanitizer by the test command.

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/Task.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

class Counter : public Actor {
public:
    explicit Counter(const Executor& e) : Actor(e) {}
    Awaitable<int> add(int n) {
        return onActor([this, n]() -> Awaitable<int> {
            EXPECT_TRUE(isOnActor());
            // A read-modify-write split by other work: a second body running at the same time
            // would lose updates (and ThreadSanitizer would report the race).
            const int before = value_;
            volatile int spin = 0;
            for (int i = 0; i < 200; ++i)
                spin = spin + i;
            value_ = before + n;
            // Actors are reentrant at suspension points; state is only safe between them.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable_t<Executor>{});
            EXPECT_TRUE(isOnActor());
            co_return value_;
        });
    }
    /// Adds after a few turns of the strand, each a point where cancellation can stop the body.
    Awaitable<int> addLater(int n) {
        return onActor([this, n]() -> Awaitable<int> {
            for (int i = 0; i < 3; ++i)
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable_t<Executor>{});
            co_return value_ += n;
        });
    }
    Awaitable<int> value() {
        return onActor([this]() -> Awaitable<int> { co_return value_; });
    }

private:
    int value_ = 0;
};

} // namespace

TEST(Actor, BodiesFromManyThreadsNeverRunAtTheSameTime) {
    asio::thread_pool pool(4);
    Counter counter(pool.get_executor());
    std::atomic<int> finished{0};
    constexpr int callers = 500;
    std::vector<Task> tasks;
    for (int i = 0; i < callers; ++i) {
        tasks.push_back(Task::spawn(pool.get_executor(), [&]() -> Awaitable<void> {
            co_await counter.add(1);
            ++finished;
        }));
    }
    for (int i = 0; i < 2000 && finished < callers; ++i)
        std::this_thread::sleep_for(5ms);
    std::atomic<int> total{-1};
    auto reader =
        Task::spawn(pool.get_executor(), [&]() -> Awaitable<void> { total = co_await counter.value(); });
    for (int i = 0; i < 2000 && total < 0; ++i)
        std::this_thread::sleep_for(1ms);
    pool.join();
    EXPECT_EQ(finished.load(), callers);
    EXPECT_EQ(total.load(), callers);
}

// Callers cancelled from other threads at any moment: before their body starts, while it is
// suspended, or just as it finishes on the actor's strand. Every caller must end (with the value or
// with operation_aborted) and nothing may touch freed memory on the way.
TEST(Actor, CallersCancelledAtAnyMomentAllEnd) {
    asio::thread_pool pool(4);
    Counter counter(pool.get_executor());
    constexpr int callers = 2000;
    std::atomic<int> ended{0};
    std::atomic<int> cancelled{0};
    std::vector<Task> tasks;
    tasks.reserve(callers);
    std::mt19937 random(7);
    for (int i = 0; i < callers; ++i) {
        tasks.push_back(Task::spawn(pool.get_executor(), [&]() -> Awaitable<void> {
            try {
                co_await counter.addLater(1);
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted) ++cancelled;
            }
            ++ended;
        }));
        // One of the last few callers, so that some are cancelled while their body still runs.
        tasks[tasks.size() - 1 - random() % std::min<std::size_t>(tasks.size(), 8)].cancel();
    }
    for (int i = 0; i < 4000 && ended < callers; ++i)
        std::this_thread::sleep_for(5ms);
    pool.join();
    EXPECT_EQ(ended.load(), callers);
    EXPECT_GT(cancelled.load(), 0);
}
