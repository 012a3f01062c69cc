#include "VelmoraCore/Failure.h"
#include "VelmoraCore/RecordingLogSink.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velmora;

namespace {

struct FailureTests : ::testing::Test {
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
        const auto before = sink->lines().size();
        bool passed = false;
        try {
            try {
                c.fail();
            } catch (...) {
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

TEST_F(FailureTests, AtTheTopOfAThreadEvenACancellationIsLoggedAndNothingEscapes) {
    try {
        throwCancelled();
    } catch (...) {
        logUnhandled(log, "queue.work_failed");
    }
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"W t queue.work_failed error=cancelled"});
}

TEST_F(FailureTests, RepeatedFailuresAreLoggedAtPowersOfTwo) {
    RepeatedFailure failures;
    std::vector<std::uint64_t> logged;
    for (int i = 0; i < 20; ++i)
        if (const auto count = failures.record()) logged.push_back(count);
    EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 2, 4, 8, 16}));
    EXPECT_EQ(failures.count(), 20u);
}
