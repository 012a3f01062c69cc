/*
 * Pins down two small value types. A dial target is a host and port, a service name or USB, and
 * its text, equality and hash must take account of both the kind and its payload, so that targets
 * can be used as keys in hashed containers. A link speed is worked out from a packet size and an
 * optional speed code, and can also be found from its raw number, printed and ordered.
 */
#include "VelmoraSession/DialTarget.h"
#include "VelmoraSession/UsbLinkSpeed.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace velmora;

TEST(DialTarget, DescribesEachCaseWithoutBrackets) {
    EXPECT_EQ(DialTarget::hostPort({"fe80::1%wlan0", 47390}).description(), "fe80::1%wlan0:47390");
    EXPECT_EQ(DialTarget::hostPort({"10.0.0.5", 7000}).description(), "10.0.0.5:7000");
    EXPECT_EQ(DialTarget::service("Pixel").description(), "bonjour:Pixel");
    EXPECT_EQ(DialTarget::usb().description(), "usb");
}

TEST(DialTarget, EqualityAndHashingFollowTheCaseAndPayload) {
    const std::hash<DialTarget> hash;
    EXPECT_EQ(DialTarget::service("Pixel"), DialTarget::service("Pixel"));
    EXPECT_EQ(hash(DialTarget::service("Pixel")), hash(DialTarget::service("Pixel")));
    EXPECT_EQ(DialTarget::usb(), DialTarget::usb());
    EXPECT_EQ(hash(DialTarget::usb()), hash(DialTarget::usb()));
    // The same text in another case never makes the targets equal.
    EXPECT_NE(DialTarget::service("10.0.0.5:7000"), DialTarget::hostPort({"10.0.0.5", 7000}));
    // One differing field is enough to make two addresses unequal: first the port, then the host.
    EXPECT_NE(DialTarget::hostPort({"10.0.0.5", 7000}), DialTarget::hostPort({"10.0.0.5", 7001}));
    EXPECT_NE(DialTarget::hostPort({"10.0.0.5", 7000}), DialTarget::hostPort({"10.0.0.6", 7000}));

    std::unordered_set<DialTarget> set{DialTarget::service("a"), DialTarget::hostPort({"a", 1}),
                                       DialTarget::usb()};
    // The service and the address share the text "a", so three entries show that the kind counts
    // as well as the text.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.contains(DialTarget::hostPort({"a", 1})));
    EXPECT_FALSE(set.contains(DialTarget::hostPort({"a", 2})));
}

TEST(UsbLinkSpeed, FromPacketSizeAndSpeedCode) {
    struct Case {
        int packet;
        std::optional<int> code;
        std::optional<UsbLinkSpeed> speed;
    };
    // The code matters only at packet size 1024: 5 gives super10, 6 gives super20, and a missing
    // code or 7 falls back to super5. At 64 the code 6 changes nothing. Sizes 0, 256 and 2048 give
    // no speed, even with a code as in {0, 5}.
    const Case cases[] = {
        {1024, std::nullopt, UsbLinkSpeed::super5},
        {1024, 5, UsbLinkSpeed::super10},
        {1024, 6, UsbLinkSpeed::super20},
        {1024, 7, UsbLinkSpeed::super5},
        {64, 6, UsbLinkSpeed::full},
        {512, std::nullopt, UsbLinkSpeed::high},
        {256, std::nullopt, std::nullopt},
        {0, 5, std::nullopt},
        {2048, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(usbLinkSpeed(c.packet, c.code), c.speed) << c.packet;
}

TEST(UsbLinkSpeed, RawValuesLabelsAndOrder) {
    EXPECT_EQ(usbLinkSpeedFromRaw(480), UsbLinkSpeed::high);
    EXPECT_EQ(usbLinkSpeedFromRaw(10000), UsbLinkSpeed::super10);
    // A raw number must match exactly: 481 is not rounded down to 480.
    EXPECT_EQ(usbLinkSpeedFromRaw(481), std::nullopt);
    EXPECT_EQ(label(UsbLinkSpeed::full), "12 Mb/s (USB 1.1)");
    EXPECT_EQ(label(UsbLinkSpeed::high), "480 Mb/s (USB 2.0)");
    EXPECT_EQ(label(UsbLinkSpeed::super5), "5 Gb/s (USB 3)");
    EXPECT_EQ(label(UsbLinkSpeed::super20), "20 Gb/s (USB 3)");
    EXPECT_LT(UsbLinkSpeed::full, UsbLinkSpeed::high);
    EXPECT_LT(UsbLinkSpeed::super5, UsbLinkSpeed::super10);
    EXPECT_LT(UsbLinkSpeed::super10, UsbLinkSpeed::super20);
}
