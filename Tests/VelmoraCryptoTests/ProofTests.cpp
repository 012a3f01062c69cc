/*
 * Fixes the exact bytes that go into the pairing, presence and discovery values. Each test calls
 * the protocol function, then builds the same value by hand from labels, fields and the basic
 * hash, HMAC or HKDF, so a change in field order, integer width or label shows up as a mismatch.
 * Further checks swap or alter one input and expect a different result, and the verifying
 * functions are given wrong, short and long values. The inputs are constants shared by all the
 * tests and are never modified.
 */
#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/DiscoveryCrypto.h"
#include "VelmoraCrypto/PairingCrypto.h"
#include "VelmoraCrypto/PresenceToken.h"
#include "VelmoraCrypto/ProtocolLabels.h"
#include "VelmoraCrypto/VLCrypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace velmora;

namespace {

// Steps by 3 and wraps at 256. Since 3 and 256 have no common factor, no byte repeats within the
// 32 bytes used here, so swapped or shifted fields can't look alike by chance.
Bytes filled(std::size_t count, std::uint8_t start) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(start + 3 * i);
    return out;
}

// Copies the parts into one new buffer, so the views need to stay valid only during the call. No
// separators or lengths are added, just as in the messages being checked.
Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes the MAC by value, so shortening it leaves the caller's copy alone.
Bytes first8(Bytes mac) {
    mac.resize(8);
    return mac;
}

// Inputs shaped as the callers pass them.
const Bytes fpMac = filled(32, 0x10);
const Bytes fpPhone = filled(32, 0x90);
const Bytes qrSecret = filled(16, 0x33);
const Bytes nMac = filled(32, 0x01);
const Bytes nPhone = filled(32, 0x02);
const Bytes kPair = filled(32, 0x77);
const Bytes nonce16 = filled(16, 0xC0);

} // namespace

// Labels are joined to the data after them with no separator, so their length and spelling are
// part of every derived value. A changed label would make the two sides of the protocol disagree.
TEST(ProtocolLabels, LengthsAsciiAndDistinct) {
    struct Label {
        std::string_view value;
        std::size_t length;
    };
    const Label labels[] = {
        {ProtocolLabels::pairLabel, 15},     {ProtocolLabels::sasLabel, 14},
        {ProtocolLabels::kPairInfo, 16},     {ProtocolLabels::presenceLabel, 8},
        {ProtocolLabels::queryTagLabel, 21}, {ProtocolLabels::replyProofLabel, 21},
        {ProtocolLabels::pairTagLabel, 24},  {ProtocolLabels::pairReplyProofLabel, 26},
        {ProtocolLabels::realtimeLabel, 13}, {ProtocolLabels::macToPhoneWord, 3},
        {ProtocolLabels::phoneToMacWord, 3},
    };
    std::set<std::string_view> distinct;
    for (const auto& label : labels) {
        EXPECT_EQ(label.value.size(), label.length) << label.value;
        // Whether char is signed or not, a byte of 0x80 or more fails this test: it is either
        // negative or above 0x7E.
        for (char c : label.value)
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << label.value;
        distinct.insert(label.value);
    }
    // The set drops duplicates, so its size equals the table's only if no two labels match. The
    // two direction words have the same length, so the length check alone would not tell them
    // apart.
    EXPECT_EQ(distinct.size(), std::size(labels));
}

// The number is hashed into the pairing proof as the role byte, so renumbering the roles would
// change every proof. Other values give an empty result instead of a default role.
TEST(PairRole, RawValues) {
    EXPECT_EQ(static_cast<int>(PairRole::mac), 1);
    EXPECT_EQ(static_cast<int>(PairRole::phone), 2);
    EXPECT_EQ(pairRoleFromRaw(1), PairRole::mac);
    EXPECT_EQ(pairRoleFromRaw(2), PairRole::phone);
    for (int raw : {0, 3, 255})
        EXPECT_FALSE(pairRoleFromRaw(static_cast<std::uint8_t>(raw)).has_value());
}

TEST(PairingCrypto, QrPairProof) {
    const auto mac = PairingCrypto::pairProof(qrSecret, PairRole::mac, fpMac, fpPhone);
    const auto phone = PairingCrypto::pairProof(qrSecret, PairRole::phone, fpMac, fpPhone);
    ASSERT_EQ(mac.size(), 32u);
    // Composition: HMAC(secret; pairLabel + role byte + fpMac + fpPhone).
    const std::uint8_t roleMac[] = {1};
    EXPECT_EQ(mac, VLCrypto::hmacSHA256(
                       qrSecret, {concat({asBytes(ProtocolLabels::pairLabel), roleMac, fpMac, fpPhone})}));
    // The role byte is the only difference between these two, which keeps one side's proof from
    // serving as the other's.
    EXPECT_NE(mac, phone);
    // The fingerprints are in the wrong order here: the computer's must come first whichever side
    // computes the proof.
    EXPECT_NE(mac, PairingCrypto::pairProof(qrSecret, PairRole::mac, fpPhone, fpMac));
    EXPECT_EQ(mac, PairingCrypto::pairProof(qrSecret, PairRole::mac, fpMac, fpPhone));

    EXPECT_TRUE(PairingCrypto::verifyPairProof(phone, qrSecret, PairRole::phone, fpMac, fpPhone));
    EXPECT_FALSE(PairingCrypto::verifyPairProof(mac, qrSecret, PairRole::phone, fpMac, fpPhone));
    EXPECT_FALSE(PairingCrypto::verifyPairProof(phone, filled(16, 0x34), PairRole::phone, fpMac, fpPhone));
    Bytes flipped = phone;
    flipped[31] ^= 1;
    EXPECT_FALSE(PairingCrypto::verifyPairProof(flipped, qrSecret, PairRole::phone, fpMac, fpPhone));
    for (std::size_t n : {0u, 31u, 33u}) {
        // Starts from the correct proof and changes only its length. The minimum keeps the copy
        // inside the 32 bytes when n is 33, and the resize then appends one zero byte. So 31 is a
        // correct prefix and 33 is the correct proof with a tail, and both must be refused.
        Bytes wrongLength(phone.begin(), phone.begin() + std::min<std::size_t>(n, 32));
        wrongLength.resize(n, 0);
        EXPECT_FALSE(PairingCrypto::verifyPairProof(wrongLength, qrSecret, PairRole::phone, fpMac, fpPhone))
            << n;
    }
}

// Both ways of pairing end in the same HKDF step with the same salt and info; only the input key
// differs. It is the 16-byte secret in one and the two 32-byte nonces joined, the computer's
// first, in the other. Swapping the nonces or the fingerprints must therefore give another key.
TEST(PairingCrypto, PairingKeys) {
    const auto fromQR = PairingCrypto::kPairFromQRSecret(qrSecret, fpMac, fpPhone);
    const auto fromNonces = PairingCrypto::kPairFromNonces(nMac, nPhone, fpMac, fpPhone);
    ASSERT_EQ(fromQR.size(), 32u);
    ASSERT_EQ(fromNonces.size(), 32u);
    const auto salt = concat({fpMac, fpPhone});
    EXPECT_EQ(fromQR, VLCrypto::hkdf(qrSecret, salt, asBytes(ProtocolLabels::kPairInfo), 32));
    EXPECT_EQ(fromNonces,
              VLCrypto::hkdf(concat({nMac, nPhone}), salt, asBytes(ProtocolLabels::kPairInfo), 32));
    EXPECT_NE(fromQR, fromNonces);
    EXPECT_NE(fromNonces, PairingCrypto::kPairFromNonces(nPhone, nMac, fpMac, fpPhone));
    EXPECT_NE(fromQR, PairingCrypto::kPairFromQRSecret(qrSecret, fpPhone, fpMac));
}

// The commitment is the plain SHA-256 of the nonce, with no label. Checking it must compare all 32
// bytes: a correct 31-byte prefix and an empty value are both refused.
TEST(PairingCrypto, Commitment) {
    const auto c = PairingCrypto::commitment(nPhone);
    EXPECT_EQ(c, VLCrypto::sha256({nPhone}));
    EXPECT_TRUE(PairingCrypto::verifyCommitment(c, nPhone));
    EXPECT_FALSE(PairingCrypto::verifyCommitment(c, nMac));
    EXPECT_FALSE(PairingCrypto::verifyCommitment(ByteView(c).first(31), nPhone));
    EXPECT_FALSE(PairingCrypto::verifyCommitment(Bytes{}, nPhone));
}

TEST(PairingCrypto, ShortAuthenticationString) {
    // The code is the digest's first four bytes, big-endian, modulo 1,000,000, over the five pieces in order.
    for (std::uint8_t seed = 0; seed < 40; ++seed) {
        const auto a = filled(32, seed);
        const auto digest = VLCrypto::sha256({asBytes(ProtocolLabels::sasLabel), fpMac, fpPhone, a, nPhone});
        // Each byte is widened to unsigned before its shift, so a first byte of 0x80 or more
        // doesn't land in the sign bit of an int. For example, 00 0F 42 47 is 1,000,007, which
        // gives code 7.
        const std::uint32_t first = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                                    (std::uint32_t{digest[2]} << 8) | digest[3];
        const auto code = PairingCrypto::sas(fpMac, fpPhone, a, nPhone);
        EXPECT_EQ(code, first % 1'000'000);
        EXPECT_LT(code, 1'000'000u);
    }
    EXPECT_NE(PairingCrypto::sas(fpMac, fpPhone, nMac, nPhone),
              PairingCrypto::sas(fpPhone, fpMac, nMac, nPhone));
}

// Leading zeros must be kept, since a code below 100,000 is still shown as six digits: 7 becomes
// \"000 007\".
TEST(PairingCrypto, FormatSAS) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "000 000"},
        {7, "000 007"},
        {1'000, "001 000"},
        {123'456, "123 456"},
        {999'999, "999 999"},
        // 0x000F4240 is 1,000,000 and 0xFFFFFFFF is 4,294,967,295: what sas() reduces them to.
        {0x000F4240u % 1'000'000, "000 000"},
        {0xFFFFFFFFu % 1'000'000, "967 295"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(PairingCrypto::formatSAS(code), text) << code;
}

// Integer division in C++ truncates toward zero, which would put -1 ms in hour 0. The negative
// rows require rounding down instead: -3,600,000 is exactly hour -1, and one millisecond earlier
// is already hour -2.
TEST(PresenceToken, HourRoundsDown) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {0, 0},
        {3'599'999, 0},
        {3'600'000, 1},
        {-1, -1},
        {-3'600'000, -1},
        {-3'600'001, -2},
        {1'714'564'800'000, 476'268},
    };
    for (const auto& [millis, hour] : cases)
        EXPECT_EQ(PresenceToken::hour(millis), hour) << millis;
}

TEST(PresenceToken, ComputeAndMatch) {
    // The first number is the exact start of hour 476,268. The second adds about 20 minutes 34
    // seconds, so the token must depend on the hour and not on the exact time.
    const std::int64_t now = 1'714'564'800'000 + 1'234'567;
    const auto h = PresenceToken::hour(now);
    const auto token = PresenceToken::compute(kPair, now);
    ASSERT_EQ(token.size(), 8u);
    // Composition: first 8 bytes of HMAC(kPair; label + hour as 8 bytes big-endian).
    const std::uint8_t hourBytes[] = {0, 0, 0, 0, 0, 0x07, 0x44, 0x6C}; // 476,268
    EXPECT_EQ(token, first8(VLCrypto::hmacSHA256(
                         kPair, {concat({asBytes(ProtocolLabels::presenceLabel), hourBytes})})));
    EXPECT_EQ(token, PresenceToken::forHour(kPair, h));
    // Negative hours are two's complement: hour -1 is eight bytes FF.
    const Bytes minusOne(8, 0xFF);
    EXPECT_EQ(
        PresenceToken::forHour(kPair, -1),
        first8(VLCrypto::hmacSHA256(kPair, {concat({asBytes(ProtocolLabels::presenceLabel), minusOne})})));

    // The hour before and the hour after are accepted as well, so two devices whose clocks fall in
    // neighbouring hours still recognise each other. Two hours away is refused.
    for (int d : {-1, 0, 1})
        EXPECT_TRUE(PresenceToken::matches(PresenceToken::forHour(kPair, h + d), kPair, now)) << d;
    for (int d : {-2, 2})
        EXPECT_FALSE(PresenceToken::matches(PresenceToken::forHour(kPair, h + d), kPair, now)) << d;
    EXPECT_FALSE(PresenceToken::matches(token, filled(32, 0x78), now));
    EXPECT_FALSE(PresenceToken::matches(ByteView(token).first(7), kPair, now));
    // The first eight bytes are right and only the extra zero is wrong, so a comparison limited to
    // the expected length would accept it.
    Bytes longer = token;
    longer.push_back(0);
    EXPECT_FALSE(PresenceToken::matches(longer, kPair, now));
    EXPECT_FALSE(PresenceToken::matches(Bytes{}, kPair, now));
}

TEST(DiscoveryCrypto, TagsAndProofs) {
    // Composition of each value, including the integer encodings: hour -1 as eight FF bytes, hour 1 as
    // seven zero bytes and 01, control port 47,390 as B9 1E.
    const Bytes hourMinusOne(8, 0xFF);
    const Bytes hourOne = {0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes port = {0xB9, 0x1E};
    // Builds label, then parts in order, then keeps eight bytes of the HMAC. Each caller below
    // spells out the field order the protocol function must follow.
    auto expected = [](ByteView key, std::string_view label, std::initializer_list<ByteView> parts) {
        Bytes message = toBytes(label);
        for (const auto& p : parts)
            message.insert(message.end(), p.begin(), p.end());
        return first8(VLCrypto::hmacSHA256(key, {message}));
    };
    EXPECT_EQ(DiscoveryCrypto::queryTag(kPair, -1, nonce16),
              expected(kPair, ProtocolLabels::queryTagLabel, {hourMinusOne, nonce16}));
    EXPECT_EQ(DiscoveryCrypto::queryTag(kPair, 1, nonce16),
              expected(kPair, ProtocolLabels::queryTagLabel, {hourOne, nonce16}));
    EXPECT_EQ(DiscoveryCrypto::replyProof(kPair, nonce16, 47'390),
              expected(kPair, ProtocolLabels::replyProofLabel, {nonce16, port}));
    EXPECT_EQ(DiscoveryCrypto::pairTag(qrSecret, nonce16),
              expected(qrSecret, ProtocolLabels::pairTagLabel, {nonce16}));
    EXPECT_EQ(DiscoveryCrypto::pairProof(qrSecret, nonce16, 47'390),
              expected(qrSecret, ProtocolLabels::pairReplyProofLabel, {nonce16, port}));

    // Every tag and proof is 8 bytes; the two label families keep the kinds apart.
    EXPECT_EQ(DiscoveryCrypto::queryTag(kPair, 5, nonce16).size(), 8u);
    // Both calls use the same key, nonce and port on purpose, although the second normally takes
    // the QR secret. Only the label differs, so it alone must separate the two proofs.
    EXPECT_NE(DiscoveryCrypto::replyProof(kPair, nonce16, 47'390),
              DiscoveryCrypto::pairProof(kPair, nonce16, 47'390));
    EXPECT_NE(DiscoveryCrypto::replyProof(kPair, nonce16, 47'390),
              DiscoveryCrypto::replyProof(kPair, nonce16, 47'391));
    EXPECT_NE(DiscoveryCrypto::queryTag(kPair, 5, nonce16), DiscoveryCrypto::queryTag(kPair, 6, nonce16));
}

// The checks recompute the proof from the receiver's own values, so a port one higher or another
// nonce is refused. A 7-byte prefix and an empty value must fail too, which rules out comparing
// only as many bytes as were supplied.
TEST(DiscoveryCrypto, MatchesCompareWholeValues) {
    const auto reply = DiscoveryCrypto::replyProof(kPair, nonce16, 47'390);
    const auto pair = DiscoveryCrypto::pairProof(qrSecret, nonce16, 47'390);
    EXPECT_TRUE(DiscoveryCrypto::replyProofMatches(reply, kPair, nonce16, 47'390));
    EXPECT_FALSE(DiscoveryCrypto::replyProofMatches(reply, kPair, nonce16, 47'391));
    EXPECT_FALSE(DiscoveryCrypto::replyProofMatches(ByteView(reply).first(7), kPair, nonce16, 47'390));
    EXPECT_TRUE(DiscoveryCrypto::pairProofMatches(pair, qrSecret, nonce16, 47'390));
    EXPECT_FALSE(DiscoveryCrypto::pairProofMatches(pair, qrSecret, filled(16, 0xC1), 47'390));
    EXPECT_FALSE(DiscoveryCrypto::pairProofMatches(Bytes{}, qrSecret, nonce16, 47'390));
}
