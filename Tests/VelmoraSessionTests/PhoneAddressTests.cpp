#include "VelmoraSession/PhoneAddress.h"

#include <gtest/gtest.h>

using namespace velmora;

TEST(PhoneAddress, ParseTable) {
    using R = std::optional<HostPort>;
    const std::pair<const char*, R> cases[] = {
        {"phone.local", HostPort{"phone.local", 47390}},
        {"192.168.1.20:5000", HostPort{"192.168.1.20", 5000}},
        {"  \t192.168.1.20 \t", HostPort{"192.168.1.20", 47390}},
        {"\xC2\xA0"
         "192.168.1.20"
         "\xE3\x80\x80",
         HostPort{"192.168.1.20", 47390}},
        {"192.168.1.20\n", std::nullopt},
        {"192.168.1.20:0", std::nullopt},
        {"192.168.1.20:-0", std::nullopt},
        {"192.168.1.20:65536", std::nullopt},
        {"192.168.1.20:65535", HostPort{"192.168.1.20", 65535}},
        {"192.168.1.20:", std::nullopt},
        {":5000", std::nullopt},
        {"192.168.1.20:+80", HostPort{"192.168.1.20", 80}},
        {"192.168.1.20:8x", std::nullopt},
        {"fe80::1%wlan0", HostPort{"fe80::1%wlan0", 47390}},
        {"[fe80::1]:5000", HostPort{"fe80::1", 5000}},
        {"[fe80::1]", HostPort{"fe80::1", 47390}},
        {"[fe80::1]5000", std::nullopt},
        {"[fe80::1", std::nullopt},
        {"[]:5000", std::nullopt},
        {"[]", std::nullopt},
        {"my phone", std::nullopt},
        {"my\xE2\x80\xA8phone", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(PhoneAddress::parse(input), expected) << input;
}

TEST(PhoneAddress, TailscaleTable) {
    const std::pair<const char*, bool> cases[] = {
        {"100.64.0.1", true},        {"100.127.255.255", true},   {"100.63.255.255", false},
        {"100.128.0.1", false},      {"10.0.0.1", false},         {"100..64.1.1", true},
        {"100.64.1.1:47390", false}, {"FD7A:115C:A1E0::5", true}, {"phone.tailnet-1.ts.net", true},
        {"PHONE.TS.NET", true},      {"ts.net", false},           {"100.64.1.256", false},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(PhoneAddress::isTailscale(input), expected) << input;
}
