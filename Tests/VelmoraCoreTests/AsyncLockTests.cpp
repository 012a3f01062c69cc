// The first-come-first-served lock: who gets the turn, in which order, when holders end in every
// way and waiters are cancelled before, at and after the moment their turn comes.

#include "VelmoraCore/AsyncLock.h"
#include "VelmoraCore/Promise.h"

#include "Support/AsyncTesting.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::test;

namespace {

/// One step of a case. Each is followed by running everything ready, unless `together` puts the
/// next step in the same moment.
struct Step {
    enum Kind { start, finish, fail, cancel } kind;
    char who;
    bool together = false;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    /// Who got the turn, in order.
    std::string turns;
    /// Whose operation ended cancelled.
    std::set<char> cancelled;
};

/// Contenders that take the turn, note it, and hold it until the test finishes (or fails) their work.
struct Contenders {
    AsyncHarness& h;
    AsyncLock lock;
    std::string turns;
    std::map<char, Promise<void>> work;
    std::map<char, std::shared_ptr<bool>> cancelled;
    std::map<char, Task> tasks;

    void apply(const Step& step) {
        switch (step.kind) {
        case Step::start: {
            work.emplace(step.who, Promise<void>());
            auto ended = std::make_shared<bool>(false);
            cancelled.emplace(step.who, ended);
            auto body = [this, who = step.who, job = work.at(step.who), ended]() -> Awaitable<void> {
                try {
                    auto turn = co_await lock.acquire();
                    turns += who;
                    co_await job.take();
                } catch (const boost::system::system_error& error) {
                    *ended = isCancellation(error);
                } catch (const std::runtime_error&) {
                    // The holder's own failure: the turn passes on all the same.
                }
            };
            tasks.emplace(step.who, Task::spawn(h.executor, std::move(body)));
            break;
        }
        case Step::finish:
            work.at(step.who).resolve();
            break;
        case Step::fail:
            work.at(step.who).fail(std::make_exception_ptr(std::runtime_error("holder failed")));
            break;
        case Step::cancel:
            tasks.at(step.who).cancel();
            break;
        }
    }
};

Step start(char who) {
    return {Step::start, who};
}
Step finish(char who, bool together = false) {
    return {Step::finish, who, together};
}
Step fail(char who) {
    return {Step::fail, who};
}
Step cancel(char who) {
    return {Step::cancel, who};
}

} // namespace

TEST(AsyncLock, TurnsGoInTheOrderAskedAndPassOnHoweverTheHolderEnds) {
    const std::vector<Case> cases = {
        {"turns follow the order of asking",
         {start('A'), start('B'), start('C'), finish('A'), finish('B'), finish('C')},
         "ABC",
         {}},
        {"a holder that fails passes the turn on",
         {start('A'), start('B'), fail('A'), finish('B')},
         "AB",
         {}},
        {"a cancelled holder passes the turn on",
         {start('A'), start('B'), cancel('A'), finish('B')},
         "AB",
         {'A'}},
        {"a cancelled waiter is skipped and the others keep their order",
         {start('A'), start('B'), start('C'), start('D'), cancel('C'), finish('A'), finish('B'), finish('D')},
         "ABD",
         {'C'}},
        {"the next in line cancelled: the one after it is next",
         {start('A'), start('B'), start('C'), cancel('B'), finish('A'), finish('C')},
         "AC",
         {'B'}},
        // The turn is handed to B before B's task hears of its cancellation: B holds it, and its next
        // await ends it and hands it to C.
        {"a waiter cancelled as its turn is handed takes it and passes it on",
         {start('A'), start('B'), start('C'), finish('A', true), cancel('B'), finish('C')},
         "ABC",
         {'B'}},
        {"with every waiter gone the lock is free for the next one",
         {start('A'), start('B'), start('C'), cancel('B'), cancel('C'), finish('A'), start('D'), finish('D')},
         "AD",
         {'B', 'C'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncHarness h;
        Contenders contenders{h};
        for (const auto& step : c.steps) {
            contenders.apply(step);
            if (!step.together) h.run();
        }
        EXPECT_EQ(contenders.turns, c.turns);
        for (const auto& [who, ended] : contenders.cancelled)
            EXPECT_EQ(*ended, c.cancelled.contains(who)) << who;
        EXPECT_FALSE(contenders.lock.locked());
        EXPECT_EQ(contenders.lock.waiting(), 0u);
    }
}

TEST(AsyncLock, ATurnReleasedEarlyOrMovedPassesOnOnceAndMayOutliveItsLock) {
    AsyncHarness h;
    auto lock = std::make_unique<AsyncLock>();
    std::optional<AsyncLock::Turn> held;
    auto first = h.start([&]() -> Awaitable<void> { held.emplace(co_await lock->acquire()); });
    std::string order;
    auto second = h.start([&]() -> Awaitable<void> {
        auto turn = co_await lock->acquire();
        order += 'B';
    });
    h.run();
    ASSERT_TRUE(first->succeeded());
    EXPECT_FALSE(second->done);

    AsyncLock::Turn moved = std::move(*held);
    held.reset(); // the moved-from guard passes nothing on
    h.run();
    EXPECT_FALSE(second->done);
    moved.release();
    moved.release();
    EXPECT_FALSE(moved.holds());
    h.run();
    EXPECT_EQ(order, "B");
    EXPECT_FALSE(lock->locked());

    // A guard still held when its lock goes keeps the shared state alive.
    auto last = h.start([&]() -> Awaitable<void> { held.emplace(co_await lock->acquire()); });
    h.run();
    ASSERT_TRUE(last->succeeded());
    lock.reset();
    held.reset();
}
