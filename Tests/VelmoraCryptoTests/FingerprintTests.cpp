/*
 * Checks how a 32-byte fingerprint is built, printed, compared and hashed. Most tests start from a
 * predictable run of bytes, so the expected text can be written out by hand. The key test goes the
 * other way: it wraps an uncompressed P-256 point in its SPKI encoding, hashes that, and expects
 * both factory functions to reach the same fingerprint.
 */
#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/Fingerprint.h"
#include "VelmoraCrypto/SPKI.h"
#include "VelmoraCrypto/VLCrypto.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace velmora;

namespace {

// The sum is cut back to eight bits, so a high start wraps: 0xFF gives FF 00 01 and so on.
Fingerprint counting(std::uint8_t first) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return Fingerprint(bytes);
}

} // namespace

// Lengths just below and above 32 must give an empty result; input is neither padded nor cut to
// fit.
TEST(Fingerprint, AcceptsExactly32Bytes) {
    for (std::size_t n : {0u, 1u, 31u, 33u, 64u})
        EXPECT_FALSE(Fingerprint::fromBytes(Bytes(n, 7)).has_value()) << n;
    const auto f = Fingerprint::fromBytes(Bytes(32, 7));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(Bytes(f->bytes().begin(), f->bytes().end()), Bytes(32, 7));
}

TEST(Fingerprint, TextForms) {
    const auto f = counting(1); // 01 02 03 04 ...
    EXPECT_EQ(f.description(), "Fingerprint(01020304\u2026)");
    EXPECT_EQ(f.deviceID(), "0102030405060708090a0b0c0d0e0f10");

    // Base32 of 01 02 03 ... 20, cross-checked with Python's base64.b32encode (padding removed).
    EXPECT_EQ(f.display(), "AEBA GBAF AYDQ QCIK BMGA 2DQP CAIR EEYU CULB OGAZ DINR YHI6 D4QA");

    for (std::uint8_t seed : {0x00, 0x5A, 0xFF}) {
        const auto g = counting(seed);
        const auto id = g.deviceID();
        // The ID covers only the first 16 bytes, two hex digits each, hence 32 characters.
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        const auto display = g.display();
        // 32 bytes are 256 bits, which need 52 Base32 characters at five bits each. In groups of
        // four that is 13 groups with 12 spaces between them: 52 + 12 = 64.
        ASSERT_EQ(display.size(), 64u);
        for (std::size_t i = 0; i < display.size(); ++i) {
            if (i % 5 == 4)
                EXPECT_EQ(display[i], ' ') << i;
            else
                EXPECT_NE(std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567").find(display[i]),
                          std::string::npos)
                    << i;
        }
    }
}

TEST(Fingerprint, OfSPKIAndOfPoint) {
    Bytes point(65, 0x11);
    point[0] = 0x04;
    const auto spki = SPKI::p256(point);
    // The fixed prefix is 26 bytes and the point 65 (the 0x04 marker and two 32-byte coordinates),
    // so 91 in total. The DER lengths agree: 0x59 is 89 bytes after the first two.
    ASSERT_EQ(spki.size(), 91u);
    EXPECT_EQ(Bytes(spki.begin(), spki.begin() + 26),
              Bytes(SPKI::p256Prefix.begin(), SPKI::p256Prefix.end()));
    EXPECT_EQ(hex(SPKI::p256Prefix), "3059301306072a8648ce3d020106082a8648ce3d030107034200");
    const auto f = Fingerprint::ofSPKI(spki);
    EXPECT_EQ(Bytes(f.bytes().begin(), f.bytes().end()), VLCrypto::sha256({spki}));
    EXPECT_EQ(Fingerprint::ofP256(point), f);
}

TEST(Fingerprint, EqualityAndHashing) {
    const auto a = counting(1);
    auto bytes = std::array<std::uint8_t, 32>{};
    std::copy(a.bytes().begin(), a.bytes().end(), bytes.begin());
    EXPECT_EQ(a, Fingerprint(bytes));
    // Changing one bit of the last byte shows that the comparison reaches the end of the array.
    bytes[31] ^= 1;
    EXPECT_NE(a, Fingerprint(bytes));
    // Two of the three entries are equal, so the set keeps two. This needs equality and hash to
    // agree.
    std::unordered_set<Fingerprint> set{a, counting(1), counting(2)};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(std::hash<Fingerprint>{}(a), std::hash<Fingerprint>{}(counting(1)));
}
