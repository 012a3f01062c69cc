// The status poll against the simulated phone over real TLS on 127.0.0.1, in real time (with a short
// pace so the test stays quick).

#include "FeatureSystemStatus/SystemStatusMacFeature.h"

#include "Support/LivePhoneRig.h"
#include "Support/SimulatedPhoneNotifications.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

TEST(SystemStatusEndToEnd, StatusAppearsGoesStaleAndComesBack) {
    LivePhoneRig rig;
    auto service = SimulatedPhoneStatus::make(rig.bulk.executor(), [&] { return rig.server.phone(); });
    installPhonePeers(rig.server, {service});
    auto session = rig.connect();
    ASSERT_TRUE(session);
    ASSERT_TRUE(SystemStatusMacFeature::supported(*session));

    PeerState state;
    std::vector<std::optional<std::uint32_t>> published; // battery level, or absent
    // The 300 ms limit is what turns a silent phone into an absent reading while the test waits.
    SystemStatusMacFeature::Fetch fetch = [session]() {
        return SystemStatusMacFeature::fetch(session, 300ms);
    };
    SystemStatusMacFeature::Publish publish = [&](std::optional<VLSystemStatus> status) -> Awaitable<void> {
        // published is touched only inside change() and the waitUntil() condition, so the poll and
        // the waiting test share it through state.
        state.change([&] {
            published.push_back(status ? std::optional(status->battery().level_percent()) : std::nullopt);
        });
        co_return;
    };
    auto poll = Task::spawn(rig.context.get_executor(), [&]() {
        return SystemStatusMacFeature::poll(SystemSleeper::shared(), 50ms, fetch, publish);
    });
    auto seen = [&](std::optional<std::uint32_t> value) {
        // Only the newest entry counts, so repeats of an older reading do no harm: 77 may come
        // again before 76. The empty check guards back() before the first publication.
        return state.waitUntil([&] { return !published.empty() && published.back() == value; });
    };
    service->setBatteryPercent(77);
    EXPECT_TRUE(seen(77));
    service->setAnswer(SimulatedPhoneStatus::Answer::silence);
    EXPECT_TRUE(seen(std::nullopt));
    service->setAnswer(SimulatedPhoneStatus::Answer::status);
    service->setBatteryPercent(76);
    EXPECT_TRUE(seen(76));
    // The poll uses fetch, publish and the locals they capture by reference, so it has to end
    // before this scope does.
    rig.runToEnd([&]() { return poll.cancelAndJoin(); });
    EXPECT_TRUE(poll.done());
    service->stop();
}
