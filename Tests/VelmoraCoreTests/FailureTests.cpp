/*
 * Checks how failures are sorted into kinds and how far a cancellation may travel. The cases throw
 * real exceptions into the absorbing, capturing and top-level handlers, then compare the log lines
 * or the classified codes. Cancellation is the odd one out: absorbing and capturing let it
 * through, while the top-level handler logs it like any other failure. Coroutine cases are started
 * on a harness, and their outcome is read after run().
 */
#include "VelmoraCore/Failure.h"
#include "VelmoraCore/RecordingLogSink.h"

#include "Support/AsyncTesting.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velmora;
using velmora::test::AsyncHarness;

namespace {

// An error of the caller's own, which only the caller knows how to judge.
struct TypedError {
    int code = 0;
};

// Takes body by value so that the coroutine frame owns it. Being a coroutine, it raises whatever
// body throws when the result is awaited, inside captureFailure, and not at the call.
Awaitable<int> failing(std::function<int()> body) {
    co_return body();
}

Awaitable<void> cancelledWork() {
    throwCancelled();
    // Not reached, but it makes this function a coroutine, so the cancellation is raised where the
    // work is awaited and not where it is called.
    co_return;
}

struct FailureTests : ::testing::Test {
    // Declared before log, which is initialised from it. The tests keep this handle to read back
    // what log wrote.
    std::shared_ptr<RecordingLogSink> sink = std::make_shared<RecordingLogSink>();
    RedactingLogger log{sink, "t"};
};

} // namespace

TEST_F(FailureTests, AbsorbingLogsOneLineWithTheKindAndCodeButLetsCancellationThrough) {
    const struct {
        const char* name;
        std::function<void()> fail;
        const char* line; // nothing: the failure passes through
    } cases[] = {
        {"cancellation", [] { throwCancelled(); }, nullptr},
        {"system error", [] { throw std::system_error(EACCES, std::generic_category()); },
         "W t thing.failed at=3 error=system code=13"},
        {"asio error", [] { throw boost::system::system_error(asio::error::connection_reset); },
         "W t thing.failed at=3 error=system code=104"},
        {"out of memory", [] { throw std::bad_alloc(); }, "W t thing.failed at=3 error=outOfMemory"},
        {"anything else, its text never logged", [] { throw std::runtime_error("secret text"); },
         "W t thing.failed at=3 error=unexpected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sink gathers the lines of all the cases, so each case measures growth from here and
        // not an absolute count.
        const auto before = sink->lines().size();
        bool passed = false;
        try {
            try {
                c.fail();
            } catch (...) {
                // Gets no exception as an argument, so it has to be called while one is being
                // handled. Whatever it lets through lands in the outer catch.
                absorbFailure(log, "thing.failed", LogField::count("at", 3));
            }
        } catch (const boost::system::system_error& error) {
            passed = isCancellation(error);
        }
        const auto lines = sink->lines();
        if (c.line) {
            EXPECT_FALSE(passed);
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back(), c.line);
        } else {
            EXPECT_TRUE(passed) << "a cancellation is never absorbed";
            EXPECT_EQ(lines.size(), before);
        }
    }
}

TEST_F(FailureTests, CapturingKeepsTheResultOrTheFailureAndClassifiesItButLetsCancellationThrough) {
    const struct {
        const char* name;
        std::function<int()> body;
        std::optional<FailureCode> code; // nothing: the work succeeded, or its failure passed through
        bool passes = false;             // the failure passes through captureFailure
    } cases[] = {
        {"success", [] { return 7; }, std::nullopt},
        {"system error", []() -> int { throw std::system_error(EACCES, std::generic_category()); },
         FailureCode{FailureKind::system, EACCES}},
        {"boost system error",
         []() -> int { throw boost::system::system_error(asio::error::connection_reset); },
         FailureCode{FailureKind::system, ECONNRESET}},
        {"out of memory", []() -> int { throw std::bad_alloc(); }, FailureCode{FailureKind::outOfMemory}},
        {"a typed error", []() -> int { throw TypedError{5}; }, FailureCode{FailureKind::unexpected}},
        {"cancellation", []() -> int { throwCancelled(); }, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncHarness h;
        // The coroutine refers to c and h, so run() has to finish it within this iteration.
        auto outcome = h.start(
            [&]() -> Awaitable<Captured<int>> { co_return co_await captureFailure(failing(c.body)); });
        h.run();
        ASSERT_TRUE(outcome->done);
        // Success and cancellation both have no code, and this flag tells them apart. It is tested
        // first because a cancelled case has no value for the checks below.
        if (c.passes) {
            EXPECT_TRUE(outcome->wasCancelled()) << "a cancellation is never kept";
            continue;
        }
        ASSERT_TRUE(outcome->value);
        const auto& captured = *outcome->value;
        if (!c.code) {
            ASSERT_TRUE(captured.has_value());
            EXPECT_EQ(*captured, 7);
            continue;
        }
        ASSERT_FALSE(captured.has_value());
        EXPECT_EQ(classifyFailure(captured.error()), *c.code);
        // Classification reduces a TypedError to "unexpected", so this case also rethrows the kept
        // exception to show that its type and its code 5 survived.
        if (c.code->kind == FailureKind::unexpected) {
            try {
                std::rethrow_exception(captured.error());
            } catch (const TypedError& error) {
                EXPECT_EQ(error.code, 5) << "the caller still catches its own error by name";
            } catch (...) {
                ADD_FAILURE() << "the typed error was not kept as it was";
            }
        }
    }
}

TEST_F(FailureTests, CapturingWorkWithoutAValueKeepsOnlyWhetherItFailed) {
    AsyncHarness h;
    bool ran = false;
    auto work = [&]() -> Awaitable<void> {
        ran = true;
        co_return;
    };
    auto fine =
        h.start([&]() -> Awaitable<bool> { co_return (co_await captureFailure(work())).has_value(); });
    h.run();
    // A capture that never awaited the work would also report success, hence the separate flag.
    EXPECT_TRUE(ran);
    ASSERT_TRUE(fine->value);
    EXPECT_TRUE(*fine->value);

    // The captured result is ignored on purpose: the cancellation has to leave captureFailure as
    // an exception and end the caller.
    auto cancelled = h.start([&]() -> Awaitable<void> { co_await captureFailure(cancelledWork()); });
    h.run();
    EXPECT_TRUE(cancelled->wasCancelled());
}

TEST_F(FailureTests, ACancellationKeptElsewhereClassifiesAsCancelled) {
    std::exception_ptr cancelled;
    try {
        throwCancelled();
    } catch (...) {
        // Absorbing and capturing do not keep a cancellation, but an exception_ptr taken by hand
        // can, so classification needs a kind for it.
        cancelled = std::current_exception();
    }
    EXPECT_EQ(classifyFailure(cancelled), FailureCode{FailureKind::cancelled});
}

TEST_F(FailureTests, AtTheTopOfAThreadEvenACancellationIsLoggedAndNothingEscapes) {
    try {
        throwCancelled();
    } catch (...) {
        // An exception that leaves a thread's function ends the process, so here a cancellation is
        // logged and not passed on.
        logUnhandled(log, "queue.work_failed");
    }
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"W t queue.work_failed error=cancelled"});
}

TEST_F(FailureTests, RepeatedFailuresAreLoggedAtPowersOfTwo) {
    RepeatedFailure failures;
    std::vector<std::uint64_t> logged;
    // record() gives a count only when the failure is due for logging. Of 20 failures those are 1,
    // 2, 4, 8 and 16, as the next would be 32, while count() still reaches 20.
    for (int i = 0; i < 20; ++i)
        if (const auto count = failures.record()) logged.push_back(count);
    EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 2, 4, 8, 16}));
    EXPECT_EQ(failures.count(), 20u);
}
