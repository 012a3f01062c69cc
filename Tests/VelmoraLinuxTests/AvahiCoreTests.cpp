/*
 * Exercises AvahiCore in two halves: its text and address helpers are called directly with literal
 * input, while its table is filled by hand through store, remove and forgetAll. A table key is
 * interface index, protocol (0 for IPv4, 1 for IPv6) and service name, so one name can own several
 * entries. The tests then read the table back through addresses, services and the streams from
 * browse. Those streams are read with a time limit, so a missing publication fails a test instead
 * of hanging it.
 */
#include "VelmoraLinux/AvahiCore.h"

#include "AsyncTestSupport.h"

#include <avahi-common/strlst.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// An Avahi TXT list holding the items in the given order, each exactly its bytes.
struct TxtList {
    explicit TxtList(const std::vector<std::string>& items) {
        // avahi_string_list_add_arbitrary puts the new item at the head and returns the new head,
        // so walking backwards leaves the list in the order of `items`.
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const std::uint8_t*>(it->data()),
                                                   it->size());
    }
    ~TxtList() { avahi_string_list_free(list); }
    // A copy would hold the same list pointer and free it a second time.
    TxtList(const TxtList&) = delete;
    TxtList& operator=(const TxtList&) = delete;
    // Null is Avahi's empty list. The initializer runs before the constructor body, so the first
    // add starts from it.
    AvahiStringList* list = nullptr;
};

AvahiCore::Entry entry(std::string host, std::uint16_t port, std::map<std::string, std::string> txt = {},
                       bool linkLocal = false) {
    const bool ipv4 = host.find(':') == std::string::npos;
    return AvahiCore::Entry{std::move(txt), HostPort{std::move(host), port}, linkLocal, ipv4};
}

// The name of interface index 1, which is the loopback on Linux, or an empty string when that
// index has no name.
std::string loopbackName() {
    char name[IF_NAMESIZE] = {};
    return if_indextoname(1, name) != nullptr ? std::string(name) : std::string();
}

} // namespace

TEST(AvahiCoreText, DecodesUTF8ReplacingEachMaximalInvalidPart) {
    const std::string fffd = "\xEF\xBF\xBD";
    // E2 82 is a valid start of a three-byte sequence, so it counts as one part. ED allows only 80
    // to 9F next, so in ED A0 80 each byte is an invalid part of its own. The literal "a\xFF" "b"
    // is split because the hex escape would otherwise take in the b.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Pixel 8", "Pixel 8"},
        {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB1", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB1"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xE2\x82", fffd},                              // truncated sequence: one replacement
        {"\xC0\xAF", fffd + fffd},                       // overlong: each byte
        {"\xED\xA0\x80", fffd + fffd + fffd},            // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"\x80x", fffd + "x"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(AvahiCore::decodeUTF8(in), out);
}

TEST(AvahiCoreText, TakesABufferUpToItsFirstZeroByte) {
    const char withZero[8] = {'1', '0', '.', '0', '\0', 'x', 'y', 'z'};
    EXPECT_EQ(AvahiCore::string(withZero), "10.0");
    // No terminator here, so the read has to stop at the array's size.
    const char withoutZero[3] = {'a', 'b', 'c'};
    EXPECT_EQ(AvahiCore::string(withoutZero), "abc");
}

TEST(AvahiCoreText, ParsesTxtItems) {
    struct Case {
        std::vector<std::string> items;
        std::map<std::string, std::string> pairs;
    };
    // An item splits at its first '=', one without '=' gets an empty value, one with an empty key
    // is dropped, and a repeated key keeps its last value. The explicit lengths carry bytes past a
    // NUL into the std::string.
    const std::vector<Case> cases = {
        {{"a=b=c", "flag", "=x", ""}, {{"a", "b=c"}, {"flag", ""}}},
        {{"k=1", "k=2"}, {{"k", "2"}}},
        {{"v=1", "t=0a1b", "ps=deadbeef"}, {{"v", "1"}, {"t", "0a1b"}, {"ps", "deadbeef"}}},
        {{"Key= spaced value "}, {{"Key", " spaced value "}}},
        {{std::string("n=\xFF", 3)}, {{"n", "\xEF\xBF\xBD"}}},
        {{std::string("z=a\0b", 5)}, {{"z", std::string("a\0b", 3)}}}, // the byte length, not up to a NUL
    };
    for (const auto& c : cases) {
        TxtList txt(c.items);
        EXPECT_EQ(AvahiCore::dictionary(txt.list), c.pairs);
    }
    EXPECT_TRUE(AvahiCore::dictionary(nullptr).empty());
}

TEST(AvahiCoreAddresses, HostTextOfEachKindOfAddress) {
    // The expected scope suffix is this machine's own name for index 1, the index passed in the
    // fe80 cases below.
    const std::string lo = loopbackName();
    ASSERT_FALSE(lo.empty());
    using R = AvahiCore::ResolvedHost;
    EXPECT_EQ(AvahiCore::resolvedHost("10.0.0.5", true, 3), (R{"10.0.0.5", false, true}));
    // IPv4 link-local text needs no interface scope, so the link-local flag stays false.
    EXPECT_EQ(AvahiCore::resolvedHost("169.254.3.4", true, 3), (R{"169.254.3.4", false, true}));
    EXPECT_EQ(AvahiCore::resolvedHost("2001:db8::7", false, 1), (R{"2001:db8::7", false, false}));
    EXPECT_EQ(AvahiCore::resolvedHost("fd00::1", false, 1), (R{"fd00::1", false, false}));
    EXPECT_EQ(AvahiCore::resolvedHost("fe80::1", false, 1), (R{"fe80::1%" + lo, true, false}));
    EXPECT_EQ(AvahiCore::resolvedHost("FE80::1C2", false, 1), (R{"FE80::1C2%" + lo, true, false}));
    // Without a usable interface name an fe80 address can't be scoped, so there is no result
    // rather than an unscoped host.
    EXPECT_EQ(AvahiCore::resolvedHost("fe80::1", false, -1), std::nullopt);
    EXPECT_EQ(AvahiCore::resolvedHost("fe80::1", false, 99999), std::nullopt) << "an index without a name";
}

TEST(AvahiCoreAddresses, RanksIPv4ThenIPv6ThenLinkLocalWithoutRepeats) {
    AvahiCore core(1s);
    core.store({2, 0, "Phone"}, entry("10.0.0.5", 47390));
    core.store({2, 1, "Phone"}, entry("fe80::1%wlan0", 47390, {}, true));
    core.store({3, 1, "Phone"}, entry("2001:db8::7", 47390));
    // The same host and port seen on a second interface must be listed once.
    core.store({4, 0, "Phone"}, entry("10.0.0.5", 47390));
    core.store({4, 0, "Other"}, entry("10.0.0.9", 47390));
    EXPECT_EQ(core.addresses("Phone"),
              (std::vector<HostPort>{{"10.0.0.5", 47390}, {"2001:db8::7", 47390}, {"fe80::1%wlan0", 47390}}));
    EXPECT_TRUE(core.addresses("phone").empty()) << "names match exactly";
    EXPECT_TRUE(core.addresses("Never seen").empty());
}

TEST(AvahiCoreAddresses, SameHostOnAnotherPortIsAnotherAddress) {
    AvahiCore core(1s);
    core.store({2, 0, "Phone"}, entry("10.0.0.5", 47390));
    core.store({3, 0, "Phone"}, entry("10.0.0.5", 47391));
    EXPECT_EQ(core.addresses("Phone").size(), 2u);
}

TEST(AvahiCoreServices, MergesInstancesOfOneNameAndSortsByCodePoint) {
    AvahiCore core(1s);
    core.store({2, 0, "Phone"}, entry("10.0.0.5", 1, {{"v", "1"}, {"t", "aa"}}));
    core.store({3, 1, "Phone"}, entry("2001:db8::7", 1, {{"t", "bb"}, {"ps", "01"}}));
    core.store({2, 0, "\xC3\x84rger"}, entry("10.0.0.6", 1));
    core.store({2, 0, "alpha"}, entry("10.0.0.7", 1));
    core.store({2, 0, "Zed"}, entry("10.0.0.8", 1));
    // Five stored entries give four services, as the two "Phone" entries merge. The order follows
    // the first bytes: P (50), Z (5A), a (61), C3.
    const auto list = core.services();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "Phone");
    EXPECT_EQ(list[1].name, "Zed");
    EXPECT_EQ(list[2].name, "alpha");
    EXPECT_EQ(list[3].name, "\xC3\x84rger");
    // The first entry in table order (interface 2 before 3) wins the disputed key.
    EXPECT_EQ(list[0].txt, (std::map<std::string, std::string>{{"v", "1"}, {"t", "aa"}, {"ps", "01"}}));
}

TEST(AvahiCoreServices, EveryChangeIsPublishedToEverySubscriber) {
    AvahiCore core(1s);
    auto first = core.browse();
    auto initial = test::nextWithin(first, 1s);
    // The outer optional is empty on a time-out and the inner one when the stream ended, so both
    // are checked before the list is read.
    ASSERT_TRUE(initial && *initial);
    EXPECT_TRUE((*initial)->empty()) << "a new subscription gets the current list at once";

    core.store({2, 0, "Phone"}, entry("10.0.0.5", 47390, {{"v", "1"}}));
    auto second = core.browse();
    auto current = test::nextWithin(second, 1s);
    ASSERT_TRUE(current && *current);
    ASSERT_EQ((*current)->size(), 1u);

    core.remove({9, 0, "Never resolved"}); // republishes the unchanged list
    core.store({2, 0, "Phone"}, entry("10.0.0.5", 47390, {{"v", "2"}}));
    core.remove({2, 0, "Phone"});
    core.store({2, 0, "Phone"}, entry("10.0.0.5", 47390, {{"v", "3"}}));
    core.forgetAll();

    // Element i is the list after the i-th change, with element 0 the initial one. Elements 1 and
    // 2 are equal because removing an unknown key still publishes.
    std::vector<std::vector<DiscoveredService>> expected = {
        {},
        {{"Phone", {{"v", "1"}}}},
        {{"Phone", {{"v", "1"}}}},
        {{"Phone", {{"v", "2"}}}},
        {},
        {{"Phone", {{"v", "3"}}}},
        {},
    };
    // Starts at 1 because `first` already yielded its initial list. All the changes were made
    // before this loop, so the stream must have queued each list, not just the newest.
    for (std::size_t i = 1; i < expected.size(); ++i) {
        auto got = test::nextWithin(first, 1s);
        ASSERT_TRUE(got && *got) << i;
        EXPECT_EQ(**got, expected[i]) << i;
    }
    // `second` subscribed after the first store and has already yielded that list, so it continues
    // at element 2.
    for (std::size_t i = 2; i < expected.size(); ++i) {
        auto got = test::nextWithin(second, 1s);
        ASSERT_TRUE(got && *got) << i;
        EXPECT_EQ(**got, expected[i]) << i;
    }
}

TEST(AvahiCoreServices, AStoppedSubscriptionIsForgotten) {
    AvahiCore core(1s);
    auto kept = core.browse();
    { auto dropped = core.browse(); }
    core.store({2, 0, "Phone"}, entry("10.0.0.5", 47390));
    // Takes the initial empty list, so that the next read gets the one published by the store.
    ASSERT_TRUE(test::nextWithin(kept, 1s).has_value());
    auto got = test::nextWithin(kept, 1s);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->size(), 1u);
}

TEST(AvahiCoreServices, TheTableIsCapped) {
    AvahiCore core(1s);
    for (std::size_t i = 0; i < AvahiCore::maxEntries; ++i)
        core.store({2, 0, "Phone " + std::to_string(i)},
                   entry("10.0.0.5", static_cast<std::uint16_t>(1000 + i)));
    // The table is full and this key is new, so the entry is dropped without an error.
    core.store({2, 0, "One too many"}, entry("10.0.0.6", 47390));
    EXPECT_TRUE(core.addresses("One too many").empty());
    EXPECT_EQ(core.services().size(), AvahiCore::maxEntries);

    core.store({2, 0, "Phone 0"}, entry("10.0.0.7", 47390)); // replacing a known instance still works
    EXPECT_EQ(core.addresses("Phone 0"), (std::vector<HostPort>{{"10.0.0.7", 47390}}));

    // Removing an entry frees its slot, so the name refused above is now accepted.
    core.remove({2, 0, "Phone 1"});
    core.store({2, 0, "One too many"}, entry("10.0.0.6", 47390));
    EXPECT_EQ(core.addresses("One too many"), (std::vector<HostPort>{{"10.0.0.6", 47390}}));
}
