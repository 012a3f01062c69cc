/*
 * Checks when a session counts as supporting status, what a single fetch yields, how the poll loop
 * spaces its publications, and how the feature ties polling to the current session and to being
 * watched. The fetch and feature tests talk to a simulated status service, while the poll loop
 * tests supply their own fetch and publish coroutines. Time is the harness's clock, moved on by
 * the tests, which is why exact times and request counts can be expected.
 */
#include "FeatureSystemStatus/SystemStatusMacFeature.h"

#include "Support/PhoneSessionRig.h"
#include "Support/SimulatedPhoneNotifications.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

VLHelloAck ackWith(std::vector<std::string> capabilities, std::vector<std::string> serves) {
    VLHelloAck ack;
    for (auto& c : capabilities)
        ack.add_capabilities(c);
    for (auto& s : serves)
        ack.add_serves(s);
    return ack;
}

// The harness and phone live in the base class, so they exist before the service is made and
// outlast the stop() in the destructor.
struct StatusRig : PhoneSessionRig {
    std::shared_ptr<SimulatedPhoneStatus> service =
        SimulatedPhoneStatus::make(h.executor, [this] { return phone; });
    StatusRig() { installPhonePeers(*phone, {service}); }
    ~StatusRig() { service->stop(); }

    // The two optional layers mean different things: an empty outer one says the fetch was still
    // running after the wait, an empty inner one says it finished without a reading.
    std::optional<std::optional<VLSystemStatus>> fetchNow(const std::shared_ptr<PhoneSession>& session,
                                                          Nanoseconds wait = 0s) {
        auto fetched = h.start([session]() { return SystemStatusMacFeature::fetch(session, 5s); });
        h.advance(wait);
        if (!fetched->done) return std::nullopt;
        return *fetched->value;
    }
};

} // namespace

TEST(SystemStatusMacFeature, SupportNeedsTheCapabilityAndTheService) {
    StatusRig rig;
    // An empty service list doesn't rule support out, but a list that has entries must name
    // status. The capability has to match exactly, including its case.
    const std::tuple<const char*, VLHelloAck, bool> cases[] = {
        {"capability, no services listed", ackWith({"status.v1"}, {}), true},
        {"capability and service", ackWith({"status.v1"}, {"files", "status"}), true},
        {"capability, other services", ackWith({"status.v1"}, {"files"}), false},
        {"no capability", ackWith({"status"}, {"status"}), false},
        {"capability in another case", ackWith({"Status.v1"}, {}), false},
    };
    for (const auto& [name, ack, supported] : cases)
        EXPECT_EQ(SystemStatusMacFeature::supported(*rig.makeSession(ack)), supported) << name;
}

TEST(SystemStatusMacFeature, FetchGivesTheReadingOrNothing) {
    StatusRig rig;
    auto unsupported = rig.startSession(ackWith({}, {}));
    auto result = rig.fetchNow(unsupported);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    // Without support the fetch ends with nothing and never asks the phone.
    EXPECT_EQ(rig.service->requests(), 0u);

    StatusRig live;
    auto session = live.startSession(ackWith({"status.v1"}, {}));
    live.service->setBatteryPercent(42);
    auto reading = live.fetchNow(session);
    ASSERT_TRUE(reading && *reading);
    EXPECT_EQ((*reading)->battery().level_percent(), 42u);
    // Both answers end the fetch with no time passing, so a bad reply isn't held until the 5 s
    // limit.
    for (auto answer : {SimulatedPhoneStatus::Answer::error, SimulatedPhoneStatus::Answer::otherBody}) {
        live.service->setAnswer(answer);
        auto none = live.fetchNow(session);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
    live.service->setAnswer(SimulatedPhoneStatus::Answer::silence);
    // 4900 ms is just under the 5 s limit, so the outer optional is empty here. The next call
    // starts a fetch of its own and waits the full limit, which gives a finished fetch with no
    // reading.
    EXPECT_FALSE(live.fetchNow(session, 4900ms)); // still waiting
    auto late = live.fetchNow(session, 5s);
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);
}

TEST(SystemStatusMacFeature, PollPublishesAtOnceThenEveryIntervalPlusTheFetchTime) {
    AsyncHarness h;
    std::vector<std::pair<std::uint64_t, bool>> published; // time in ms, present
    int fetches = 0;
    SystemStatusMacFeature::Fetch fetch = [&]() -> Awaitable<std::optional<VLSystemStatus>> {
        ++fetches;
        co_await h.clock.sleep(1s); // the phone takes a second to answer
        if (fetches == 2) co_return std::nullopt;
        co_return VLSystemStatus{};
    };
    SystemStatusMacFeature::Publish publish = [&](std::optional<VLSystemStatus> status) -> Awaitable<void> {
        published.emplace_back(h.clock.monotonicNanos() / 1'000'000, status.has_value());
        co_return;
    };
    auto loop = h.start([&] {
        return SystemStatusMacFeature::poll(h.clock, SystemStatusMacFeature::interval, fetch, publish);
    });
    // The pause runs from the end of one round to the start of the next: a fetch ends at 1000 ms,
    // 5 s pass, the next takes 1 s and ends at 7000, and the third ends at 13000. The second
    // yields nothing, which is published as absent and doesn't stop the loop.
    h.advance(13s);
    EXPECT_EQ(published,
              (std::vector<std::pair<std::uint64_t, bool>>{{1000, true}, {7000, false}, {13000, true}}));
    h.cancel(loop);
    EXPECT_TRUE(loop->done);
    EXPECT_FALSE(loop->error);
}

TEST(SystemStatusMacFeature, CancellingDuringAFetchPublishesNothingMore) {
    AsyncHarness h;
    int published = 0;
    SystemStatusMacFeature::Fetch fetch = [&]() -> Awaitable<std::optional<VLSystemStatus>> {
        // Swallowing the cancellation makes this fetch return a status as if nothing had happened,
        // so the loop can't rely on an exception to keep it from publishing.
        try {
            co_await h.clock.sleep(1s);
        } catch (const boost::system::system_error&) {
            // A fetch that finishes normally although its task was cancelled.
        }
        co_return VLSystemStatus{};
    };
    SystemStatusMacFeature::Publish publish = [&](std::optional<VLSystemStatus>) -> Awaitable<void> {
        ++published;
        co_return;
    };
    auto loop = h.start([&] { return SystemStatusMacFeature::poll(h.clock, 5s, fetch, publish); });
    // Brings the loop into the fetch's sleep, so that the cancellation lands in the middle of a
    // fetch.
    h.run();
    h.cancel(loop);
    h.advance(2s);
    EXPECT_TRUE(loop->done);
    EXPECT_EQ(published, 0);
}

namespace {

/// The feature over a rig's phone, publishing into a broadcaster of the test's.
struct FeatureRig : StatusRig {
    std::shared_ptr<Broadcaster<SystemStatusAvailability>> out =
        std::make_shared<Broadcaster<SystemStatusAvailability>>(SystemStatusAvailability::loading());
    // The sleeper pointer owns nothing and merely points at the harness's clock, so releasing it
    // deletes nothing. That holds because the clock sits in a base class and outlives the feature.
    std::shared_ptr<SystemStatusMacFeature> feature = SystemStatusMacFeature::create(
        h.executor, {.sleeper = std::shared_ptr<Sleeper>(std::shared_ptr<Sleeper>{}, &h.clock),
                     .out = out,
                     .watching = false,
                     .log = RedactingLogger(nullptr, "test").child("status")});
    // Runs before the base destructor stops the service, so the feature closes while everything it
    // uses is still there.
    ~FeatureRig() {
        finish([this] { return feature->close(); });
    }

    template <class Body>
    void finish(Body body) {
        // The clock isn't advanced here, so a call that needed time to pass would fail the check
        // below.
        auto outcome = h.start(std::move(body));
        h.run();
        EXPECT_TRUE(outcome->done);
    }
    void session(std::shared_ptr<PhoneSession> session) {
        finish([this, session] { return feature->sessionStarted(session); });
    }
    void watch(bool on) {
        finish([this, on] { return feature->watch(on); });
    }
    // Gives 0 unless the value is Live, so expecting 42 also proves the reading isn't stale. The
    // local copy keeps the pointer from get_if valid.
    std::uint32_t battery() const {
        const auto value = out->value();
        const auto* live = std::get_if<SystemStatusAvailability::Live>(&value.value);
        return live ? live->status.battery().level_percent() : 0;
    }
};

} // namespace

TEST(SystemStatusMacFeature, PollsTheCurrentSessionOnlyWhileWatched) {
    FeatureRig rig;
    rig.service->setBatteryPercent(42);
    auto session = rig.startSession(ackWith({"status.v1"}, {}));
    rig.session(session);
    rig.h.advance(10s);
    // Not watched: nothing is asked and nothing published.
    EXPECT_EQ(rig.service->requests(), 0u);
    EXPECT_EQ(rig.out->value(), SystemStatusAvailability::loading());

    // Watching starts a poll at once, with the first request made before the call's run ends; the
    // second follows one interval later.
    rig.watch(true);
    EXPECT_EQ(rig.service->requests(), 1u);
    EXPECT_EQ(rig.battery(), 42u);
    rig.h.advance(SystemStatusMacFeature::interval);
    EXPECT_EQ(rig.service->requests(), 2u);

    rig.watch(false);
    rig.h.advance(3 * SystemStatusMacFeature::interval);
    EXPECT_EQ(rig.service->requests(), 2u);
    // Turning watching off leaves the last reading Live, unlike ending the session, which makes it
    // Stale.
    EXPECT_EQ(rig.battery(), 42u);
}

TEST(SystemStatusMacFeature, AnEndedSessionOrAStopLeavesTheLastReadingStale) {
    FeatureRig rig;
    rig.service->setBatteryPercent(42);
    // Here watching comes before the session, the reverse of the test above, and polling starts
    // all the same.
    rig.watch(true);
    auto session = rig.startSession(ackWith({"status.v1"}, {}));
    rig.session(session);
    EXPECT_EQ(rig.battery(), 42u);

    // A null session means there is none now: the 42 is kept but moves from Live to Stale, and
    // requests cease.
    rig.session(nullptr);
    const auto ended = rig.out->value();
    const auto* stale = std::get_if<SystemStatusAvailability::Stale>(&ended.value);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status.battery().level_percent(), 42u);
    const auto asked = rig.service->requests();
    rig.h.advance(3 * SystemStatusMacFeature::interval);
    EXPECT_EQ(rig.service->requests(), asked);

    rig.session(rig.startSession(ackWith({}, {})));
    EXPECT_EQ(rig.out->value(), SystemStatusAvailability::unsupported());

    rig.session(session);
    EXPECT_EQ(rig.battery(), 42u);
    rig.finish([&] { return rig.feature->stop(); });
    EXPECT_TRUE(std::holds_alternative<SystemStatusAvailability::Stale>(rig.out->value().value));
    // Stopped, it polls no more, whatever it is told.
    rig.watch(true);
    rig.session(session);
    rig.h.advance(3 * SystemStatusMacFeature::interval);
    // The one extra request came when the first session was handed back before the stop. Neither
    // the unsupported session nor anything after the stop added to it.
    EXPECT_EQ(rig.service->requests(), asked + 1);
}
