/*
 * Checks the coroutine runtime from the outside: tasks, suspension, timeouts, groups, hops between
 * strands, streams, timers and a one-shot flag. Most tests share a pattern: spawn a task, run the
 * context until nothing is ready, change something such as the time or a cancellation, run again
 * and look at what the coroutine left in local variables. Time is manual there, so an hour's sleep
 * ends only by an advance or a cancel. The system sleeper tests use the real clock, and the flag
 * test uses real threads.
 */
#include "VelmoraCore/Actor.h"
#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/ManualClock.h"
#include "VelmoraCore/OnceFlag.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraCore/detail/Suspend.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// The context comes first because the executor is taken from it, and because it must still exist
// while the members after it are destroyed.
struct RuntimeFixture : ::testing::Test {
    asio::io_context context;
    ManualClock clock;
    Executor executor = context.get_executor();

    // Runs the handlers that are ready and leaves the time alone, so a sleeping task stays asleep.
    void run() { ManualClock::drain(context); }
    // Tasks still suspended at the end are cancelled by their handles; let that run so no
    // coroutine frame outlives the test.
    void TearDown() override { run(); }
};

} // namespace

TEST_F(RuntimeFixture, CancelStopsTaskAtItsNextAwaitAndJoinWaitsForTheEnd) {
    bool cleanedUp = false;
    bool reachedEnd = false;
    auto task = Task::spawn(executor, [&]() -> Awaitable<void> {
        // The destructor runs when the coroutine frame unwinds, so the flag shows that a cancelled
        // task still cleans up its locals although the line after the sleep is never reached.
        struct Cleanup {
            bool& flag;
            ~Cleanup() { flag = true; }
        } cleanup{cleanedUp};
        co_await clock.sleep(1h);
        reachedEnd = true;
    });
    // Needed before the cancel: the task has to reach its sleep first, or the test would cover a
    // cancel before the start instead.
    run();
    EXPECT_FALSE(task.done());
    EXPECT_EQ(clock.pendingSleepers(), 1u);

    bool joined = false;
    // cancelAndJoin can only be awaited inside a coroutine, so a second task does the waiting and
    // its flag shows that the wait came to an end.
    auto joiner = Task::spawn(executor, [&]() -> Awaitable<void> {
        co_await task.cancelAndJoin();
        joined = true;
    });
    run();
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(joined);
    EXPECT_TRUE(cleanedUp);
    EXPECT_FALSE(reachedEnd);
    EXPECT_EQ(clock.pendingSleepers(), 0u) << "a cancelled sleep leaves nothing behind";
    EXPECT_EQ(task.error(), nullptr) << "cancellation is not an error";
}

TEST_F(RuntimeFixture, TaskRecordsItsErrorAndJoinAfterTheEndReturnsAtOnce) {
    auto task = Task::spawn(executor, []() -> Awaitable<void> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine. Without it the throw would happen in
        // the plain call that should create the awaitable, not inside the running task.
        co_return;
    });
    run();
    ASSERT_TRUE(task.done());
    EXPECT_NE(task.error(), nullptr);
    bool joined = false;
    auto joiner = Task::spawn(executor, [&]() -> Awaitable<void> {
        co_await task.join();
        joined = true;
    });
    run();
    EXPECT_TRUE(joined);
}

TEST_F(RuntimeFixture, SuspendResumesOnceAndCancellationRunsTheHandler) {
    std::optional<detail::Resumer<int>> held;
    int cancelHandlerRuns = 0;
    std::optional<int> got;
    bool aborted = false;
    auto task = Task::spawn(executor, [&]() -> Awaitable<void> {
        try {
            // The setup callback copies the resumer out of the coroutine, so the test can resume
            // it by hand from outside.
            got = co_await detail::suspend<int>([&](const detail::Resumer<int>& r) { held = r; },
                                                [&](const detail::Resumer<int>& r) {
                                                    ++cancelHandlerRuns;
                                                    r.cancel();
                                                });
        } catch (const boost::system::system_error&) {
            aborted = true;
        }
    });
    run();
    ASSERT_TRUE(held);
    // resume returns true for the call that wins. The coroutine itself goes on only when the
    // context runs, so got is still empty here and the cancel below lands between the two.
    EXPECT_TRUE(held->resume(7));
    EXPECT_FALSE(held->resume(8)) << "a second resumption is refused";
    task.cancel(); // after the resume: the handler must not run
    run();
    EXPECT_EQ(got, 7);
    EXPECT_FALSE(aborted);
    EXPECT_EQ(cancelHandlerRuns, 0);

    // Drops the first resumer, so what held contains later can only come from the second
    // suspension.
    held.reset();
    auto second = Task::spawn(executor, [&]() -> Awaitable<void> {
        try {
            got = co_await detail::suspend<int>([&](const detail::Resumer<int>& r) { held = r; },
                                                [&](const detail::Resumer<int>& r) {
                                                    ++cancelHandlerRuns;
                                                    r.cancel();
                                                });
        } catch (const boost::system::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
        }
    });
    run();
    // This time nothing has resumed the coroutine, so the cancel handler runs once and its
    // r.cancel() ends the wait with operation_aborted. That uses up the resumer, and the resume(9)
    // below is refused.
    second.cancel();
    run();
    EXPECT_TRUE(aborted);
    EXPECT_EQ(cancelHandlerRuns, 1);
    EXPECT_FALSE(held->resume(9));
}

TEST_F(RuntimeFixture, WithTimeoutReturnsTheBodyResultOrNothingAndCancelsTheLoser) {
    struct Case {
        std::chrono::seconds work;
        std::chrono::seconds limit;
        std::optional<int> expected;
    };
    for (const Case& c : {Case{1s, 5s, 42}, Case{10s, 5s, std::nullopt}}) {
        // The outer optional tells whether withTimeout has returned at all, the inner one whether
        // the body made it in time. A timeout is therefore an outer value that holds nullopt.
        std::optional<std::optional<int>> result;
        bool bodyFinished = false;
        auto task = Task::spawn(executor, [&]() -> Awaitable<void> {
            result = co_await withTimeout(clock, c.limit, [&]() -> Awaitable<int> {
                co_await clock.sleep(c.work);
                bodyFinished = true;
                co_return 42;
            });
        });
        // 30 s lies beyond every sleep in both cases, so a loser that was not cancelled would
        // finish its work and set bodyFinished. With work of 10 s and a limit of 5 s, the body
        // must be stopped at 5 s.
        clock.advanceAndRun(context, 30s);
        ASSERT_TRUE(result) << c.work.count();
        EXPECT_EQ(*result, c.expected);
        EXPECT_EQ(bodyFinished, c.expected.has_value());
        // Whichever side lost, its sleep must be gone: the timer when the body wins, the body's
        // own sleep when the limit wins.
        EXPECT_EQ(clock.pendingSleepers(), 0u);
    }
}

TEST_F(RuntimeFixture, WithTimeoutRethrowsTheBodyError) {
    bool caught = false;
    auto task = Task::spawn(executor, [&]() -> Awaitable<void> {
        try {
            co_await withTimeout(clock, 5s, []() -> Awaitable<void> {
                throw std::logic_error("bad");
                co_return;
            });
        } catch (const std::logic_error&) {
            caught = true;
        }
    });
    // Only 1 s of the 5 s limit passes, so the error must reach the caller without waiting for the
    // limit.
    clock.advanceAndRun(context, 1s);
    EXPECT_TRUE(caught);
}

TEST_F(RuntimeFixture, WithTimeoutWaitsForABodyThatIgnoresCancellationBeforeItGivesNothing) {
    bool bodyEnded = false;
    std::optional<detail::Resumer<void>> stubborn;
    // A body that returns void has no value to put in the inner optional, so monostate marks
    // success there.
    std::optional<std::optional<std::monostate>> result;
    auto task = Task::spawn(executor, [&]() -> Awaitable<void> {
        result = co_await withTimeout(clock, 5s, [&]() -> Awaitable<void> {
            struct Ended {
                bool& flag;
                ~Ended() { flag = true; }
            } ended{bodyEnded};
            // A body that does not react to cancellation: it ends only when resumed.
            auto setup = [&](const detail::Resumer<void>& r) { stubborn = r; };
            // The cancel handler is empty, so a cancellation reaches this wait and changes
            // nothing. Only the resume through stubborn can end it.
            co_await detail::suspend<void>(std::move(setup), [](const detail::Resumer<void>&) {});
        });
    });
    clock.advanceAndRun(context, 5s);
    EXPECT_FALSE(result) << "the caller waits for the body to end";
    ASSERT_TRUE(stubborn);
    stubborn->resume();
    run();
    ASSERT_TRUE(result);
    // The body ended normally, but after the limit had passed, so the caller still gets nothing.
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_TRUE(bodyEnded);
}

TEST_F(RuntimeFixture, ManualClockWakesSleepersInDeadlineOrder) {
    std::vector<int> order;
    TaskGroup group(executor);
    // Started out of order on purpose: the order of waking must come from the deadlines and not
    // from the order in which the sleeps began.
    for (int i : {3, 1, 2}) {
        group.spawn([&, i]() -> Awaitable<void> {
            co_await clock.sleep(std::chrono::seconds(i));
            order.push_back(i);
            // Each sleeper must see exactly its own deadline. The second advance covers 5 s in one
            // call, yet the sleepers due at 2 s and 3 s read those times and not 6.5 s, so the
            // clock has to stop at each deadline and let the woken coroutine run.
            EXPECT_EQ(clock.monotonicNanos(), static_cast<std::uint64_t>(i) * 1'000'000'000u);
        });
    }
    // Puts all three to sleep at time zero. A sleep that began after an advance would have a later
    // deadline.
    run();
    clock.advanceAndRun(context, 1500ms);
    EXPECT_EQ(order, (std::vector<int>{1}));
    clock.advanceAndRun(context, 5s);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(clock.monotonicMillis(), 6500u);
    // The manual wall clock starts at 1,700,000,000,000 ms and moves in step with the monotonic
    // one: 1,500 + 5,000 = 6,500.
    EXPECT_EQ(clock.wallMillis(), 1'700'000'000'000 + 6500);
}

TEST_F(RuntimeFixture, TaskGroupCancelsAndJoinsEveryChild) {
    TaskGroup group(executor);
    int ended = 0;
    for (int i = 0; i < 5; ++i) {
        group.spawn([&]() -> Awaitable<void> {
            // Counts in the destructor, so a child is counted however it ends; here each one is
            // cancelled in its sleep and unwinds.
            struct Count {
                int& n;
                ~Count() { ++n; }
            } count{ended};
            co_await clock.sleep(1h);
        });
    }
    run();
    EXPECT_EQ(group.running(), 5u);
    bool joined = false;
    auto owner = Task::spawn(executor, [&]() -> Awaitable<void> {
        co_await group.cancelAndJoinAll();
        joined = true;
    });
    run();
    EXPECT_TRUE(joined);
    EXPECT_EQ(ended, 5);
    EXPECT_EQ(group.running(), 0u);
}

TEST_F(RuntimeFixture, RunOnGivesTheResultOrErrorOfWorkOnAnotherStrand) {
    // A strand over the same context: no second thread is involved, and what changes is which
    // strand the work runs on.
    auto other = asio::make_strand(executor);
    std::optional<int> value;
    std::string error;
    auto task = Task::spawn(executor, [&]() -> Awaitable<void> {
        // The lambda is called on the spot and runOn gets the awaitable. The temporary closure
        // lives until the whole co_await expression ends, so its captures stay valid while the
        // work is suspended.
        value = co_await runOn(other, [&]() -> Awaitable<int> {
            EXPECT_TRUE(other.running_in_this_thread());
            co_await clock.sleep(1s);
            co_return 42;
        }());
        try {
            co_await runOn(other, []() -> Awaitable<void> {
                throw std::runtime_error("refused");
                co_return;
            }());
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    run();
    // The work is in its 1 s sleep and the caller is waiting for it, so neither the value nor the
    // second runOn has come about yet.
    EXPECT_FALSE(value);
    clock.advanceAndRun(context, 1s);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(error, "refused");
    EXPECT_TRUE(task.done());
}

TEST_F(RuntimeFixture, CancellingTheCallerOfRunOnCancelsTheWorkAndWaitsForItsEnd) {
    struct Case {
        const char* name;
        bool workIgnoresCancellation;
        // The opposite of the field above in both cases: the caller is told of the cancellation
        // only when the work stopped because of it.
        bool callerSeesCancellation;
    };
    const Case cases[] = {
        {"work that stops on cancellation", false, true},
        // Work that finishes anyway delivers its value: the caller waited for it.
        {"work that finishes anyway", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = asio::make_strand(executor);
        bool workEnded = false;
        bool callerCancelled = false;
        std::optional<int> value;
        auto task = Task::spawn(executor, [&]() -> Awaitable<void> {
            try {
                value = co_await runOn(other, [&]() -> Awaitable<int> {
                    struct End {
                        bool& flag;
                        ~End() { flag = true; }
                    } end{workEnded};
                    if (c.workIgnoresCancellation) {
                        // The two lines do different things: the first stops co_await from
                        // throwing once a cancellation has been seen, the second keeps later
                        // cancellations from reaching the sleep at all. The sleep then lasts its
                        // full hour and 7 is returned.
                        co_await asio::this_coro::throw_if_cancelled(false);
                        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
                    }
                    co_await clock.sleep(1h);
                    co_return 7;
                }());
            } catch (const boost::system::system_error& e) {
                callerCancelled = e.code() == asio::error::operation_aborted;
            }
        });
        run();
        // Cancels only the caller. The work on the other strand learns of it through runOn, which
        // must pass the cancellation on and still wait for the work to end.
        task.cancel();
        run();
        if (c.workIgnoresCancellation) {
            EXPECT_FALSE(task.done()) << "the caller waits until the work has ended";
            // Nothing but time can end the uncancellable sleep, so the clock has to move the full
            // hour before the caller can finish.
            clock.advanceAndRun(context, 1h);
        }
        EXPECT_TRUE(task.done());
        EXPECT_TRUE(workEnded);
        EXPECT_EQ(callerCancelled, c.callerSeesCancellation);
        EXPECT_EQ(value.has_value(), !c.callerSeesCancellation);
    }
}

// Code already running on a strand can cancel work that is still queued behind it there: a cancel
// dispatched from inside the strand (directly, or through another strand it runs nested) fires at once.
// The work must then end quietly, never take the process down.
TEST_F(RuntimeFixture, CancellationFromTheStrandBeforeTheWorkStartsEndsItQuietly) {
    // A task on a busy strand, cancelled by the handler ahead of it: its body never runs.
    {
        auto strand = asio::make_strand(executor);
        bool bodyRan = false;
        // Declared empty before the post because the handler refers to it. The handler runs only
        // in run(), after the assignment below has put the real task there.
        Task task;
        // Posted ahead of the spawn, so the strand runs this handler first and the cancel meets a
        // task that is still queued.
        asio::post(strand, [&] { task.cancel(); });
        task = Task::spawnOn(strand, [&]() -> Awaitable<void> {
            bodyRan = true;
            co_await clock.sleep(1h);
        });
        run();
        EXPECT_TRUE(task.done());
        EXPECT_FALSE(bodyRan);
        EXPECT_EQ(task.error(), nullptr) << "cancellation is not an error";
    }
    // A caller waiting on an actor's strand, cancelled by that strand before its work has started:
    // the work starts, sees the cancellation and ends, and the caller hears operation_aborted.
    {
        auto target = asio::make_strand(executor);
        bool workStarted = false;
        bool callerCancelled = false;
        Task caller;
        caller = Task::spawn(executor, [&]() -> Awaitable<void> {
            try {
                co_await runOn(target, [&]() -> Awaitable<void> {
                    workStarted = true;
                    co_await clock.sleep(1h);
                }());
            } catch (const boost::system::system_error& e) {
                callerCancelled = e.code() == asio::error::operation_aborted;
            }
        });
        // The cancel is already waiting on the target strand when the caller, started by run(),
        // queues its work there, so the cancel goes first. The work then starts and stops at its
        // sleep.
        asio::post(target, [&] { caller.cancel(); });
        run();
        EXPECT_TRUE(caller.done());
        EXPECT_TRUE(workStarted);
        EXPECT_TRUE(callerCancelled);
    }
    // A task that cancels itself and ends without ever suspending.
    {
        Task task;
        bool ended = false;
        auto strand = asio::make_strand(executor);
        asio::post(strand, [&] {
            task = Task::spawnOn(strand, [&]() -> Awaitable<void> {
                // There is no co_await between the cancel and the end, and cancellation takes
                // effect only at an await, so the body runs through and ended becomes true.
                task.cancel();
                ended = true;
                co_return;
            });
        });
        run();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(task.done());
    }
    // Covers all three blocks: none of the hour-long sleeps may stay registered with the clock.
    EXPECT_EQ(clock.pendingSleepers(), 0u);
}

TEST_F(RuntimeFixture, StreamBufferingPolicies) {
    struct Case {
        Buffering buffering;
        std::vector<YieldResult> results;
        std::vector<int> received;
    };
    const auto E = YieldResult::enqueued, D = YieldResult::dropped;
    // Both limits report dropped for the third and fourth values, but lose different ones.
    // keepOldest(2) turns away 3 and 4 themselves; keepNewest(2) takes them in and throws out 1
    // and then 2.
    const Case cases[] = {
        {Buffering::unbounded(), {E, E, E, E}, {1, 2, 3, 4}},
        {Buffering::keepOldest(2), {E, E, D, D}, {1, 2}},
        {Buffering::keepNewest(2), {E, E, D, D}, {3, 4}},
    };
    for (const auto& c : cases) {
        auto [stream, feed] = AsyncStream<int>::make(c.buffering);
        std::vector<YieldResult> results;
        for (int i = 1; i <= 4; ++i)
            results.push_back(feed.yield(i));
        // Finishing closes the stream to new values but keeps those in the buffer, so the consumer
        // started afterwards still reads them before next gives nothing.
        feed.finish();
        EXPECT_EQ(feed.yield(5), YieldResult::terminated);
        EXPECT_EQ(results, c.results);
        std::vector<int> received;
        // The stream is moved into the closure, which has to be mutable so that next can be called
        // on it as a non-const object.
        auto task = Task::spawn(executor, [&, s = std::move(stream)]() mutable -> Awaitable<void> {
            while (auto v = co_await s.next())
                received.push_back(*v);
        });
        run();
        EXPECT_EQ(received, c.received);
    }
}

TEST_F(RuntimeFixture, StreamTerminationRunsOnceForEachWayOfEnding) {
    enum class Ending { producerFinishes, consumerCancelsWhileWaiting, consumerDropsStream };
    for (auto ending :
         {Ending::producerFinishes, Ending::consumerCancelsWhileWaiting, Ending::consumerDropsStream}) {
        auto made = AsyncStream<int>::make();
        auto stream = std::make_unique<AsyncStream<int>>(std::move(made.first));
        auto feed = made.second;
        std::vector<StreamTermination> terminations;
        // Registered before the consumer starts, and it records each call, so a second
        // notification would show up as a second entry.
        feed.onTermination([&](StreamTermination t) { terminations.push_back(t); });
        std::vector<int> received;
        bool ended = false;
        auto consumer = Task::spawn(executor, [&]() -> Awaitable<void> {
            try {
                // Leaves the loop in one of two ways: next gives nothing, or it throws because the
                // task was cancelled. The catch lets both reach the ended flag.
                while (auto v = co_await stream->next())
                    received.push_back(*v);
            } catch (const boost::system::system_error&) {
            }
            ended = true;
        });
        run();
        feed.yield(1); // delivered straight to the waiting consumer
        run();
        switch (ending) {
        case Ending::producerFinishes:
            feed.finish();
            break;
        case Ending::consumerCancelsWhileWaiting:
            consumer.cancel();
            break;
        case Ending::consumerDropsStream:
            // Ends the stream with cancel() and does not destroy it, since the consumer is
            // suspended in next() and still uses the object.
            stream->cancel();
            break;
        }
        run();
        feed.finish(); // a second ending changes nothing
        EXPECT_TRUE(ended);
        EXPECT_EQ(received, (std::vector<int>{1}));
        ASSERT_EQ(terminations.size(), 1u);
        // Only the producer's finish counts as finished; both endings on the consumer's side
        // report cancelled.
        EXPECT_EQ(terminations[0], ending == Ending::producerFinishes ? StreamTermination::finished
                                                                      : StreamTermination::cancelled);
        EXPECT_EQ(feed.yield(2), YieldResult::terminated);
    }
}

TEST(SystemSleeper, SleepsOnTheRealClock) {
    asio::io_context context;
    SystemClock clock;
    std::uint64_t elapsed = 0;
    auto task = Task::spawn(context.get_executor(), [&]() -> Awaitable<void> {
        const auto start = clock.monotonicNanos();
        co_await SystemSleeper::shared().sleep(5ms);
        elapsed = clock.monotonicNanos() - start;
    });
    // The 2 s are an upper limit: run_for returns as soon as no work is left. If the task did not
    // finish, elapsed stays 0 and the check below fails.
    context.run_for(2s);
    // Only the lower bound is checked, because a busy machine can wake the sleeper later than
    // asked.
    EXPECT_GE(elapsed, 5'000'000u);
}

TEST(SystemSleeper, ATimerFiresOnceAfterItsTimeAndNeverOnceCalledOff) {
    asio::io_context context;
    SystemClock clock;
    // Read before the timer is started, so the measured time can't come out shorter than the
    // timer's own.
    const auto start = clock.monotonicNanos();
    std::uint64_t firedAfter = 0;
    int fired = 0;
    int calledOffFired = 0;
    auto timer = SystemSleeper::shared().startTimer(5ms, context.get_executor(), [&] {
        ++fired;
        firedAfter = clock.monotonicNanos() - start;
    });
    auto calledOff =
        SystemSleeper::shared().startTimer(1ms, context.get_executor(), [&] { ++calledOffFired; });
    // Two ways of calling a timer off: cancel() on its handle here, and dropping the handle below.
    // Both happen before the context has run, so neither callback may fire.
    calledOff->cancel();
    auto dropped = SystemSleeper::shared().startTimer(1ms, context.get_executor(), [&] { ++calledOffFired; });
    dropped.reset();
    // Long enough for the 1 ms timers to have fired if calling them off had failed, as well as for
    // the 5 ms one.
    context.run_for(50ms);
    EXPECT_EQ(fired, 1);
    EXPECT_GE(firedAfter, 5'000'000u);
    EXPECT_EQ(calledOffFired, 0);
    timer->cancel(); // after it fired: nothing happens
}

TEST(ManualClockTimer, FiresWhenTimeReachesItAndNeverOnceCalledOff) {
    asio::io_context context;
    ManualClock clock;
    int fired = 0;
    int calledOffFired = 0;
    // An io_context that has run out of work counts as stopped, and a later poll would return at
    // once without running anything, so each round needs the restart.
    const auto runReady = [&] {
        context.restart();
        context.poll();
    };
    auto timer = clock.startTimer(10ms, context.get_executor(), [&] { ++fired; });
    auto calledOff = clock.startTimer(5ms, context.get_executor(), [&] { ++calledOffFired; });
    EXPECT_EQ(clock.pendingSleepers(), 2u);
    // Dropping the handle takes the sleeper off the clock at once; the count falls before any
    // handler has run.
    calledOff.reset();
    EXPECT_EQ(clock.pendingSleepers(), 1u);
    // Stops one nanosecond short of the deadline, so this pair of advances shows that the timer
    // fires at 10 ms exactly and not before.
    clock.advance(10ms - 1ns);
    runReady();
    EXPECT_EQ(fired, 0);
    clock.advance(1ns);
    runReady();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(calledOffFired, 0);
    EXPECT_EQ(clock.pendingSleepers(), 0u);
}

TEST(OnceFlagTests, ExactlyOneOfManyRacingThreadsFires) {
    // A race may not show in a single try, so it is run 20 times, each with a new flag.
    for (int round = 0; round < 20; ++round) {
        OnceFlag flag;
        std::atomic<int> winners{0};
        // Holds the four threads until all have arrived, so that their calls to fire overlap as
        // closely as possible.
        std::barrier start(4);
        std::vector<std::jthread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (flag.fire()) ++winners;
            });
        // Destroying a jthread joins it, so all four have finished before winners is read and
        // before the flag and barrier they refer to go out of scope.
        threads.clear();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_FALSE(flag.fire());
    }
}
