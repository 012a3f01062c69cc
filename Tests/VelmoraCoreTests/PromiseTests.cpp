/*
 * Tests a promise that several coroutines can wait on and a queue that runs jobs one at a time.
 * Callers are started on a harness with a manual clock; the test then runs, advances, settles or
 * cancels and compares outcomes and recorded events. Much of it asks what a cancellation may cut
 * short: a waiting caller or a queued job is withdrawn, while a job under way runs to its end.
 * Destroying the queue is the case where its two kinds differ.
 */
#include "VelmoraCore/Promise.h"
#include "VelmoraCore/SerialQueue.h"

#include "Support/AsyncTesting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

struct PromiseTests : ::testing::Test {
    AsyncHarness h;
};

} // namespace

TEST_F(PromiseTests, EveryWaiterGetsTheOutcomeWhetherItCameBeforeOrAfterTheWait) {
    for (const bool settleFirst : {true, false}) {
        SCOPED_TRACE(settleFirst);
        Promise<std::string> promise;
        if (settleFirst) {
            EXPECT_TRUE(promise.resolve("yes"));
        }
        // The lambda holds a copy of the promise. Copies share one state, so settling the test's
        // own promise reaches these waiters.
        auto a = h.start([promise]() { return promise.value(); });
        auto b = h.start([promise]() { return promise.value(); });
        auto taker = h.start([promise]() { return promise.take(); });
        h.run();
        if (!settleFirst) {
            EXPECT_FALSE(a->done);
            EXPECT_TRUE(promise.resolve("yes"));
            h.run();
        }
        EXPECT_FALSE(promise.resolve("again")) << "the first outcome stands";
        EXPECT_EQ(*a->value, "yes");
        EXPECT_EQ(*b->value, "yes");
        EXPECT_EQ(*taker->value, "yes") << "copies first, so the taker gets the value whole";
    }
}

TEST_F(PromiseTests, AFailureReachesEveryWaiterAndCancelIsAWithdrawnQuestion) {
    Promise<int> failed;
    auto a = h.start([failed]() { return failed.value(); });
    auto b = h.start([failed]() { return failed.take(); });
    h.run();
    EXPECT_TRUE(failed.fail(std::make_exception_ptr(std::runtime_error("no"))));
    // Refused because the promise has already failed; the waiters below still get the
    // runtime_error and not a cancellation.
    EXPECT_FALSE(failed.cancel());
    h.run();
    EXPECT_TRUE(a->errorAs<std::runtime_error>());
    EXPECT_TRUE(b->errorAs<std::runtime_error>());

    Promise<int> withdrawn;
    auto c = h.start([withdrawn]() { return withdrawn.take(); });
    // No run() comes between start and cancel, so the waiter may find the promise already
    // cancelled. It has to hear the cancellation either way.
    withdrawn.cancel();
    h.run();
    EXPECT_TRUE(c->wasCancelled());
}

TEST_F(PromiseTests, ACancelledWaiterLeavesThePromiseForTheNextOne) {
    Promise<int> promise;
    auto first = h.start([promise]() { return promise.take(); });
    h.run();
    // The checks follow without another run(), so cancel() itself has to let the waiter finish.
    h.cancel(first);
    EXPECT_TRUE(first->wasCancelled());
    EXPECT_FALSE(promise.isSettled());
    auto second = h.start([promise]() { return promise.take(); });
    h.run();
    // If the cancelled take() had used up the promise, the second waiter would get nothing here.
    promise.resolve(5);
    h.run();
    EXPECT_EQ(*second->value, 5);
}

TEST_F(PromiseTests, AnOutcomeThatArrivedWinsOverACancellationThatCameAfterIt) {
    Promise<int> promise;
    auto waiter = h.start([promise]() { return promise.take(); });
    h.run();
    promise.resolve(9);
    h.cancel(waiter); // before the waiter has run again
    ASSERT_TRUE(waiter->done);
    EXPECT_EQ(*waiter->value, 9) << "the value is never lost between the two";
}

namespace {

// A job that records its start and end and takes `duration` on the manual clock.
struct Recorder {
    std::vector<std::string> events;
    int running = 0;
    int mostAtOnce = 0;

    // Only builds the job; nothing is recorded until the queue calls it. The lambda refers to this
    // Recorder and to the clock, so both have to outlive the job. The captures live in the lambda
    // and not in the coroutine frame, so whoever runs the job has to keep the lambda alive until
    // the coroutine ends.
    SerialQueue::Job job(std::string name, ManualClock& clock, Nanoseconds duration, bool fails = false) {
        return [this, name, &clock, duration, fails]() -> Awaitable<void> {
            ++running;
            // A second job starting before the first has left would raise this to 2.
            mostAtOnce = std::max(mostAtOnce, running);
            events.push_back(name + " starts");
            // Lowers the count on every way out, including a throw and a sleep that ends as
            // cancelled, where no end event is written.
            struct Leave {
                int& running;
                ~Leave() { --running; }
            } leave{running};
            co_await clock.sleep(duration);
            events.push_back(name + " ends");
            // Thrown after the end event, so a failing job still shows as one that ran whole.
            if (fails) throw std::runtime_error(name);
        };
    }
};

// Both kinds of queue: jobs on a strand of the queue, and jobs in their callers' tasks.
struct SerialQueueTests : ::testing::TestWithParam<bool> {
    AsyncHarness h;
    // Members are initialised in this order: the strand needs h.executor, and the queue needs both
    // inCallers and the strand.
    Strand strand = asio::make_strand(h.executor);
    bool inCallers = GetParam();
    std::unique_ptr<SerialQueue> queue =
        inCallers ? std::make_unique<SerialQueue>() : std::make_unique<SerialQueue>(strand);
    Recorder r;

    auto run(std::string name, Nanoseconds duration, bool fails = false) {
        // The job is moved out of the lambda, hence mutable. A second call of the same lambda
        // would hand on a moved-from job.
        return h.start([this, job = r.job(std::move(name), h.clock, duration, fails)]() mutable {
            return queue->run(std::move(job));
        });
    }
};

// Bool() gives false and true, so each TEST_P of this suite runs once per kind of queue, and the
// suffix tells which one failed.
INSTANTIATE_TEST_SUITE_P(Kinds, SerialQueueTests, ::testing::Bool(),
                         [](const auto& kind) { return kind.param ? "InCallersTasks" : "OnAStrand"; });

} // namespace

TEST_P(SerialQueueTests, JobsRunOneAtATimeInArrivalOrderAndEachCallerHearsItsOwnOutcome) {
    auto a = run("a", 2s);
    auto b = run("b", 1s, true);
    auto c = run("c", 1s);
    h.run();
    // The job under way no longer counts as queued, which leaves b and c.
    EXPECT_EQ(queue->queued(), 2u);
    // 2 s + 1 s + 1 s, just enough for the three jobs one after another.
    h.advance(4s);
    EXPECT_EQ(r.events,
              (std::vector<std::string>{"a starts", "a ends", "b starts", "b ends", "c starts", "c ends"}));
    EXPECT_EQ(r.mostAtOnce, 1);
    EXPECT_TRUE(a->succeeded());
    EXPECT_TRUE(b->errorAs<std::runtime_error>());
    EXPECT_TRUE(c->succeeded()) << "a failed job does not stop the queue";
}

TEST_P(SerialQueueTests, CancellingACallerWithdrawsAWaitingJobButNeverCutsARunningOne) {
    auto running = run("running", 2s);
    auto waiting = run("waiting", 1s);
    auto last = run("last", 1s);
    h.run();
    h.cancel(running);
    h.cancel(waiting);
    EXPECT_FALSE(running->done) << "its caller waits for the job under way";
    EXPECT_TRUE(waiting->wasCancelled());
    // Only "last" is left: "running" has its turn and "waiting" was withdrawn.
    EXPECT_EQ(queue->queued(), 1u);
    // 2 s for "running" and 1 s for "last". The withdrawn job takes no time and leaves no event.
    h.advance(3s);
    EXPECT_TRUE(running->succeeded());
    EXPECT_TRUE(last->succeeded());
    EXPECT_EQ(r.events,
              (std::vector<std::string>{"running starts", "running ends", "last starts", "last ends"}));
}

TEST_P(SerialQueueTests, DestroyingTheQueueFailsTheQueuedJobsAndEndsTheOneUnderWayAsItsKindDoes) {
    auto running = run("running", 2s);
    auto waiting = run("waiting", 1s);
    h.run();
    queue.reset();
    h.run();
    EXPECT_TRUE(waiting->wasCancelled());
    if (inCallers) {
        // The job under way is its caller's: it runs to its end, and nothing waits behind it.
        EXPECT_FALSE(running->done);
        h.advance(2s);
        EXPECT_TRUE(running->succeeded());
        EXPECT_EQ(r.events, (std::vector<std::string>{"running starts", "running ends"}));
    } else {
        // On a strand the job under way belongs to the queue and ends with it, in the middle of
        // its sleep: a start event but no end.
        EXPECT_TRUE(running->wasCancelled());
        EXPECT_EQ(r.events, std::vector<std::string>{"running starts"});
    }
    // Zero for both kinds: even the job that was cut short was unwound and not left hanging in its
    // sleep.
    EXPECT_EQ(r.running, 0);
}

namespace {

// A queue whose jobs run in their callers' tasks, with a caller whose job has started.
struct InCallersQueueTests : ::testing::Test {
    AsyncHarness h;
    SerialQueue queue;
    Recorder r;
};

} // namespace

TEST_F(InCallersQueueTests, ACallerCancelledDuringItsJobHearsTheOutcomeAndIsStillCancelledAfterwards) {
    // The job's sleep never sees the cancellation; the caller's first await after the job does.
    bool jobFinished = false;
    bool cancelledAfter = false;
    auto caller = h.start([&]() -> Awaitable<void> {
        co_await queue.run(r.job("job", h.clock, 2s));
        jobFinished = true;
        try {
            // Has to end at once with the cancellation that arrived during the job. The clock
            // moves only 2 s, so an undisturbed sleep would leave the caller unfinished.
            co_await h.clock.sleep(1h);
        } catch (const boost::system::system_error& error) {
            cancelledAfter = isCancellation(error);
        }
    });
    h.run();
    h.cancel(caller);
    h.advance(2s);
    EXPECT_TRUE(jobFinished);
    EXPECT_TRUE(cancelledAfter) << "a cancellation during the job is not lost";
    EXPECT_TRUE(caller->done);
}

// A job that waits again after its caller was cancelled (as a write that waits for credit before
// each part): none of its waits ends early, and the caller is cancelled once the job is done.
TEST_F(InCallersQueueTests, AJobThatWaitsManyTimesRunsWholeForACallerCancelledBetweenItsWaits) {
    std::vector<std::string> steps;
    bool cancelledAfter = false;
    auto caller = h.start([&]() -> Awaitable<void> {
        SerialQueue::Job job = [&]() -> Awaitable<void> {
            for (const auto* step : {"one", "two", "three"}) {
                co_await h.clock.sleep(1s);
                steps.push_back(step);
            }
            // The job is not told even when it asks for its own cancellation state, so work that
            // polls this state between waits runs whole too.
            steps.push_back(isCancelled(co_await asio::this_coro::cancellation_state) ? "told cancelled"
                                                                                      : "not told");
        };
        co_await queue.run(std::move(job));
        try {
            co_await h.clock.sleep(1h);
        } catch (const boost::system::system_error& error) {
            cancelledAfter = isCancellation(error);
        }
    });
    h.advance(1s);
    // At 1 s the job has done step "one" and is in its second wait, where the cancellation
    // arrives. The 2 s below cover the two waits that remain.
    h.cancel(caller);
    h.advance(2s);
    EXPECT_EQ(steps, (std::vector<std::string>{"one", "two", "three", "not told"}));
    EXPECT_TRUE(cancelledAfter) << "a cancellation during the job is not lost";
    EXPECT_TRUE(caller->done);
}

// A job that runs a job of another queue without a strand (a stream's own turn-taking inside the
// serial writer's job), its caller cancelled before the inner job starts: both run whole, and the
// cancellation is still there once the outer job is done.
TEST_F(InCallersQueueTests, AJobOfAnotherQueueInsideAJobRunsWholeAndKeepsTheCancellation) {
    SerialQueue inner;
    std::vector<std::string> steps;
    bool cancelledAfter = false;
    auto caller = h.start([&]() -> Awaitable<void> {
        SerialQueue::Job job = [&]() -> Awaitable<void> {
            co_await h.clock.sleep(1s);
            steps.push_back("outer");
            SerialQueue::Job innerJob = [&]() -> Awaitable<void> {
                co_await h.clock.sleep(1s);
                steps.push_back("inner");
                co_await h.clock.sleep(1s);
                steps.push_back("inner again");
            };
            co_await inner.run(std::move(innerJob));
            co_await h.clock.sleep(1s);
            steps.push_back("outer again");
        };
        co_await queue.run(std::move(job));
        try {
            co_await h.clock.sleep(1h);
        } catch (const boost::system::system_error& error) {
            cancelledAfter = isCancellation(error);
        }
    });
    h.advance(500ms);
    // Arrives at 0.5 s, in the outer job's first sleep. The four sleeps end at 1, 2, 3 and 4 s,
    // and the advance below takes the clock to 4.5 s.
    h.cancel(caller);
    h.advance(4s);
    EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "inner again", "outer again"}));
    EXPECT_TRUE(cancelledAfter) << "the inner job does not lose the caller's cancellation";
    EXPECT_TRUE(caller->done);
}

TEST_F(InCallersQueueTests, ACallerCancelledBeforeItCallsRunNeverStartsItsJob) {
    auto late = h.start([&]() -> Awaitable<void> {
        // By default asio throws at the next co_await of a cancelled coroutine. Turned off here,
        // as otherwise the caller could end before its call of run() was put to the test.
        co_await asio::this_coro::throw_if_cancelled(false);
        try {
            co_await h.clock.sleep(1h);
        } catch (const boost::system::system_error&) {
            // Cancelled here; the call below is made by a cancelled caller.
        }
        co_await queue.run(r.job("late", h.clock, 1s));
    });
    // Takes the caller into its long sleep, so that the cancellation finds it there and not before
    // its first step.
    h.run();
    h.cancel(late);
    EXPECT_TRUE(late->wasCancelled());
    auto next = h.start([&] { return queue.run(r.job("next", h.clock, 1s)); });
    h.advance(1s);
    EXPECT_TRUE(next->succeeded()) << "the turn was never taken";
    EXPECT_EQ(r.events, (std::vector<std::string>{"next starts", "next ends"}));
}
