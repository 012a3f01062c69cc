/*
 * Checks sealed boxes against fixed answers, then against altered, shortened and empty input.
 * Nonces come from ScriptedRandom, so sealing is repeatable, but the bytes must be scripted before
 * seal is called or the draw throws. A box that cannot be opened gives nullopt, while a bad key
 * length throws from the constructor.
 */
#include "VelmoraCrypto/SealedBox.h"

#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/CryptoError.h"

#include "ScriptedRandom.h"

#include <gtest/gtest.h>

using namespace velmora;
using velmora::testing::ScriptedRandom;

// Known answers from the GCM specification's test cases 2, 8 and 14 (zero key, zero nonce, one
// zero block, no additional data) for the three key sizes.
TEST(SealedBox, KnownAnswersForEachKeySize) {
    const std::pair<std::size_t, const char*> cases[] = {
        {16, "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
        {24, "98e7247c07f0fe411c267e4384b0f6002ff58d80033927ab8ef4d4587514f0fb"},
        {32, "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    };
    for (const auto& [keySize, expected] : cases) {
        SealedBox box(Bytes(keySize, 0));
        ScriptedRandom random;
        random.add(12, 0);
        const auto sealed = box.seal(Bytes(16, 0), random);
        // The box starts with the nonce, 12 zero bytes or 24 hex digits, followed by 16 bytes of
        // ciphertext and a 16-byte tag.
        EXPECT_EQ(hex(sealed), std::string(24, '0') + expected) << keySize;
        EXPECT_EQ(box.open(sealed), Bytes(16, 0)) << keySize;
    }
}

TEST(SealedBox, OpensOnlyWhatItSealedUnchanged) {
    SealedBox box(Bytes(32, 7));
    SealedBox other(Bytes(32, 8));
    ScriptedRandom random;
    // Enough for two nonces of 12 bytes: one for "hello", one for the empty message below.
    random.add(24, 1);
    const auto sealed = box.seal(asBytes("hello"), random);
    EXPECT_EQ(sealed.size(), 5 + SealedBox::overhead);
    EXPECT_EQ(box.open(sealed), toBytes("hello"));
    EXPECT_EQ(other.open(sealed), std::nullopt);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        auto altered = sealed;
        altered[i] ^= 0x01;
        EXPECT_EQ(box.open(altered), std::nullopt) << i;
    }
    // One byte short of the 28 that nonce and tag take together.
    EXPECT_EQ(box.open(ByteView(sealed).first(27)), std::nullopt);
    EXPECT_EQ(box.open({}), std::nullopt);
    const auto empty = box.seal({}, random);
    EXPECT_EQ(empty.size(), SealedBox::overhead);
    EXPECT_EQ(box.open(empty), Bytes{});
}

TEST(SealedBox, RefusesOtherKeyLengths) {
    for (std::size_t size : {0, 15, 17, 31, 33, 64})
        EXPECT_THROW(SealedBox(Bytes(size, 1)), CryptoError) << size;
}
