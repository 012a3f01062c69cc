// The rate-limited line on the manual clock: what a flood of occurrences writes, counted in the sink.

#include "VelmoraCore/ManualClock.h"
#include "VelmoraCore/RateLimitedLog.h"
#include "VelmoraCore/RecordingLogSink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// The log's clock lambda captures this, so a Rig must stay where it was built: a copy's log would
// go on reading the first Rig's clock.
struct Rig {
    ManualClock clock;
    std::shared_ptr<RecordingLogSink> sink = std::make_shared<RecordingLogSink>();
    RateLimitedLog log{RedactingLogger(sink, "t"), [this] { return clock.monotonicNanos(); }, 10s};
};

} // namespace

TEST(RateLimitedLog, AFloodWritesTheFirstLineThenOneCountPerInterval) {
    struct Case {
        const char* name;
        int perStep; // occurrences at each step
        std::chrono::milliseconds step;
        int steps;
        std::vector<std::string> lines;
    };
    // The first step runs without an advance, so 25,000 steps of 1 ms cover 0 to 24,999 ms. Lines
    // fall at 0, 10,000 and 20,000 ms, and each later one carries the 9,999 occurrences since the
    // line before. The last 4,999 show up nowhere, because a count goes out only with the next
    // admitted line.
    const Case cases[] = {
        {"one burst at one instant", 100'000, 0ms, 1, {"W t q.full n=1"}},
        {"a burst, then one after the interval", 1, 10s, 2, {"W t q.full n=1", "W t q.full n=1"}},
        {"one a millisecond for 25 s",
         1,
         1ms,
         25'000,
         {"W t q.full n=1", "W t q.full n=1 suppressed=9999", "W t q.full n=1 suppressed=9999"}},
        {"a thousand a second for 3 s", 1'000, 1s, 3, {"W t q.full n=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (int s = 0; s < c.steps; ++s) {
            if (s > 0) rig.clock.advance(c.step);
            for (int i = 0; i < c.perStep; ++i)
                rig.log.warn("q.full", LogField::count("n", 1));
        }
        EXPECT_EQ(rig.sink->lines(), c.lines);
    }
}

TEST(RateLimitedLog, TheNextLineAfterAQuietSpellCarriesTheCountAndAdmitSaysWhenToWrite) {
    Rig rig;
    EXPECT_EQ(rig.log.admit(), 0) << "the first occurrence is written";
    // Within the interval admit gives -1 and raises the suppressed count, so 41 calls leave 41.
    // The info call an hour later writes that number and sets the count back to 0.
    for (int i = 0; i < 41; ++i)
        EXPECT_EQ(rig.log.admit(), -1);
    EXPECT_EQ(rig.log.suppressed(), 41u);
    rig.clock.advance(1h);
    rig.log.info("probe.junk");
    EXPECT_EQ(rig.sink->lines(), (std::vector<std::string>{"I t probe.junk suppressed=41"}));
    EXPECT_EQ(rig.log.suppressed(), 0u);
}
