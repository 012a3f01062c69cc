// Copies of one shared message body used on many threads at once: reading and encoding the shared
// body while other copies change themselves, and the one owner left after copies on other threads
// were dropped changing the body in place. Run again under ThreadSanitizer.

#include "VelmoraProtocol/NotificationMessages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

VLNotificationPayload payload() {
    VLNotificationPayload p;
    p.set_key("k");
    p.set_title("title");
    p.set_picture_jpeg(std::string(4096, '\x5A'));
    return p;
}

TEST(SharedMessageConcurrency, CopiesOnManyThreadsStayIndependent) {
    const SharedNotificationPayload original(payload());
    const auto originalBytes = encodeMessage(*original);
    constexpr int threads = 8;
    constexpr int rounds = 200;
    std::vector<std::thread> workers;
    std::vector<int> mismatches(threads, 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                SharedNotificationPayload copy = original;
                if (encodeMessage(*copy) != originalBytes) ++mismatches[t];
                copy.mutate().set_title("thread " + std::to_string(t));
                if (copy->title() != "thread " + std::to_string(t)) ++mismatches[t];
                SharedNotificationPayload second = copy;
                second.mutate().set_key(std::to_string(round));
                if (copy->key() != "k") ++mismatches[t];
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_EQ(encodeMessage(*original), originalBytes);
}

TEST(SharedMessageConcurrency, SoleRemainingOwnerChangesTheBodyInPlace) {
    for (int round = 0; round < 100; ++round) {
        SharedNotificationPayload kept(payload());
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([copy = kept]() mutable {
                volatile std::uint64_t posted = copy->post_time_ms();
                (void)posted;
                copy = SharedNotificationPayload{};
            });
        }
        for (auto& reader : readers)
            reader.join();
        const auto* before = &kept.get();
        kept.mutate().set_post_time_ms(static_cast<std::uint64_t>(round) + 1);
        EXPECT_EQ(&kept.get(), before);
        EXPECT_EQ(kept->post_time_ms(), static_cast<std::uint64_t>(round) + 1);
    }
}

} // namespace
} // namespace velmora
