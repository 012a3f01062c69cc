/*
 * Pins the basic cryptographic functions to published or independently computed answers, then
 * probes their edges. Comparison, SHA-256, HMAC, HKDF and wiping are each called directly with
 * fixed inputs, with no state carried between tests. The hash and MAC take a list of parts, and
 * several checks show that only the joined bytes matter, not where they were split. Protocol code
 * that feeds labels and fields as separate parts relies on that.
 */
#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/VLCrypto.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace velmora;

namespace {

// The result is unwrapped without a check, so the literals passed here must be valid hex.
Bytes hexBytes(std::string_view text) {
    return fromHex(text).value();
}
Bytes repeated(std::uint8_t byte, std::size_t count) {
    return Bytes(count, byte);
}

} // namespace

// The two altered copies differ from the original in a single bit, one in the first byte and one
// in the last, so a comparison that skips either end fails. Unequal lengths must give false in
// both argument orders, even when one input is a prefix of the other, and two empty inputs count
// as equal.
TEST(VLCryptoEqual, LengthAndContent) {
    Bytes a(32, 0x5A);
    Bytes lastDiffers = a;
    lastDiffers.back() ^= 0x01;
    Bytes firstDiffers = a;
    firstDiffers.front() ^= 0x80;
    EXPECT_TRUE(VLCrypto::equal(Bytes{}, Bytes{}));
    EXPECT_FALSE(VLCrypto::equal(asBytes("abc"), asBytes("abcd")));
    EXPECT_FALSE(VLCrypto::equal(asBytes("abcd"), asBytes("abc")));
    EXPECT_TRUE(VLCrypto::equal(a, Bytes(32, 0x5A)));
    EXPECT_FALSE(VLCrypto::equal(a, lastDiffers));
    EXPECT_FALSE(VLCrypto::equal(a, firstDiffers));
    EXPECT_FALSE(VLCrypto::equal(Bytes{}, Bytes{0}));
}

TEST(VLCryptoSha256, KnownAnswersAndParts) {
    // FIPS 180-2 examples.
    EXPECT_EQ(hex(VLCrypto::sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(VLCrypto::sha256({asBytes("abc")})),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(VLCrypto::sha256({asBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")})),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(VLCrypto::sha256({asBytes("ab"), asBytes("c")}), VLCrypto::sha256({asBytes("abc")}));
    // Empty parts add nothing to the hash, wherever they stand in the list.
    EXPECT_EQ(VLCrypto::sha256({Bytes{}, asBytes("abc"), Bytes{}}), VLCrypto::sha256({asBytes("abc")}));
}

// RFC 4231, the HMAC-SHA-256 results of test cases 1 to 7 (case 5 compares the first 128 bits).
TEST(VLCryptoHmac, Rfc4231) {
    struct Case {
        const char* name;
        Bytes key;
        Bytes data;
        std::string mac;
    };
    // Cases 6 and 7 use a 131-byte key. SHA-256 works on 64-byte blocks, so HMAC must first hash
    // such a key down to 32 bytes, a path the shorter keys don't reach.
    const Case cases[] = {
        {"1", repeated(0x0b, 20), toBytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", toBytes("Jefe"), toBytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeated(0xaa, 20), repeated(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", hexBytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeated(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", repeated(0x0c, 20), toBytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"6", repeated(0xaa, 131), toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", repeated(0xaa, 131),
         toBytes(
             "This is a test using a larger than block-size key and a larger than block-size data. The key "
             "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mac = VLCrypto::hmacSHA256(c.key, {c.data});
        ASSERT_EQ(mac.size(), 32u);
        // The comparison takes as many hex digits as the expected text has. That is 64 for a full
        // MAC and 32 for case 5, whose published value stops at 16 bytes.
        EXPECT_EQ(hex(mac).substr(0, c.mac.size()), c.mac);
        // Split into parts anywhere, the MAC is the same.
        const ByteView all(c.data);
        // The cuts include both ends, so one part is empty at 0 and at the full size. For the 8
        // bytes of \"Hi There\" the cuts fall at 0, 1, 4 and 8.
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, all.size() / 2, all.size()})
            EXPECT_EQ(VLCrypto::hmacSHA256(c.key, {all.first(cut), all.subspan(cut)}), mac);
    }
}

TEST(VLCryptoHmac, EmptyKeyIsARealEmptyKey) {
    // Python: hmac.new(b"", b"abc", hashlib.sha256).hexdigest()
    EXPECT_EQ(hex(VLCrypto::hmacSHA256(Bytes{}, {asBytes("abc")})),
              "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351");
    // HMAC pads keys with zeros, so a key of zero bytes equals the empty key.
    EXPECT_EQ(VLCrypto::hmacSHA256(Bytes(32, 0), {asBytes("abc")}),
              VLCrypto::hmacSHA256(Bytes{}, {asBytes("abc")}));
    // A fresh context per call: an empty key never inherits an earlier one.
    const auto keyed = VLCrypto::hmacSHA256(asBytes("key"), {asBytes("abc")});
    // The order matters: the call with a real key runs just before the one with an empty key, so a
    // key left over from it would make the two MACs equal.
    EXPECT_NE(VLCrypto::hmacSHA256(Bytes{}, {asBytes("abc")}), keyed);
}

// RFC 5869, appendix A, test cases 1 to 3 (SHA-256); case 3 has an empty salt and an empty info.
TEST(VLCryptoHkdf, Rfc5869) {
    struct Case {
        const char* name;
        Bytes ikm, salt, info;
        std::size_t length;
        std::string okm;
    };
    // Three runs of 80 consecutive byte values. The loop variables are int because an eight-bit
    // one could never exceed 0xff, and the last loop would not end.
    Bytes longIkm, longSalt, longInfo;
    for (int i = 0x00; i <= 0x4f; ++i)
        longIkm.push_back(static_cast<std::uint8_t>(i));
    for (int i = 0x60; i <= 0xaf; ++i)
        longSalt.push_back(static_cast<std::uint8_t>(i));
    for (int i = 0xb0; i <= 0xff; ++i)
        longInfo.push_back(static_cast<std::uint8_t>(i));
    // The lengths are not multiples of the 32-byte hash, so the last block must be cut: 42 is 32 +
    // 10, and 82 is 32 + 32 + 18.
    const Case cases[] = {
        {"A.1", repeated(0x0b, 22), hexBytes("000102030405060708090a0b0c"), hexBytes("f0f1f2f3f4f5f6f7f8f9"),
         42, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.2", longIkm, longSalt, longInfo, 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3"
         "275600c2f0"
         "9b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"A.3", repeated(0x0b, 22), Bytes{}, Bytes{}, 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(VLCrypto::hkdf(c.ikm, c.salt, c.info, c.length)), c.okm);
    }
}

TEST(VLCryptoHkdf, LengthsAndEmptyInputKey) {
    const auto ikm = repeated(0x0b, 22);
    // Asking for zero bytes is a valid request with an empty result, not an error.
    EXPECT_TRUE(VLCrypto::hkdf(ikm, {}, {}, 0).empty());
    // Shorter outputs are prefixes of longer ones (same blocks).
    const auto longest = VLCrypto::hkdf(ikm, asBytes("salt"), asBytes("info"), VLCrypto::hkdfMaxLength);
    // HKDF numbers its blocks with one byte starting at 1, so it can produce at most 255 blocks of
    // 32 bytes, which is 8,160.
    ASSERT_EQ(longest.size(), 8160u);
    // 32 and 33, and 64 and 65, lie on either side of a block boundary, where a mistake in cutting
    // or chaining blocks would show.
    for (std::size_t n : {1u, 20u, 32u, 33u, 64u, 65u}) {
        const auto out = VLCrypto::hkdf(ikm, asBytes("salt"), asBytes("info"), n);
        EXPECT_EQ(out, Bytes(longest.begin(), longest.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    // One byte past the limit throws instead of returning a shorter key.
    EXPECT_THROW(VLCrypto::hkdf(ikm, {}, {}, VLCrypto::hkdfMaxLength + 1), std::invalid_argument);
    // An empty input key is valid input (an empty realtime secret) and still depends on salt and info.
    const auto a = VLCrypto::hkdf({}, asBytes("salt"), asBytes("info"), 20);
    EXPECT_EQ(a.size(), 20u);
    EXPECT_NE(a, VLCrypto::hkdf({}, asBytes("salt2"), asBytes("info"), 20));
    EXPECT_NE(a, VLCrypto::hkdf({}, asBytes("salt"), asBytes("info2"), 20));
}

// The length must stay at 40 while the contents become zero; a wipe that cleared the vector's size
// would fail the comparison.
TEST(VLCryptoWipe, ZeroesTheBuffer) {
    Bytes secret(40, 0xA5);
    VLCrypto::wipe(secret);
    EXPECT_EQ(secret, Bytes(40, 0));
    VLCrypto::wipe({}); // an empty span is fine
}
