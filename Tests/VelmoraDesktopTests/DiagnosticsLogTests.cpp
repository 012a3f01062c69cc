// The diagnostics log's recording rule and its JSON.

#include "VelmoraDesktop/DiagnosticsLog.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velmora;

namespace {

// Checks the recorder as a chain, where each returned log becomes the input of the next call, and
// then the log's JSON in both directions. The helpers build the statuses. Reconnect counts, event
// order and event texts are compared after the calls.
ConnectionStatus status(ConnectionState state, bool blocked = false) {
    return {std::move(state), blocked};
}

ConnectionState connected(std::string name = "Pixel", std::string address = "192.168.1.5:47390",
                          std::optional<VLLinkKind> link = std::nullopt) {
    PhoneInfo info;
    info.name = std::move(name);
    info.osVersion = "14";
    info.route = Route::manual;
    info.address = std::move(address);
    info.link = link;
    return ConnectionState::connected(info);
}

} // namespace

// The count rises on a change into connected, not on every connected status: the blocked variant
// directly after the first connection leaves it at 1.
TEST(DiagnosticsRecorderTest, CountsConnectionsAfterStatusesThatWereNot) {
    DiagnosticsRecorder recorder;
    DiagnosticsLog log;
    const std::vector<std::pair<ConnectionStatus, std::int64_t>> steps{
        {status(ConnectionState::connecting()), 0},
        {status(connected()), 1},
        {status(connected(), true), 1},
        {status(ConnectionState::waitingToRetry(250)), 1},
        {status(ConnectionState::idle()), 1},
        {status(connected()), 2},
    };
    std::int64_t now = 1000;
    for (const auto& [s, reconnects] : steps) {
        // Each call must return a log here, because every step differs from the one before it. A
        // repeated status would give none and stop the test.
        auto next = recorder.record(log, s, "Pixel", ++now);
        ASSERT_TRUE(next);
        log = *next;
        EXPECT_EQ(log.reconnects, reconnects) << s.diagnostic();
    }
    EXPECT_EQ(log.events.size(), steps.size());
    EXPECT_EQ(log.events.front().at, now);
    EXPECT_EQ(log.events.front().text, "Pixel: " + status(connected()).diagnostic());
    EXPECT_EQ(log.events.back().text, "Pixel: connecting");
}

// The repeat is ignored although its time differs, so time plays no part in the comparison.
TEST(DiagnosticsRecorderTest, AnEqualStatusAddsNothing) {
    DiagnosticsRecorder recorder;
    auto log = recorder.record({}, status(ConnectionState::idle()), "P", 1);
    ASSERT_TRUE(log);
    EXPECT_FALSE(recorder.record(*log, status(ConnectionState::idle()), "P", 2));
    EXPECT_TRUE(recorder.record(*log, status(ConnectionState::idle(), true), "P", 3));
}

TEST(DiagnosticsRecorderTest, KeepsTheNewest200EventsNewestFirst) {
    DiagnosticsRecorder recorder;
    DiagnosticsLog log;
    // The result is dereferenced without a check, which relies on i making every status different
    // from the last.
    for (int i = 0; i < 250; ++i)
        log = *recorder.record(log, status(ConnectionState::waitingToRetry(i)), "P", i);
    ASSERT_EQ(log.events.size(), 200u);
    EXPECT_EQ(log.events.front().text, "P: retry in 249 ms");
    EXPECT_EQ(log.events.back().text, "P: retry in 50 ms");
}

TEST(DiagnosticsLogTest, JSONHasSortedKeysAndReadsBack) {
    DiagnosticsLog log{2, {{7, "P: idle"}}};
    EXPECT_EQ(log.toJSON(), R"({"events":[{"at":7,"text":"P: idle"}],"reconnects":2})");
    EXPECT_EQ(DiagnosticsLog::fromJSON(log.toJSON()), log);
    EXPECT_EQ(DiagnosticsLog().toJSON(), R"({"events":[],"reconnects":0})");
    // Both members are required: an events list alone does not make a log.
    EXPECT_FALSE(DiagnosticsLog::fromJSON(R"({"events":[]})"));
}
