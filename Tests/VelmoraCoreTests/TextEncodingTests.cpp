#include "VelmoraCore/TextEncoding.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

Bytes b(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v)
        out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

} // namespace

TEST(TextEncoding, EncodersKnownAnswers) {
    struct Case {
        Bytes input;
        const char* hex;
        const char* base64url;
        const char* base32;
        const char* grouped;
    };
    const Case cases[] = {
        {{}, "", "", "", ""},
        {b({0x61, 0x62, 0x63}), "616263", "YWJj", "MFRGG", "MFRG G"},
        {b({0x61, 0x62}), "6162", "YWI", "MFRA", "MFRA"},
        {b({0x61}), "61", "YQ", "ME", "ME"},
        {b({0xFB, 0xFF, 0xBF}), "fbffbf", "-_-_", "7P736", "7P73 6"},
        {b({0xFB, 0xFF}), "fbff", "-_8", "7P7Q", "7P7Q"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(c.input), c.hex);
        EXPECT_EQ(base64URL(c.input), c.base64url);
        EXPECT_EQ(base32(c.input), c.base32);
        EXPECT_EQ(base32Grouped(c.input, 4), c.grouped);
    }
}

TEST(TextEncoding, FingerprintDisplayFormHasThirteenGroups) {
    const auto text = base32Grouped(Bytes(32, 0x5A), 4);
    EXPECT_EQ(text.size(), 52u + 12u);
    EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 12);
}

TEST(TextEncoding, ParsersKnownAnswers) {
    using R = std::expected<Bytes, EncodingError>;
    const R badHex = std::unexpected(EncodingError::invalidHex);
    const R badB64 = std::unexpected(EncodingError::invalidBase64);
    struct Case {
        const char* text;
        R fromHex;
        R fromBase64URL;
    };
    const Case cases[] = {
        {"", Bytes{}, Bytes{}},
        {"0aFF", b({0x0A, 0xFF}), b({0xD1, 0xA1, 0x45})},
        {"abc", badHex, b({0x69, 0xB7})},
        {"0x12", badHex, b({0xD3, 0x1D, 0x76})},
        {"12 34", badHex, badB64},
        {"YWI", badHex, b({0x61, 0x62})},
        {"YWI=", badHex, b({0x61, 0x62})},
        {"-_8", badHex, b({0xFB, 0xFF})},
        {"+/8=", badHex, b({0xFB, 0xFF})},
        {"YWJjZ", badHex, badB64},
        {"YW=j", badHex, badB64},
        {"YQ==YQ==", badHex, badB64},
        {"\xC3\xA9\xC3\xA9", badHex, badB64},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromHex(c.text), c.fromHex) << c.text;
        EXPECT_EQ(fromBase64URL(c.text), c.fromBase64URL) << c.text;
    }
}

TEST(TextEncoding, RoundTripsEveryLength) {
    Bytes data;
    for (int n = 0; n < 40; ++n) {
        EXPECT_EQ(fromHex(hex(data)), data);
        EXPECT_EQ(fromBase64URL(base64URL(data)), data);
        EXPECT_EQ(base32(data).size(), (data.size() * 8 + 4) / 5);
        data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

TEST(TextEncoding, ValidUTF8ReplacesEachMaximalIllFormedSubpart) {
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xE2\x80\xAF\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xE2\x80\xAF\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC0\xAF", r + r},                 // overlong "/": C0 never starts a sequence
        {"\xE0\x80\x80", r + r + r},         // overlong: E0 needs A0–BF next
        {"\xED\xA0\x80", r + r + r},         // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"\xF0\x9F\x98", r},                 // cut short by the end: one replacement
        {"\xE2\x80"
         "0",
         r + "0"}, // cut short by an ASCII byte
        // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(validUTF8(input), expected) << hex(asBytes(input));
}
