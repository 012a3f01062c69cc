/*
 * Checks how typed phone addresses are read, by running tables of inputs through three functions:
 * parsing into host and port, trimming white space, and recognising Tailscale addresses. The
 * inputs sit on the edges of the accepted ranges, one step inside and one step outside. The
 * functions are called without shared state, so a row can be added or removed without affecting
 * the others.
 */
#include "VelmoraSession/PhoneAddress.h"

#include <gtest/gtest.h>

using namespace velmora;

TEST(PhoneAddress, ParseTable) {
    using R = std::optional<HostPort>;
    // Without a port the result gets 47390; an explicit one must lie in 1 to 65535, and a leading
    // plus is accepted. Several colons without brackets are read as a bare IPv6 host, so a port
    // there needs the bracketed form. A trailing line feed is refused although other white space
    // is trimmed. The split literals are needed because a hex escape swallows following hex
    // digits: \xA0 directly before 1 would become one escape.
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
        // E2 80 opens U+2000–U+200A only when a continuation byte 80–8A follows: here it is "0".
        {"10.0.0.5:4739\xE2\x80"
         "0",
         std::nullopt},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(PhoneAddress::parse(input), expected) << input;
}

// Every white-space character the trim knows, and byte sequences one byte away from one, at both
// ends of a word.
TEST(PhoneAddress, TrimTakesExactlyTheWhiteSpaceCharacters) {
    struct Case {
        const char* name;
        // A std::string and not a C string, because one case contains a NUL and has to be built
        // with an explicit length of 3.
        std::string bytes;
        bool space;     // without line breaks
        bool lineBreak; // taken only with line breaks
    };
    const Case cases[] = {
        {"space", " ", true, false},
        {"tab", "\t", true, false},
        {"line feed", "\n", false, true},
        {"carriage return", "\r", false, true},
        {"U+00A0", "\xC2\xA0", true, false},
        {"U+0085", "\xC2\x85", false, true},
        {"U+1680", "\xE1\x9A\x80", true, false},
        {"U+2000", "\xE2\x80\x80", true, false},
        {"U+200A", "\xE2\x80\x8A", true, false},
        {"U+2028", "\xE2\x80\xA8", false, true},
        {"U+2029", "\xE2\x80\xA9", false, true},
        {"U+202F", "\xE2\x80\xAF", true, false},
        {"U+205F", "\xE2\x81\x9F", true, false},
        {"U+3000", "\xE3\x80\x80", true, false},
        // Not white space.
        {"U+200B zero width space", "\xE2\x80\x8B", false, false},
        {"U+00A1", "\xC2\xA1", false, false},
        {"U+1681", "\xE1\x9A\x81", false, false},
        {"U+3001", "\xE3\x80\x81", false, false},
        {"E2 80 then an ASCII digit",
         "\xE2\x80"
         "0",
         false, false},
        {"E2 80 then DEL", "\xE2\x80\x7F", false, false},
        {"E2 80 then NUL", std::string("\xE2\x80\0", 3), false, false},
        {"E1 9A then an ASCII byte",
         "\xE1\x9A"
         "A",
         false, false},
        {"E2 81 then an ASCII byte",
         "\xE2\x81"
         "A",
         false, false},
        {"C2 then an ASCII byte",
         "\xC2"
         "A",
         false, false},
    };
    for (const auto& c : cases) {
        const std::string padded = c.bytes + "word" + c.bytes;
        for (const bool lineBreaks : {false, true}) {
            // For the line feed, the padded word comes back unchanged in the first pass and as the
            // bare word in the second. Sequences that are not white space must come back whole in
            // both, with no byte cut off.
            const bool trimmed = c.space || (lineBreaks && c.lineBreak);
            EXPECT_EQ(PhoneAddress::trimSpace(padded, lineBreaks), trimmed ? "word" : padded)
                << c.name << (lineBreaks ? " with line breaks" : "");
        }
    }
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
