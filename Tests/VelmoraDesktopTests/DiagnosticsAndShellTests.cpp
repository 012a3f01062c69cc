// The diagnostics log's recording rule and the host texts: state words, the connection JSON and the
// one JSON writer.

#include "VelmoraDesktop/DesktopShell.h"
#include "VelmoraDesktop/DiagnosticsLog.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velmora;

namespace {

// Drives the diagnostics recorder and the shell's text functions with hand-built connection states
// and compares the results with exact strings. In the recorder tests the log returned by one call
// is passed into the next call on the same recorder, so count and events build up step by step.
// The shell tests are single calls whose output depends only on their arguments. The last test
// covers equality of the system status wrapper.
ConnectionStatus status(ConnectionState state, bool blocked = false) {
    return {std::move(state), blocked};
}

// The link stays unset unless a caller passes one, and connectionJSON reports a connected phone
// without a link as wifi.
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

// The number beside each status is the count expected after it. The first connection already
// counts, giving 1. A change of the blocked flag while connected leaves it at 1, and only the
// connection after waiting and idle raises it to 2.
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
        // The clock moves on by one for each step, so the newest event must carry the final value,
        // 1006 after six steps.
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

// An empty result means there is nothing new to keep. The blocked flag is part of the comparison,
// so changing it alone gives a new log.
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
    // Each delay differs from the one before, so no status is dropped as equal. Of the events 0 to
    // 249 the newest 200 remain, which are 249 down to 50.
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
    // A log without reconnects is refused rather than read with a count of 0.
    EXPECT_FALSE(DiagnosticsLog::fromJSON(R"({"events":[]})"));
}

// Only the connected state adds a name. The retry delay, the name given to busy and the argument
// of updateRequired do not appear in the words.
TEST(DesktopShellTest, StateWords) {
    const std::vector<std::pair<ConnectionState, std::string>> cases{
        {connected("My Phone"), "connected My Phone"},
        {ConnectionState::waitingToRetry(500), "waiting"},
        {ConnectionState::attention(Attention::updateRequired("x")), "update-required"},
        {ConnectionState::attention(Attention::busy("Other")), "busy"},
        {ConnectionState::attention(Attention::revoked()), "revoked"},
        {ConnectionState::attention(Attention::switchedAway()), "switched-away"},
        {ConnectionState::idle(), "idle"},
        {ConnectionState::connecting(), "connecting"},
    };
    for (const auto& [state, text] : cases)
        EXPECT_EQ(DesktopShell::describe(state), text);
}

TEST(DesktopShellTest, ConnectionJSON) {
    struct Case {
        ConnectionState state;
        const char* phone;
        // The address in the JSON comes from here and not from the state: in the tailscale and usb
        // rows the state holds an address, yet the output is empty because none is passed.
        std::optional<std::string> address;
        const char* json;
    };
    // The android and link members are filled only for connected states, while the phone name is
    // passed separately and so still appears in the waiting row.
    const std::vector<Case> cases{
        {ConnectionState::idle(), "", std::nullopt,
         R"({"address":"","android":"","link":"","phone":"","state":"idle"})"},
        {connected("My Phone"), "My Phone", std::string("10.0.0.2"),
         R"({"address":"10.0.0.2","android":"14","link":"wifi","phone":"My Phone","state":"connected"})"},
        {connected("P", "100.101.102.103:47390", VLLinkKind(1)), "P", std::nullopt,
         R"({"address":"","android":"14","link":"tailscale","phone":"P","state":"connected"})"},
        {connected("P", "100.101.102.103:47390", VLLinkKind(2)), "P", std::nullopt,
         R"({"address":"","android":"14","link":"usb","phone":"P","state":"connected"})"},
        {ConnectionState::waitingToRetry(250), "P", std::nullopt,
         R"({"address":"","android":"","link":"","phone":"P","state":"waiting"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopShell::connectionJSON(c.state, c.phone, c.address), c.json);
}

TEST(DesktopShellTest, EncodeRepairsTextAndRefusesNumbersJSONCannotCarry) {
    // Keys come out sorted although b is given first, and the stray byte becomes the replacement
    // character.
    EXPECT_EQ(DesktopShell::encode({{"b", 1}, {"a", "x\xff"}}), "{\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
    // One NaN, even in a nested object, turns the whole result into an empty object, so the caller
    // gets valid JSON but no partial data.
    EXPECT_EQ(DesktopShell::encode({{"a", {{"z", std::nan("")}}}}), "{}");
}

// Two values are equal only if both the case and the status match: live and stale differ even with
// the same status inside.
TEST(SystemStatusAvailabilityTest, EqualByCaseAndStatus) {
    VLSystemStatus a;
    a.set_uptime_ms(5);
    VLSystemStatus b = a;
    b.set_uptime_ms(6);
    EXPECT_EQ(SystemStatusAvailability::live(a), SystemStatusAvailability::live(a));
    EXPECT_NE(SystemStatusAvailability::live(a), SystemStatusAvailability::live(b));
    EXPECT_NE(SystemStatusAvailability::live(a), SystemStatusAvailability::stale(a));
    EXPECT_EQ(SystemStatusAvailability::loading(), SystemStatusAvailability::loading());
}
