#include "VelmoraCrypto/RealtimeCounter.h"
#include "VelmoraCrypto/RealtimeOpener.h"
#include "VelmoraCrypto/RealtimeSealer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace velmora;

TEST(RealtimeCounter, TwoThreadsGetDistinctValues) {
    RealtimeCounter counter;
    std::vector<std::uint64_t> a, b;
    std::thread first([&] {
        for (int i = 0; i < 1'000; ++i)
            a.push_back(counter.next());
    });
    std::thread second([&] {
        for (int i = 0; i < 1'000; ++i)
            b.push_back(counter.next());
    });
    first.join();
    second.join();
    std::set<std::uint64_t> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    EXPECT_EQ(all.size(), 2'000u);
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), 2'000u);
}

// The pattern of a session: several senders share one sealer and one counter; every datagram they
// produce opens once on the other side.
TEST(RealtimeSealer, SharedBetweenSendingThreads) {
    const auto key =
        DirectionKey::make(std::vector<std::uint8_t>(16, 3), std::vector<std::uint8_t>(4, 4)).value();
    RealtimeSealer sealer(key);
    RealtimeCounter counter;
    std::vector<Bytes> sent[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            const Bytes payload(100, static_cast<std::uint8_t>(t));
            for (int i = 0; i < 1'000; ++i)
                sent[t].push_back(sealer.seal(RtType::inputBatch, counter.next(), payload, RtStream::mirror));
        });
    }
    for (auto& thread : threads)
        thread.join();

    RealtimeOpener opener(key);
    for (int t = 0; t < 2; ++t) {
        for (const auto& datagram : sent[t]) {
            const auto result = opener.open(datagram);
            ASSERT_EQ(result.status, OpenStatus::ok);
            ASSERT_EQ(result.plaintext, Bytes(100, static_cast<std::uint8_t>(t)));
        }
    }
    EXPECT_EQ(opener.stats(), OpenStats{});
}
