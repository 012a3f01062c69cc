/*
 * Pins down small types that the transport code shares: how its errors compare and print, which
 * fingerprints each kind of trust accepts, and what a byte stream reports as its remote host by
 * default. The tests are independent of each other and run no asynchronous work; they build
 * values, question them and compare the answers. Fingerprints come from one helper that fills
 * every byte alike and can change a single one, so a trust test can place a difference where it
 * wants.
 */
#include "Support/AsyncTesting.h"
#include "VelmoraTransport/ByteStream.h"
#include "VelmoraTransport/PeerTrust.h"
#include "VelmoraTransport/TransportError.h"

#include <gtest/gtest.h>

#include <vector>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// A differingValue of 0 means no difference, so this cannot make a fingerprint whose one odd byte
// is zero.
Fingerprint fingerprintOf(std::uint8_t fill, std::size_t differingIndex = 0,
                          std::uint8_t differingValue = 0) {
    std::array<std::uint8_t, Fingerprint::size> bytes{};
    bytes.fill(fill);
    if (differingValue != 0) bytes[differingIndex] = differingValue;
    return Fingerprint(bytes);
}

} // namespace

// Two connect failures with different reasons are unequal, so a test that expects one must give
// the exact reason text.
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
    // The text is the bare case name, and only connectFailed adds a colon and its reason; reason()
    // is empty for a closed error.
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
    // The fingerprint offered is a separate object with the same bytes, so acceptance goes by
    // value.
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
    // A missing predicate must refuse the peer, not let it through or fail when called.
    EXPECT_FALSE(PeerTrust::custom(nullptr).accepts(fingerprintOf(0x11))) << "no predicate trusts nobody";

    const auto any = PeerTrust::acceptAnyAndRecord();
    EXPECT_EQ(any.kind(), PeerTrust::Kind::acceptAnyAndRecord);
    for (std::uint8_t fill : {0x00, 0x11, 0xFF})
        EXPECT_TRUE(any.accepts(fingerprintOf(fill)));
}

TEST(ByteStreamTests, RemoteHostIsAbsentUnlessTheStreamKnowsOne) {
    // Overrides what a stream must provide and leaves remoteHost out, so the call below reaches
    // the base class's own answer.
    struct Minimal final : ByteStream {
        Awaitable<std::optional<Bytes>> read() override { co_return std::nullopt; }
        Awaitable<void> write(Bytes) override { co_return; }
        void close() override {}
        std::optional<Fingerprint> peerFingerprint() const override { return std::nullopt; }
    } stream;
    EXPECT_EQ(stream.remoteHost(), std::nullopt);
}
