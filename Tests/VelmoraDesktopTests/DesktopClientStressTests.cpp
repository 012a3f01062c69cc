// The desktop client's lifecycle driven from several host threads at once over a pool of threads,
// against the simulated phone over TLS: the turns keep connections from being built over each other
// and, once the calls have ended, one connection (or none) is left with a status that says so.

#include "DesktopScenarioRig.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

bool isConnected(const ConnectionStatus& status) {
    return status.state.is<ConnectionState::Connected>();
}

} // namespace

TEST(DesktopClientStressTest, LifecycleCallsFromManyThreadsTakeTurns) {
    DesktopScenario rig({}, 6);
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    auto statuses = rig.watch(rig.client->statusUpdates());
    auto sessions = rig.watch(rig.client->sessionReadyUpdates());
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->watchSystemStatus(true); }));

    std::vector<std::thread> hosts;
    for (int h = 0; h < 3; ++h)
        hosts.emplace_back([&rig, id = phone->deviceID, h] {
            for (int i = 0; i < 6; ++i) {
                switch ((h + i) % 4) {
                case 0:
                    EXPECT_TRUE(rig.run([c = rig.client, id]() { return c->connect(id); }, 30s));
                    break;
                case 1:
                    EXPECT_TRUE(rig.run([c = rig.client]() { return c->disconnect(); }, 30s));
                    break;
                case 2:
                    EXPECT_TRUE(rig.run([c = rig.client]() { return c->mirrorStats(); }, 30s));
                    break;
                default:
                    // The synchronous reads a host makes from its own threads meanwhile.
                    (void)rig.client->status();
                    (void)rig.client->currentSession();
                    (void)rig.client->diagnosticsJSON();
                    rig.client->mirrorPresented(1, 1);
                    rig.client->input().action(GlobalAction::home);
                    break;
                }
            }
        });
    for (auto& host : hosts)
        host.join();

    // Whatever happened before, a last connect leaves one session with the phone.
    ASSERT_TRUE(rig.connect(phone->deviceID));
    ASSERT_TRUE(statuses->waitForAny(isConnected, 20s));
    EXPECT_TRUE(rig.server.waitUntil([&] {
        auto current = rig.server.phone();
        return current && !current->streamEnded();
    }));
    ASSERT_TRUE(rig.run([c = rig.client]() { return c->disconnect(); }, 30s));
    EXPECT_FALSE(rig.client->currentSession());
    EXPECT_FALSE(isConnected(rig.client->status()));
    EXPECT_EQ(sessions->latest(), false);
}
