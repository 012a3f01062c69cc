// The link manager against the phone's side of link resumption over in-memory links, on the manual
// clock: which link a stream is opened and kept on (the flap rule, preferences), switching, the
// retry back-off, and what it does with links the phone refuses.

#include "Support/AsyncTesting.h"
#include "Support/LinkPhone.h"
#include "Support/MemoryLinkDialer.h"
#include "Support/MemoryStream.h"
#include "VelmoraSession/BulkLinkPolicy.h"
#include "VelmoraSession/LinkManager.h"
#include "VelmoraTransport/TransportError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

const VLLinkKind wifi = v1::WIFI;
const VLLinkKind usb = v1::USB;

using FakeLinkDialer = MemoryLinkDialer;

// The harness comes first because the clock, phone, dialer and manager are built from it; being
// first, it is also destroyed last.
struct LinkManagerTests : ::testing::Test {
    AsyncHarness harness;
    // An aliasing pointer with an empty owner: it points at the harness's clock but never deletes
    // it, so it is valid only while the harness lives.
    std::shared_ptr<ManualClock> clock{std::shared_ptr<void>{}, &harness.clock};
    LinkPhone phone{harness.executor, harness.clock, harness.clock};
    std::shared_ptr<FakeLinkDialer> dialer = std::make_shared<FakeLinkDialer>(harness, phone);
    std::shared_ptr<LinkManager> links =
        LinkManager::create(harness.executor, dialer, clock, clock, std::make_shared<SystemRandom>(),
                            LinkPolicy(), RedactingLogger::none());

    // The manager closes first, then the streams and the phone, and the harness runs after each
    // step while the members still exist, since the closing tasks use them.
    ~LinkManagerTests() override {
        auto closed = harness.start([this] { return links->close(); });
        harness.run();
        for (auto& stream : opened)
            stream->close();
        phone.closeAll();
        harness.run();
    }

    void set(VLLinkKind kind, bool up) {
        harness.start([this, kind, up] { return links->setAvailable(kind, up); });
        harness.run();
    }
    // The stream, or the failure, of one openStream. (Taken into a named local inside the task: a
    // result built from a co_await that throws is not safe to emplace with GCC 12.)
    std::shared_ptr<Outcome<std::shared_ptr<ResumableStream>>> open(bool control = true) {
        auto outcome = std::make_shared<Outcome<std::shared_ptr<ResumableStream>>>();
        harness.start([this, control, outcome]() -> Awaitable<void> {
            try {
                auto stream = co_await links->openStream(control);
                outcome->value = stream;
            } catch (...) {
                outcome->error = std::current_exception();
            }
            outcome->done = true;
        });
        harness.run();
        if (outcome->succeeded()) opened.push_back(*outcome->value);
        return outcome;
    }

    std::vector<std::shared_ptr<ResumableStream>> opened;
};

} // namespace

// Wi-Fi counts as available from the start (other tests open over it with nothing set), so it is
// switched off here to leave no link at all.
TEST_F(LinkManagerTests, NoUsableLinkFailsWithoutDialing) {
    set(wifi, false);
    auto none = open();
    EXPECT_EQ(none->errorAs<LinkError>(), LinkError::noLink());

    harness.start([this] { return links->setUSBPreferred(false); });
    set(usb, true);
    auto unpreferred = open();
    EXPECT_EQ(unpreferred->errorAs<LinkError>(), LinkError::noLink()) << "USB is not used when not preferred";
    EXPECT_TRUE(dialer->dials.empty());
}

TEST_F(LinkManagerTests, APhoneWithoutLinkResumptionEndsTheOpenAtOnce) {
    phone.refuse(v1::INVALID_ARGUMENT);
    set(usb, true);
    auto legacy = open();
    EXPECT_EQ(legacy->errorAs<LinkError>(), LinkError::legacyPhone());
    // The dials are kept by link kind, so one entry means that only USB was dialed and Wi-Fi,
    // though available, was not tried.
    EXPECT_EQ(dialer->dials.size(), 1u) << "no further candidate after the refusal";
    EXPECT_TRUE(dialer->links.back().local->isClosed());
}

TEST_F(LinkManagerTests, TheWifiHostIsPublishedOnlyOnceThePhoneAcceptedTheLink) {
    phone.refuse(v1::BUSY);
    auto refused = open();
    EXPECT_EQ(refused->errorAs<LinkError>(), LinkError::rejected(v1::BUSY));
    EXPECT_EQ(links->wifiHost(), std::nullopt);
    EXPECT_TRUE(dialer->links.back().local->isClosed()) << "a refused link is closed";

    dialer->garbled.insert(wifi);
    auto broken = open();
    EXPECT_FALSE(broken->succeeded());
    EXPECT_TRUE(dialer->links.back().local->isClosed()) << "a link whose handshake failed is closed too";
    EXPECT_EQ(links->wifiHost(), std::nullopt);
    dialer->garbled.clear();

    phone.refuse(std::nullopt);
    auto accepted = open();
    ASSERT_TRUE(accepted->succeeded()) << describe(accepted->error);
    EXPECT_EQ(links->wifiHost(), "192.0.2.7");
    EXPECT_EQ(links->activeLink(), wifi);
}

TEST_F(LinkManagerTests, StreamsFollowUsbAndAFlappingUsbLinkOnlyOnceItIsStable) {
    auto control = open();
    ASSERT_TRUE(control->succeeded());
    EXPECT_EQ(links->activeLink(), wifi);

    set(usb, true); // first time up: no flapping
    EXPECT_EQ(links->activeLink(), usb);
    EXPECT_EQ((*control->value)->paths().open, (std::set<VLLinkKind>{wifi, usb})) << "Wi-Fi stands by";

    set(usb, false);
    EXPECT_EQ(links->activeLink(), wifi) << "switched back over the standby path";
    EXPECT_EQ((*control->value)->paths().open, std::set<VLLinkKind>{wifi})
        << "the unusable USB path is dropped";

    harness.advance(1500ms);
    set(usb, true); // back after 1.5 s: flapping
    EXPECT_EQ(links->activeLink(), wifi);
    // USB has to stay up for a full 1,000 ms before the stream moves back: at 999 ms it is still
    // on Wi-Fi, and one more millisecond switches it.
    harness.advance(999ms);
    EXPECT_EQ(links->activeLink(), wifi);
    harness.advance(1ms);
    EXPECT_EQ(links->activeLink(), usb) << "stable for 1 s";

    // Bulk streams may be told to stay on Wi-Fi.
    harness.start([this] { return links->setBulkPrefersWifi(true); });
    auto bulk = open(false);
    ASSERT_TRUE(bulk->succeeded());
    harness.run();
    EXPECT_EQ((*bulk->value)->paths().active, wifi);
    // The active link does not follow the bulk stream: it still reads USB while that stream runs
    // on Wi-Fi.
    EXPECT_EQ(links->activeLink(), usb);
}

TEST_F(LinkManagerTests, FailedSwitchesAreRetriedWithADoublingDelay) {
    auto control = open();
    ASSERT_TRUE(control->succeeded());
    // USB starts to fail only after the stream stands on Wi-Fi, so every USB dial below is an
    // attempt to switch, not to open.
    dialer->failing.insert(usb);
    set(usb, true);
    // With the delays expected below, the dials fall at 0, 250, 750, 1,750, 3,750 and 5,750 ms
    // after USB came up, so 6 s hold six dials and the five gaps between them.
    harness.advance(6s);
    const auto& times = dialer->dials[usb];
    ASSERT_GE(times.size(), 6u);
    // The dial times are in nanoseconds, so the gaps are divided down to milliseconds.
    std::vector<std::uint64_t> gaps;
    for (std::size_t i = 1; i < 6; ++i)
        gaps.push_back((times[i] - times[i - 1]) / 1'000'000);
    EXPECT_EQ(gaps, (std::vector<std::uint64_t>{250, 500, 1'000, 2'000, 2'000}));
    EXPECT_EQ(links->activeLink(), wifi) << "the stream stays where it was";

    dialer->failing.clear();
    // The next dial is due 2,000 ms after the one at 5,750, at 7,750 ms; advancing to 8,000 takes
    // it in, and this time it succeeds.
    harness.advance(2s);
    EXPECT_EQ(links->activeLink(), usb);
}

TEST(BulkLinkPolicyTests, WifiWinsOnlyWhenItsUsableRateExceedsTheUsbLink) {
    struct Case {
        std::optional<UsbLinkSpeed> usb;
        std::optional<double> wifi;
        bool expected;
    };
    // Neighbouring rows hold the limit from both sides: against high speed Wi-Fi loses at 875 and
    // wins at 876, against full speed it loses at 31.25 and wins at 31.5. An unknown USB speed, or
    // a Wi-Fi rate that is missing, zero, negative or NaN, leaves bulk data on USB.
    const Case cases[] = {
        {UsbLinkSpeed::high, 875, false},
        {UsbLinkSpeed::high, 876, true},
        {std::nullopt, 5000, false},
        {UsbLinkSpeed::full, std::nullopt, false},
        {UsbLinkSpeed::full, 0, false},
        {UsbLinkSpeed::full, -3, false},
        {UsbLinkSpeed::full, 31.25, false},
        {UsbLinkSpeed::full, 31.5, true},
        {UsbLinkSpeed::super20, 2500, false},
        {UsbLinkSpeed::super5, 2501, true},
        {UsbLinkSpeed::full, std::nan(""), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BulkLinkPolicy::prefersWifi(c.usb, c.wifi), c.expected)
            << (c.wifi ? *c.wifi : -1) << " Mbit/s over " << (c.usb ? static_cast<int>(*c.usb) : 0);

    struct Packet {
        int length, packetSize;
        bool expected;
    };
    // A positive length that divides evenly into packets needs the extra empty packet, as 512 over
    // 512 does; 1,000 over 512 leaves 488 bytes, a short packet that ends the transfer by itself.
    // 16,384 needs none although it is 32 full packets, while 16,383 over 1 still does. A length
    // or packet size of zero gives no.
    const Packet packets[] = {{512, 512, true}, {16'384, 512, false}, {1'024, 0, false},
                              {0, 512, false},  {1'000, 512, false},  {16'383, 1, true}};
    for (const auto& p : packets)
        EXPECT_EQ(AccessoryTransfers::needsZeroLengthPacket(p.length, p.packetSize), p.expected)
            << p.length << " / " << p.packetSize;
}
