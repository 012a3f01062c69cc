/*
 * Checks the text form in which secrets are stored: encoding to Base64, strict decoding, and the
 * error type of the store. All of it runs on static functions and plain values, so no keyring is
 * needed. Decoding must accept exactly what encoding produces and give nullopt for everything
 * else.
 */
#include "VelmoraLinux/SecretServiceStore.h"

#include <gtest/gtest.h>

using namespace velmora;

TEST(SecretServiceEncoding, WritesStandardBase64WithPadding) {
    // RFC 4648 section 10, plus the two characters where the alphabets differ.
    const std::vector<std::pair<Bytes, std::string>> vectors = {
        {toBytes(""), ""},
        {toBytes("f"), "Zg=="},
        {toBytes("fo"), "Zm8="},
        {toBytes("foo"), "Zm9v"},
        {toBytes("foob"), "Zm9vYg=="},
        {toBytes("fooba"), "Zm9vYmE="},
        {toBytes("foobar"), "Zm9vYmFy"},
        {Bytes{0xfb, 0xff}, "+/8="},
        {Bytes{0xfb, 0xef, 0xbe}, "++++"},
    };
    // Both directions are checked for each pair. The empty text must decode to empty bytes, which
    // is a value and differs from the nullopt of a refused text.
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(SecretServiceStore::encodeSecret(bytes), text);
        EXPECT_EQ(SecretServiceStore::decodeSecret(text), bytes) << text;
    }
}

TEST(SecretServiceEncoding, RoundTripsEveryByteValue) {
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<std::uint8_t>(i);
    // 31, 32 and 33 leave remainders 1, 2 and 0 when divided by 3, which covers every padding
    // case. 256 includes each byte value once and gives 344 characters, long enough for an encoder
    // that wraps lines to show it.
    for (std::size_t length : {31u, 32u, 33u, 256u}) {
        Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        const auto text = SecretServiceStore::encodeSecret(part);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "no line breaks";
        EXPECT_EQ(SecretServiceStore::decodeSecret(text), part) << length;
    }
}

TEST(SecretServiceEncoding, RefusesAnythingButTheStandardForm) {
    for (const char* text : {
             "Zg=",        // not a multiple of four
             "Zg",         // padding missing
             "Zg==\n",     // trailing line break
             "Zm9v\nYmFy", // inner line break
             "Zm9v YmFy",  // blank
             "Zm9-",       // URL alphabet
             "Zm9_",       // URL alphabet
             "Z===",       // too much padding
             "=Zg=",       // padding first
             "Zg=a",       // data after padding
             "Zm8=Zm9v",   // padding before the last group
             "Zm\xc3\xa4", // a character outside ASCII
         }) {
        // Several of these have a length that is a multiple of four, such as "Zm9-" or "Z===", so
        // a length check alone would let them through.
        EXPECT_EQ(SecretServiceStore::decodeSecret(text), std::nullopt) << text;
    }
}

TEST(SecretServiceEncoding, ErrorsNameTheirCase) {
    EXPECT_STREQ(SecretServiceError(SecretServiceError::Code::unavailable).what(),
                 "the Secret Service is unavailable");
    EXPECT_STREQ(SecretServiceError(SecretServiceError::Code::unreadable).what(),
                 "the stored secret is unreadable");
    EXPECT_EQ(SecretServiceError(SecretServiceError::Code::unreadable),
              SecretServiceError(SecretServiceError::Code::unreadable));
}
