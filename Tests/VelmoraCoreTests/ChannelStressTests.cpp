// The channel, the promise and the serial queue under a real thread pool, for ThreadSanitizer: many
// producers and racing cancellations, every wait bounded.

#include "Support/WaitUntil.h"
#include "VelmoraCore/Channel.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraCore/SerialQueue.h"
#include "VelmoraCore/Task.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

using namespace velmora;
using namespace std::chrono_literals;

using velmora::test::waitUntil;

TEST(ChannelStress, ProducersOnManyThreadsWaitForRoomAndTheConsumerGetsEachInItsOrder) {
    asio::thread_pool pool(4);
    constexpr int producers = 8;
    constexpr int perProducer = 2'000;
    auto channel = Channel<std::pair<int, int>>::make({.maxValues = 16, .whenFull = WhenFull::wait});
    std::atomic<int> pushed{0};
    std::vector<Task> tasks;
    for (int p = 0; p < producers; ++p)
        tasks.push_back(Task::spawn(pool.get_executor(), [channel, p, &pushed]() -> Awaitable<void> {
            for (int i = 0; i < perProducer; ++i) {
                const bool in = co_await channel->push({p, i});
                if (in) ++pushed;
            }
        }));
    std::map<int, int> next;
    std::atomic<int> received{0};
    std::atomic<bool> ordered{true};
    auto consumer = Task::spawn(pool.get_executor(), [&]() -> Awaitable<void> {
        while (auto value = co_await channel->next()) {
            if (next[value->first] != value->second) ordered = false;
            next[value->first] = value->second + 1;
            if (++received == producers * perProducer) channel->finish();
        }
    });
    EXPECT_TRUE(waitUntil([&] { return consumer.done(); }));
    EXPECT_EQ(received.load(), producers * perProducer);
    EXPECT_EQ(pushed.load(), producers * perProducer);
    EXPECT_TRUE(ordered.load());
    for (auto& t : tasks)
        t.cancel();
    pool.join();
}

TEST(ChannelStress, CancellingWaitersWhileValuesArriveLosesNoValueThatWasHandedOver) {
    asio::thread_pool pool(4);
    for (int round = 0; round < 200; ++round) {
        auto channel = Channel<int>::make({.maxValues = 1, .whenFull = WhenFull::wait});
        std::atomic<int> taken{0};
        auto consumer = Task::spawn(pool.get_executor(), [channel, &taken]() -> Awaitable<void> {
            while (auto value = co_await channel->next())
                ++taken;
        });
        std::atomic<int> accepted{0};
        auto producer = Task::spawn(pool.get_executor(), [channel, &accepted]() -> Awaitable<void> {
            for (int i = 0; i < 20; ++i)
                if (co_await channel->push(i)) ++accepted;
        });
        std::this_thread::yield();
        consumer.cancel(); // races the hand-overs
        EXPECT_TRUE(waitUntil([&] { return consumer.done(); }));
        channel->cancel(); // releases a producer still waiting for room
        EXPECT_TRUE(waitUntil([&] { return producer.done(); }));
        // Each value is either taken, left in the buffer when the consumer stopped, or refused.
        EXPECT_LE(taken.load(), accepted.load());
        EXPECT_LE(accepted.load() - taken.load(), 1);
    }
    pool.join();
}

TEST(PromiseStress, ResolveRacingCancellationDeliversTheValueOrACancellationNeverNeither) {
    asio::thread_pool pool(4);
    std::atomic<int> values{0};
    std::atomic<int> cancellations{0};
    for (int round = 0; round < 500; ++round) {
        Promise<int> promise;
        auto waiter =
            Task::spawn(pool.get_executor(), [promise, &values, &cancellations]() -> Awaitable<void> {
                try {
                    const int v = co_await promise.take();
                    if (v == 7) ++values;
                } catch (const boost::system::system_error& error) {
                    if (isCancellation(error)) ++cancellations;
                }
            });
        std::thread resolver([promise] { promise.resolve(7); });
        waiter.cancel();
        resolver.join();
        EXPECT_TRUE(waitUntil([&] { return waiter.done(); }));
    }
    EXPECT_EQ(values.load() + cancellations.load(), 500);
    pool.join();
}

// Both kinds of queue: jobs on a strand of the queue, and jobs in their callers' tasks (the turn
// handed from caller to caller across the pool's threads).
TEST(SerialQueueStress, JobsFromManyThreadsNeverOverlapAndEveryCallerHearsItsOutcome) {
    for (const bool inCallers : {false, true}) {
        SCOPED_TRACE(inCallers ? "in callers' tasks" : "on a strand");
        asio::thread_pool pool(4);
        auto strand = asio::make_strand(pool.get_executor());
        auto queue = inCallers ? std::make_unique<SerialQueue>() : std::make_unique<SerialQueue>(strand);
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        std::atomic<int> finished{0};
        std::vector<Task> callers;
        for (int c = 0; c < 64; ++c)
            callers.push_back(Task::spawn(pool.get_executor(), [&]() -> Awaitable<void> {
                SerialQueue::Job job = [&]() -> Awaitable<void> {
                    if (++running > 1) overlapped = true;
                    co_await asio::post(co_await asio::this_coro::executor,
                                        asio::use_awaitable_t<Executor>{});
                    --running;
                };
                try {
                    co_await queue->run(std::move(job));
                } catch (const boost::system::system_error&) {
                    // A caller cancelled while its job waited: withdrawn.
                }
                ++finished;
            }));
        for (int c = 0; c < 64; c += 8)
            callers[static_cast<std::size_t>(c)].cancel();
        EXPECT_TRUE(waitUntil([&] { return finished.load() == 64; }));
        EXPECT_FALSE(overlapped.load());
        pool.join();
    }
}

// Shutting down a queue whose jobs run in their callers' tasks while callers wait for the turn, hold
// it, and are cancelled meanwhile: every caller ends, and no job starts after the queue is gone.
TEST(SerialQueueStress, DestroyingAQueueWithCallersWaitingEndsEveryCaller) {
    for (int round = 0; round < 20; ++round) {
        asio::thread_pool pool(4);
        auto queue = std::make_unique<SerialQueue>();
        Promise<void> release;
        std::atomic<int> started{0};
        std::atomic<int> finished{0};
        std::atomic<bool> gone{false};
        std::atomic<bool> startedAfterGone{false};
        std::vector<Task> callers;
        for (int c = 0; c < 32; ++c)
            callers.push_back(Task::spawn(pool.get_executor(), [&]() -> Awaitable<void> {
                SerialQueue::Job job = [&]() -> Awaitable<void> {
                    if (gone.load()) startedAfterGone = true;
                    ++started;
                    // Holds the turn until released; cancellation of its caller never reaches it.
                    co_await release.value();
                };
                try {
                    co_await queue->run(std::move(job));
                } catch (const boost::system::system_error&) {
                    // Withdrawn or failed by the shutdown.
                }
                ++finished;
            }));
        // Every caller is in the queue, one holding the turn, before it goes.
        ASSERT_TRUE(waitUntil([&] { return started.load() == 1 && queue->queued() == 31; }));
        for (int c = 0; c < 32; c += 3)
            callers[static_cast<std::size_t>(c)].cancel();
        gone = true;
        queue.reset();
        release.resolve();
        EXPECT_TRUE(waitUntil([&] { return finished.load() == 32; }));
        EXPECT_EQ(started.load(), 1) << "the jobs still waiting were failed, not started";
        EXPECT_FALSE(startedAfterGone.load());
        pool.join();
    }
}
