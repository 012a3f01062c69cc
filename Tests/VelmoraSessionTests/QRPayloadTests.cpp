/*
 * Pins the pairing link down byte for byte: payloads drawn from a counting random source are
 * predictable, so the secret, the sid and the whole URI can be compared with fixed text. One test
 * goes the other way and lets the test phone parse the link. The last test is separate and covers
 * the names, thrown form and hash of pairing failures.
 */
#include "VelmoraSession/PairingOutcome.h"
#include "VelmoraSession/QRPayload.h"

#include "CountingRandom.h"
#include "Support/PairingPhoneScript.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

using namespace velmora;

namespace {

// Consecutive byte values from `first` make the expected text easy to derive: 100 gives the 32
// bytes 100 to 131, which fpOf100 holds as 43 characters without padding.
Fingerprint fingerprintFrom(std::uint8_t first) {
    std::array<std::uint8_t, Fingerprint::size> bytes{};
    std::iota(bytes.begin(), bytes.end(), first);
    return Fingerprint(bytes);
}

// Expected values computed with Python's base64.urlsafe_b64encode and bytes.hex.
constexpr const char* fpOf100 = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM";
// The bytes 0 to 15, the first 16 drawn from a fresh CountingRandom; 16 bytes make 22 characters
// without padding.
constexpr const char* secretOf0 = "AARBQzMONluMUJxQMD0THd";

} // namespace

TEST(QRPayload, GenerateDrawsSecretThenSid) {
    test::CountingRandom random;
    const auto payload = QRPayload::generate("Desk", fingerprintFrom(100), random);
    // The source counts up from 0, so the order of the draws shows in the values: the secret gets
    // 0 to 15 and the sid 16 to 23, which is 10 to 17 in hex. Swapping the two draws would fail
    // here.
    Bytes secret(16), sid(8);
    std::iota(secret.begin(), secret.end(), 0);
    std::iota(sid.begin(), sid.end(), 16);
    EXPECT_EQ(payload.secret, secret);
    EXPECT_EQ(payload.sid, sid);
    EXPECT_EQ(payload.sidHex(), "1011121314151617");
    EXPECT_EQ(payload.macName, "Desk");
    EXPECT_EQ(payload.macFingerprint, fingerprintFrom(100));
    // 16 bytes of secret and 8 of sid, with nothing else drawn.
    EXPECT_EQ(random.drawn(), 24u);
}

TEST(QRPayload, UriWithEmptyNameIsExactlyTheFixedPart) {
    test::CountingRandom random;
    const auto uri = QRPayload::generate("", fingerprintFrom(100), random).uri();
    std::string expected = "velmora://pair?v=1&n=&fp=";
    expected.append(fpOf100).append("&s=").append(secretOf0).append("&sid=1011121314151617");
    EXPECT_EQ(uri, expected);
    // 25 characters up to "&fp=", 43 of fingerprint, 3 + 22 for the secret and 5 + 16 for the sid.
    EXPECT_EQ(uri.size(), 114u);
}

TEST(QRPayload, NameEncodingTable) {
    // Form encoding turns a space into "+", so a real "+" has to become %2B and a real "%" %25.
    // Text beyond ASCII is escaped per UTF-8 byte, and "&" and "=" are escaped so that a name
    // cannot add a parameter of its own.
    const std::pair<const char*, const char*> cases[] = {
        {"Desk", "Desk"},
        {"Ana's Laptop", "Ana%27s+Laptop"},
        {"a+b", "a%2Bb"},
        {"100%20", "100%2520"},
        {"-_.*", "-_.*"},
        {"~/!", "%7E%2F%21"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"\xE2\x82\xAC 5", "%E2%82%AC+5"},
        {"a&n=b", "a%26n%3Db"},
    };
    for (const auto& [name, encoded] : cases) {
        // A new source per case restarts the count, which keeps the secret and sid equal to the
        // fixed text.
        test::CountingRandom random;
        const auto uri = QRPayload::generate(name, fingerprintFrom(100), random).uri();
        const std::string expected = std::string("velmora://pair?v=1&n=") + encoded + "&fp=" + fpOf100 +
                                     "&s=" + secretOf0 + "&sid=1011121314151617";
        EXPECT_EQ(uri, expected) << name;
        EXPECT_EQ(uri.size(), 114u + std::string_view(encoded).size()) << name;
    }
}

TEST(QRPayload, EveryPayloadIsFresh) {
    test::CountingRandom random;
    const auto a = QRPayload::generate("Desk", fingerprintFrom(1), random);
    // Name and fingerprint are the same as for `a`, so the difference has to come from further
    // bytes of the shared source.
    const auto b = QRPayload::generate("Desk", fingerprintFrom(1), random);
    EXPECT_NE(a, b);
    EXPECT_NE(a.uri(), b.uri());
    EXPECT_EQ(a, a);
}

TEST(QRPayload, PhoneReadsBackWhatTheCodeCarries) {
    // The phone's own reading of the link (form decoding, Base64URL) gives back every field.
    for (const char* name : {"Desk", "Ana's Laptop", "a+b c", "100%20", "caf\xC3\xA9 \xE2\x82\xAC", ""}) {
        test::CountingRandom random(7);
        const auto payload = QRPayload::generate(name, fingerprintFrom(100), random);
        const auto scanned = test::scan(payload.uri());
        ASSERT_TRUE(scanned) << name;
        EXPECT_EQ(scanned->macName, name);
        EXPECT_EQ(scanned->macFingerprint,
                  Bytes(payload.macFingerprint.bytes().begin(), payload.macFingerprint.bytes().end()));
        EXPECT_EQ(scanned->secret, payload.secret);
        // The sid travels as hex text and is compared as such, while the secret is compared as
        // decoded bytes.
        EXPECT_EQ(scanned->sid, payload.sidHex());
    }
}

TEST(MacPairingFailure, CaseNamesAndThrownForm) {
    EXPECT_EQ(caseName(MacPairingFailure::rejected), "rejected");
    EXPECT_EQ(caseName(MacPairingFailure::protocolError), "protocolError");
    EXPECT_EQ(caseName(MacPairingFailure::commitmentMismatch), "commitmentMismatch");
    try {
        throw MacPairingError(MacPairingFailure::phoneFull);
    } catch (const MacPairingError& e) {
        EXPECT_EQ(e.failure(), MacPairingFailure::phoneFull);
        EXPECT_STREQ(e.what(), "phoneFull");
    }
    EXPECT_EQ(std::hash<MacPairingFailure>{}(MacPairingFailure::timedOut),
              std::hash<MacPairingFailure>{}(MacPairingFailure::timedOut));
}
