/*
 * Runs add and update from several threads against one registry, then loads the file through a
 * second registry and compares the two lists. Within a round the threads perform the same kind of
 * change on different phones, and the kind rotates from round to round. The comparison waits until
 * the threads are joined, so both lists are settled by then.
 */
#include "DeviceRegistryTestSupport.h"

#include <thread>

using namespace velmora;
using velmora::test::makePhone;

namespace {
using RegistryStressTest = velmora::test::RegistryFixture;
}

// Writers on several threads: whatever order their writes finish in, the file always ends up holding
// the newest list, never an older snapshot.
TEST_F(RegistryStressTest, ConcurrentWritesLeaveTheNewestListInTheFile) {
    auto registry = open();
    constexpr int kThreads = 6;
    constexpr int kRounds = 25;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Steps of 40 give the six threads the first bytes 0, 40, 80, 120, 160 and 200, so
                // their 32-byte fingerprints do not overlap.
                const auto phone = makePhone(static_cast<std::uint8_t>(t * 40));
                if (round % 3 == 0) {
                    registry->add(phone, Bytes(32, static_cast<std::uint8_t>(t)));
                } else if (round % 3 == 1) {
                    registry->update(phone.deviceID, [&](PairedPhone& p) {
                        p.addresses = PairedPhone::merged({std::to_string(round)},
                                                          p.addresses.value_or(std::vector<std::string>{}));
                    });
                } else {
                    registry->update(phone.deviceID, [&](PairedPhone& p) {
                        p.controlPort = static_cast<std::uint16_t>(round);
                    });
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        ASSERT_EQ(open()->all(), registry->all()) << "round " << round;
    }
    // However many writes collided, no temporary or set-aside file may remain.
    EXPECT_EQ(entries(), std::vector<std::string>{"phones.json"});
}
