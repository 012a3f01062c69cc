/*
 * Uses the logger and the recording sink from several threads at once and looks for what a race
 * would spoil: a second none() instance, lost lines, or one thread's lines out of order. The
 * threads are joined before the final checks read the results.
 */
#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraCore/RedactingLogger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;

TEST(RedactingLogger, NoneIsMadeOnceUnderConcurrentFirstUse) {
    // Sized up front, as each thread writes only its own slot and growth would move the slots.
    std::vector<const RedactingLogger*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &RedactingLogger::none(); });
    for (auto& t : threads)
        t.join();
    for (const auto* p : seen)
        EXPECT_EQ(p, seen.front());
}

TEST(RecordingLogSink, KeepsEveryLineFromConcurrentLoggers) {
    const auto sink = std::make_shared<RecordingLogSink>();
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&sink, t] {
            const auto log = RedactingLogger(sink, "t").child(std::to_string(t));
            for (int i = 0; i < kPerThread; ++i)
                log.info("tick-\xC3\xA9", LogField::count("i", i));
        });
    }
    // A reader copying the lines meanwhile sees them only grow.
    threads.emplace_back([&sink] {
        std::size_t seen = 0;
        // Ends only when all 4 * 500 = 2000 lines are in, so a lost line shows as a test that
        // hangs.
        while (seen < std::size_t{kThreads * kPerThread}) {
            const std::size_t now = sink->lines().size();
            EXPECT_GE(now, seen);
            seen = now;
        }
    });
    for (auto& t : threads)
        t.join();
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), std::size_t{kThreads * kPerThread});
    // Per thread, lines arrive in the order written; each thread segments with its own iterator.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        const int t = line[4] - '0';
        EXPECT_EQ(line, "I t." + std::to_string(t) + " tick-\xC3\xA9 i=" + std::to_string(next[t]++));
    }
}
