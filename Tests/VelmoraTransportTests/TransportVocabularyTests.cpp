#include "Support/AsyncTesting.h"
#include "VelmoraTransport/ByteStream.h"
#include "VelmoraTransport/OnceFlag.h"
#include "VelmoraTransport/PeerTrust.h"
#include "VelmoraTransport/TransportError.h"
#include "VelmoraTransport/TransportTimeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

Fingerprint fingerprintOf(std::uint8_t fill, std::size_t differingIndex = 0,
                          std::uint8_t differingValue = 0) {
    std::array<std::uint8_t, Fingerprint::size> bytes{};
    bytes.fill(fill);
    if (differingValue != 0) bytes[differingIndex] = differingValue;
    return Fingerprint(bytes);
}

} // namespace

TEST(TransportErrorTests, EqualityComparesTheCaseAndTheConnectFailedReason) {
    EXPECT_EQ(TransportError::closed(), TransportError::closed());
    EXPECT_EQ(TransportError::connectFailed("refused"), TransportError::connectFailed("refused"));
    EXPECT_NE(TransportError::connectFailed("refused"), TransportError::connectFailed("unreachable"));
    EXPECT_NE(TransportError::closed(), TransportError::timedOut());
    EXPECT_NE(TransportError::untrustedPeer(), TransportError::localNetworkDenied());
}

TEST(TransportErrorTests, TextIsTheCaseNameAndTheDialersReason) {
    const struct {
        TransportError error;
        TransportError::Code code;
        const char* text;
    } cases[] = {
        {TransportError::connectFailed("not resolved: bonjour"), TransportError::Code::connectFailed,
         "connectFailed: not resolved: bonjour"},
        {TransportError::closed(), TransportError::Code::closed, "closed"},
        {TransportError::timedOut(), TransportError::Code::timedOut, "timedOut"},
        {TransportError::untrustedPeer(), TransportError::Code::untrustedPeer, "untrustedPeer"},
        {TransportError::localNetworkDenied(), TransportError::Code::localNetworkDenied,
         "localNetworkDenied"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_STREQ(c.error.what(), c.text);
    }
    EXPECT_EQ(TransportError::connectFailed("x").reason(), "x");
    EXPECT_EQ(TransportError::closed().reason(), "");
}

TEST(PeerTrustTests, PinnedAcceptsOnlyTheExpectedFingerprint) {
    const auto expected = fingerprintOf(0xAB);
    const auto trust = PeerTrust::pinned(expected);
    EXPECT_EQ(trust.kind(), PeerTrust::Kind::pinned);
    EXPECT_EQ(trust.expected(), expected);
    EXPECT_TRUE(trust.accepts(fingerprintOf(0xAB)));
    // Differences at the first byte, in the middle and at the last byte are all refused.
    for (std::size_t index : {std::size_t{0}, std::size_t{16}, Fingerprint::size - 1})
        EXPECT_FALSE(trust.accepts(fingerprintOf(0xAB, index, 0x01))) << index;
}

TEST(PeerTrustTests, CustomAsksThePredicateAndAcceptAnyAcceptsEverything) {
    const auto custom = PeerTrust::custom([](const Fingerprint& f) { return f.bytes()[0] == 0x11; });
    EXPECT_EQ(custom.kind(), PeerTrust::Kind::custom);
    EXPECT_FALSE(custom.expected().has_value());
    EXPECT_TRUE(custom.accepts(fingerprintOf(0x11)));
    EXPECT_FALSE(custom.accepts(fingerprintOf(0x12)));
    EXPECT_FALSE(PeerTrust::custom(nullptr).accepts(fingerprintOf(0x11))) << "no predicate trusts nobody";

    const auto any = PeerTrust::acceptAnyAndRecord();
    EXPECT_EQ(any.kind(), PeerTrust::Kind::acceptAnyAndRecord);
    for (std::uint8_t fill : {0x00, 0x11, 0xFF})
        EXPECT_TRUE(any.accepts(fingerprintOf(fill)));
}

TEST(OnceFlagTests, ExactlyOneOfManyRacingThreadsFires) {
    for (int round = 0; round < 20; ++round) {
        OnceFlag flag;
        std::atomic<int> winners{0};
        std::barrier start(4);
        std::vector<std::jthread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (flag.fire()) ++winners;
            });
        threads.clear();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_FALSE(flag.fire());
    }
}

TEST(ByteStreamTests, RemoteHostIsAbsentUnlessTheStreamKnowsOne) {
    struct Minimal final : ByteStream {
        Awaitable<std::optional<Bytes>> read() override { co_return std::nullopt; }
        Awaitable<void> write(Bytes) override { co_return; }
        void close() override {}
        std::optional<Fingerprint> peerFingerprint() const override { return std::nullopt; }
    } stream;
    EXPECT_EQ(stream.remoteHost(), std::nullopt);
}

struct TransportTimeoutTests : ::testing::Test {
    AsyncHarness harness;
};

TEST_F(TransportTimeoutTests, ValueBeforeTheDeadlineCancelsTheSleep) {
    auto outcome = harness.start([&]() -> Awaitable<int> {
        co_return co_await withTimeout(5s, harness.clock, [&]() -> Awaitable<int> {
            co_await harness.clock.sleep(1s);
            co_return 42;
        });
    });
    harness.advance(1s);
    ASSERT_TRUE(outcome->succeeded());
    EXPECT_EQ(*outcome->value, 42);
    EXPECT_EQ(harness.clock.pendingSleepers(), 0u) << "the deadline's sleep was cancelled";
}

TEST_F(TransportTimeoutTests, FailureBeforeTheDeadlineIsTheOperationsOwn) {
    auto outcome = harness.start([&]() -> Awaitable<void> {
        co_await withTimeout(5s, harness.clock, [&]() -> Awaitable<void> {
            co_await harness.clock.sleep(1s);
            throw TransportError::closed();
        });
    });
    harness.advance(10s);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->errorAs<TransportError>(), TransportError::closed());
}

TEST_F(TransportTimeoutTests, DeadlineCancelsTheOperationAndThrowsTimedOutOnceItHasEnded) {
    bool operationEnded = false;
    std::optional<Resumer<void>> stubborn;
    auto outcome = harness.start([&]() -> Awaitable<void> {
        co_await withTimeout(5s, harness.clock, [&]() -> Awaitable<void> {
            struct Ended {
                bool& flag;
                ~Ended() { flag = true; }
            } ended{operationEnded};
            // An operation that does not react to cancellation: it ends only when resumed.
            auto setup = [&](const Resumer<void>& r) { stubborn = r; };
            co_await suspend<void>(std::move(setup), [](const Resumer<void>&) {});
        });
    });
    harness.advance(5s);
    EXPECT_FALSE(outcome->done) << "the caller waits for the operation to end";
    ASSERT_TRUE(stubborn);
    stubborn->resume();
    harness.run();
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(operationEnded);
    EXPECT_EQ(outcome->errorAs<TransportError>(), TransportError::timedOut());
}
