// The realtime queue's thread: the raised priority it runs at, and the one line a process that may not
// raise it writes.

#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraTransport/RealtimeQueue.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

using namespace velmora;

namespace {

int callingThreadNice() {
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

} // namespace

TEST(RealtimeQueueTests, ItsThreadRunsAtTheInteractivePriorityOrSaysWhyNot) {
    // Whether this process may raise a thread's priority, asked on a thread of the test's own.
    int refused = 0;
    std::thread([&] { refused = RealtimeQueue::raiseCallingThread(); }).join();

    auto sink = std::make_shared<RecordingLogSink>();
    RealtimeQueue queue("test.rt", RedactingLogger(sink, "rt"));
    const int nice = queue.sync([] { return callingThreadNice(); });
    const auto lines = sink->lines();
    const bool saidSo = std::ranges::any_of(lines, [](const std::string& line) {
        return line.find("queue.priority_refused") != std::string::npos;
    });
    if (refused == 0) {
        EXPECT_EQ(nice, RealtimeQueue::interactiveNice);
        EXPECT_FALSE(saidSo);
    } else {
        EXPECT_NE(nice, RealtimeQueue::interactiveNice);
        EXPECT_TRUE(saidSo) << "a refusal is logged once, with its code";
    }
    // The thread that made the queue keeps its own priority.
    EXPECT_NE(callingThreadNice(), RealtimeQueue::interactiveNice);
}
