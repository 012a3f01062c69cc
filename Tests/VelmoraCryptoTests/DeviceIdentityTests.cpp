#include "OpenSSLCommand.h"
#include "ScriptedRandom.h"

#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/CryptoError.h"
#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraCrypto/SPKI.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

using namespace velmora;
using velmora::testing::openssl;
using velmora::testing::ScriptedRandom;
using velmora::testing::TempFolder;

namespace {

constexpr std::int64_t kNow = 1'714'564'800'000; // 2024-05-01T12:00:00Z
constexpr std::string_view kOrderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
constexpr std::string_view kGeneratorX = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr std::string_view kGeneratorY = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// (p − 1) / 2: a y coordinate is the smaller of y and p − y exactly when it is at most this.
constexpr std::string_view kHalfPrimeHex = "7fffffff800000008000000000000000000000007fffffffffffffffffffffff";

Bytes hexBytes(std::string_view text) {
    return fromHex(text).value();
}

Bytes scalar(std::uint8_t last) {
    Bytes out(32, 0);
    out.back() = last;
    return out;
}

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr parseCertificate(ByteView der) {
    const unsigned char* cursor = der.data();
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

// The DER content bytes of the certificate's serial INTEGER.
Bytes serialContent(ByteView der) {
    auto certificate = parseCertificate(der);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate.get());
    unsigned char* encoded = nullptr;
    const int length = i2d_ASN1_INTEGER(serial, &encoded);
    Bytes out(encoded, encoded + length);
    OPENSSL_free(encoded);
    // Tag 02 and a one-byte length: serials are at most 21 content bytes.
    EXPECT_EQ(out.at(0), 0x02);
    EXPECT_EQ(out.at(1), out.size() - 2);
    return Bytes(out.begin() + 2, out.end());
}

bool contains(ByteView haystack, ByteView needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

P256SigningKey keyOf(std::uint8_t last) {
    return P256SigningKey::fromRawScalar(scalar(last)).value();
}

} // namespace

TEST(P256SigningKey, RawScalarRoundTripAndRange) {
    SystemRandom random;
    const auto key = P256SigningKey::generate(random);
    ASSERT_EQ(key.publicKeyX963().size(), 65u);
    EXPECT_EQ(key.publicKeyX963()[0], 0x04);
    const auto raw = key.rawScalar();
    ASSERT_EQ(raw.size(), 32u);
    const auto restored = P256SigningKey::fromRawScalar(raw);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->publicKeyX963(), key.publicKeyX963());

    // The scalar 1 gives the generator point.
    EXPECT_EQ(hex(keyOf(1).publicKeyX963()), "04" + std::string(kGeneratorX) + std::string(kGeneratorY));

    const auto order = hexBytes(kOrderHex);
    Bytes orderMinusOne = order;
    orderMinusOne.back() -= 1;
    struct Case {
        const char* name;
        Bytes scalar;
        bool accepted;
    };
    const Case cases[] = {
        {"zero", Bytes(32, 0), false},        {"one", scalar(1), true},
        {"order - 1", orderMinusOne, true},   {"order", order, false},
        {"all ones", Bytes(32, 0xFF), false}, {"31 bytes", Bytes(31, 1), false},
        {"33 bytes", Bytes(33, 1), false},    {"empty", Bytes{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(P256SigningKey::fromRawScalar(c.scalar).has_value(), c.accepted) << c.name;
}

TEST(P256SigningKey, GeneratedKeysAreCompact) {
    const auto half = hexBytes(kHalfPrimeHex);
    SystemRandom random;
    for (int i = 0; i < 24; ++i) {
        const auto key = P256SigningKey::generate(random);
        const ByteView y = ByteView(key.publicKeyX963()).subspan(33);
        EXPECT_TRUE(std::lexicographical_compare(y.begin(), y.end(), half.begin(), half.end()) ||
                    std::equal(y.begin(), y.end(), half.begin()));
    }
}

TEST(P256SigningKey, GenerationDrawsFromTheRandomSource) {
    // Zero and values at or above the order are drawn again; n − 1 has the point −G, whose y is the
    // larger one, so the compact key is its negation, the scalar 1.
    ScriptedRandom random;
    random.add(32, 0x00);
    random.add(32, 0xFF);
    Bytes orderMinusOne = hexBytes(kOrderHex);
    orderMinusOne.back() -= 1;
    random.add(orderMinusOne);
    const auto key = P256SigningKey::generate(random);
    EXPECT_EQ(key.rawScalar(), scalar(1));
    EXPECT_EQ(random.left(), 0u);

    // A key that is already compact is kept.
    ScriptedRandom two;
    two.add(scalar(1));
    EXPECT_EQ(P256SigningKey::generate(two).rawScalar(), scalar(1));

    // A source that never yields a usable scalar ends in an error, not a loop.
    ScriptedRandom broken;
    broken.add(64 * 32, 0x00);
    try {
        P256SigningKey::generate(broken);
        FAIL() << "no error";
    } catch (const CryptoError& e) {
        EXPECT_EQ(e.code(), CryptoError::Code::keyGeneration);
    }
}

TEST(P256SigningKey, PemRoundTripAndForeignKeys) {
    TempFolder folder;
    const auto key = keyOf(7);
    const auto pem = key.pem();
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    const auto back = P256SigningKey::fromPEM(pem);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->rawScalar(), scalar(7));

    // The openssl command reads the exported key and derives the same public key from it.
    folder.write("key.pem", asBytes(pem));
    ASSERT_EQ(
        openssl("pkey -in " + folder.file("key.pem") + " -pubout -outform DER -out " + folder.file("pub.der"))
            .status,
        0);
    EXPECT_EQ(folder.read("pub.der"), SPKI::p256(key.publicKeyX963()));

    // A P-256 key in the older SEC 1 form is read too; other curves and RSA are refused.
    ASSERT_EQ(openssl("ecparam -name prime256v1 -genkey -noout -out " + folder.file("sec1.pem")).status, 0);
    const auto sec1 = folder.read("sec1.pem");
    EXPECT_NE(asText(sec1).find("BEGIN EC PRIVATE KEY"), std::string::npos);
    EXPECT_TRUE(P256SigningKey::fromPEM(asText(sec1)).has_value());
    ASSERT_EQ(
        openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + folder.file("p384.pem"))
            .status,
        0);
    EXPECT_FALSE(P256SigningKey::fromPEM(asText(folder.read("p384.pem"))).has_value());
    ASSERT_EQ(
        openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + folder.file("rsa.pem")).status,
        0);
    EXPECT_FALSE(P256SigningKey::fromPEM(asText(folder.read("rsa.pem"))).has_value());
    // An encrypted key is refused without asking for a pass phrase.
    ASSERT_EQ(openssl("pkey -in " + folder.file("key.pem") + " -aes128 -passout pass:secret -out " +
                      folder.file("encrypted.pem"))
                  .status,
              0);
    const auto encrypted = folder.read("encrypted.pem");
    EXPECT_NE(asText(encrypted).find("ENCRYPTED"), std::string::npos);
    EXPECT_FALSE(P256SigningKey::fromPEM(asText(encrypted)).has_value());
    EXPECT_FALSE(P256SigningKey::fromPEM("").has_value());
    EXPECT_FALSE(P256SigningKey::fromPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
                     .has_value());
}

// The certificate checked by the openssl command: it parses as X.509 v3 with exactly the fields the
// identity needs, verifies with its own key, and carries the key's public key.
TEST(DeviceIdentity, CertificateAsTheOpensslCommandSeesIt) {
    TempFolder folder;
    SystemRandom random;
    const auto identity = DeviceIdentity::generate("Test Laptop", kNow + 400, random);
    const auto der = folder.write("cert.der", identity.certificateDER());
    const auto pem = identity.certificatePEM();
    ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    folder.write("cert.pem", asBytes(pem));

    const auto text = openssl("x509 -inform DER -in " + der + " -noout -text");
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("Version: 3 (0x2)"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(text.output.find("Issuer: CN = Test Laptop"), std::string::npos);
    EXPECT_NE(text.output.find("Subject: CN = Test Laptop"), std::string::npos);
    EXPECT_NE(text.output.find("ASN1 OID: prime256v1"), std::string::npos);
    EXPECT_EQ(text.output.find("X509v3"), std::string::npos) << "no extensions expected";

    const auto dates = openssl("x509 -inform DER -in " + der + " -noout -dates");
    ASSERT_EQ(dates.status, 0);
    EXPECT_NE(dates.output.find("notBefore=Apr 30 12:00:00 2024 GMT"), std::string::npos) << dates.output;
    EXPECT_NE(dates.output.find("notAfter=Apr  7 12:00:00 2124 GMT"), std::string::npos) << dates.output;

    const auto verify = openssl("verify -CAfile " + folder.file("cert.pem") + " " + folder.file("cert.pem"));
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_NE(verify.output.find(": OK"), std::string::npos) << verify.output;

    ASSERT_EQ(
        openssl("x509 -inform DER -in " + der + " -noout -pubkey -out " + folder.file("pub.pem")).status, 0);
    ASSERT_EQ(
        openssl("pkey -pubin -in " + folder.file("pub.pem") + " -outform DER -out " + folder.file("pub.der"))
            .status,
        0);
    EXPECT_EQ(folder.read("pub.der"), SPKI::p256(identity.privateKey().publicKeyX963()));

    // The structure, node by node: UTF8String name, UTCTime then GeneralizedTime, no [3] extensions.
    const auto asn1 = openssl("asn1parse -inform DER -in " + der);
    ASSERT_EQ(asn1.status, 0);
    EXPECT_NE(asn1.output.find("cont [ 0 ]"), std::string::npos);
    EXPECT_EQ(asn1.output.find("cont [ 3 ]"), std::string::npos);
    EXPECT_NE(asn1.output.find("UTF8STRING        :Test Laptop"), std::string::npos) << asn1.output;
    EXPECT_EQ(asn1.output.find("PRINTABLESTRING"), std::string::npos);
    EXPECT_NE(asn1.output.find("UTCTIME           :240430120000Z"), std::string::npos) << asn1.output;
    EXPECT_NE(asn1.output.find("GENERALIZEDTIME   :21240407120000Z"), std::string::npos) << asn1.output;
    EXPECT_EQ(asn1.output.find(":NULL"), std::string::npos) << "ecdsa-with-SHA256 takes no parameters";
}

TEST(DeviceIdentity, CertificateFieldsInDetail) {
    SystemRandom random;
    const auto key = keyOf(9);
    const auto der = DeviceIdentity::selfSigned(key, "Test Laptop", kNow, random);
    auto certificate = parseCertificate(der);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);
    EXPECT_EQ(
        X509_NAME_cmp(X509_get_issuer_name(certificate.get()), X509_get_subject_name(certificate.get())), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(certificate.get())), 1);
    EXPECT_EQ(X509_get_ext_count(certificate.get()), 0);
    EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_ecdsa_with_SHA256);
    // The canonical 91-byte SubjectPublicKeyInfo stands in the certificate as it is.
    EXPECT_TRUE(contains(der, SPKI::p256(key.publicKeyX963())));
    // Signed by its own key.
    EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(certificate.get())), 1);

    const auto serial = serialContent(der);
    EXPECT_LE(serial.size(), 21u);
    EXPECT_EQ(serial[0] & 0x80, 0) << "positive";

    // Same key, name and time: a new serial and so a new certificate.
    const auto again = DeviceIdentity::selfSigned(key, "Test Laptop", kNow, random);
    EXPECT_NE(serialContent(again), serial);
    EXPECT_NE(again, der);
}

TEST(DeviceIdentity, SerialFromScriptedWords) {
    // Three 64-bit words (24 bytes) are drawn; the first 20 bytes count, leading zeros dropped.
    struct Case {
        const char* name;
        Bytes drawn;
        std::string content;
    };
    auto drawn = [](std::string_view first20) {
        Bytes out = fromHex(first20).value();
        out.resize(24, 0xEE); // the last 4 bytes of the third word are not used
        return out;
    };
    const Case cases[] = {
        {"full 20 bytes", drawn("0102030405060708090a0b0c0d0e0f1011121314"),
         "0102030405060708090a0b0c0d0e0f1011121314"},
        {"high bit gets a zero byte", drawn("8102030405060708090a0b0c0d0e0f1011121314"),
         "008102030405060708090a0b0c0d0e0f1011121314"},
        {"leading zeros dropped", drawn("00008011223344556677889900aabbccddeeff01"),
         "008011223344556677889900aabbccddeeff01"},
        {"leading zeros then small", drawn("0000000000000000000000000000000000000007"), "07"},
        {"all zero", drawn("0000000000000000000000000000000000000000"), "00"},
    };
    const auto key = keyOf(3);
    for (const auto& c : cases) {
        ScriptedRandom random;
        random.add(c.drawn);
        const auto der = DeviceIdentity::selfSigned(key, "n", kNow, random);
        EXPECT_EQ(hex(serialContent(der)), c.content) << c.name;
        EXPECT_EQ(random.left(), 0u) << c.name;
    }
}

TEST(DeviceIdentity, ValidityTimesRoundAndChooseTheirEncoding) {
    struct Case {
        const char* name;
        std::int64_t nowMillis;
        std::int64_t notBefore; // seconds
        int notBeforeType;
        int notAfterType;
    };
    const Case cases[] = {
        {"rounds down below a half", kNow + 499, kNow / 1000 - 86'400, V_ASN1_UTCTIME,
         V_ASN1_GENERALIZEDTIME},
        {"rounds up from a half", kNow + 500, kNow / 1000 + 1 - 86'400, V_ASN1_UTCTIME,
         V_ASN1_GENERALIZEDTIME},
        {"before 1970 rounds to nearest", -1'600, -2 - 86'400, V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME},
        {"last second of 2049 in UTCTime", 2'524'607'999'000 + 86'400'000, 2'524'607'999, V_ASN1_UTCTIME,
         V_ASN1_GENERALIZEDTIME},
        {"2050 in GeneralizedTime", 2'524'608'000'000 + 86'400'000, 2'524'608'000, V_ASN1_GENERALIZEDTIME,
         V_ASN1_GENERALIZEDTIME},
        // 1949 plus 36,501 days ends in 2049: back to UTCTime.
        {"1949 in GeneralizedTime", -631'238'400'000 + 86'400'000, -631'238'400, V_ASN1_GENERALIZEDTIME,
         V_ASN1_UTCTIME},
    };
    const auto key = keyOf(5);
    SystemRandom random;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto der = DeviceIdentity::selfSigned(key, "n", c.nowMillis, random);
        auto certificate = parseCertificate(der);
        ASSERT_TRUE(certificate);
        const ASN1_TIME* before = X509_get0_notBefore(certificate.get());
        const ASN1_TIME* after = X509_get0_notAfter(certificate.get());
        EXPECT_EQ(ASN1_TIME_cmp_time_t(before, static_cast<time_t>(c.notBefore)), 0);
        EXPECT_EQ(ASN1_TIME_cmp_time_t(after, static_cast<time_t>(c.notBefore + 86'400 + 3'153'600'000)), 0);
        EXPECT_EQ(ASN1_STRING_type(before), c.notBeforeType);
        EXPECT_EQ(ASN1_STRING_type(after), c.notAfterType);
    }
}

TEST(DeviceIdentity, CommonNameKeptAsUtf8) {
    const std::string names[] = {"", "Zoë's Work Laptop ☕", std::string(100, 'x')};
    const auto key = keyOf(4);
    SystemRandom random;
    for (const auto& name : names) {
        const auto der = DeviceIdentity::selfSigned(key, name, kNow, random);
        auto certificate = parseCertificate(der);
        ASSERT_TRUE(certificate) << name;
        const X509_NAME* subject = X509_get_subject_name(certificate.get());
        ASSERT_EQ(X509_NAME_entry_count(subject), 1);
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              static_cast<std::size_t>(ASN1_STRING_length(value))),
                  name);
    }
}

TEST(DeviceIdentity, FingerprintAndTlsHandles) {
    SystemRandom random;
    const auto identity = DeviceIdentity::generate("Desk", kNow, random);
    const auto spki = SPKI::of(identity.certificateDER());
    ASSERT_TRUE(spki.has_value());
    EXPECT_EQ(*spki, SPKI::p256(identity.privateKey().publicKeyX963()));
    EXPECT_EQ(Fingerprint::ofSPKI(*spki), identity.fingerprint());
    EXPECT_EQ(Fingerprint::ofP256(identity.privateKey().publicKeyX963()), identity.fingerprint());

    // What the TLS layer takes: a certificate and a key that belong together.
    ASSERT_NE(identity.nativeCertificate(), nullptr);
    ASSERT_NE(identity.nativeKey(), nullptr);
    EXPECT_EQ(X509_check_private_key(identity.nativeCertificate(), identity.nativeKey()), 1);

    // Restoring joins key and certificate as given; copies share the handles.
    const DeviceIdentity restored(P256SigningKey::fromRawScalar(identity.privateKey().rawScalar()).value(),
                                  identity.certificateDER());
    EXPECT_EQ(restored.fingerprint(), identity.fingerprint());
    const DeviceIdentity copy = restored;
    EXPECT_EQ(copy.nativeCertificate(), restored.nativeCertificate());

    // Nothing is checked when joining: a foreign or broken certificate is kept as it is.
    const DeviceIdentity mismatched(keyOf(2), identity.certificateDER());
    EXPECT_EQ(mismatched.certificateDER(), identity.certificateDER());
    EXPECT_NE(mismatched.fingerprint(), identity.fingerprint());
    const DeviceIdentity broken(keyOf(2), Bytes{1, 2, 3});
    EXPECT_EQ(broken.nativeCertificate(), nullptr);
    EXPECT_TRUE(broken.certificatePEM().empty());
}

TEST(SPKI, OfCertificate) {
    TempFolder folder;
    // Certificates made by the openssl command: RSA, P-384, and P-256 with a compressed point.
    ASSERT_EQ(openssl("req -x509 -newkey rsa:1024 -nodes -keyout " + folder.file("rsa.key") +
                      " -subj /CN=r -days 1 "
                      "-outform DER -out " +
                      folder.file("rsa.der"))
                  .status,
              0);
    ASSERT_EQ(openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout " +
                      folder.file("p384.key") + " -subj /CN=e -days 1 -outform DER -out " +
                      folder.file("p384.der"))
                  .status,
              0);
    ASSERT_EQ(openssl("ecparam -name prime256v1 -genkey -noout -out " + folder.file("u.key")).status, 0);
    ASSERT_EQ(
        openssl("ec -in " + folder.file("u.key") + " -conv_form compressed -out " + folder.file("c.key"))
            .status,
        0);
    ASSERT_EQ(openssl("req -x509 -key " + folder.file("c.key") + " -subj /CN=c -days 1 -outform DER -out " +
                      folder.file("compressed.der"))
                  .status,
              0);
    // The openssl command writes public keys uncompressed: the canonical form to expect.
    ASSERT_EQ(
        openssl("pkey -in " + folder.file("u.key") + " -pubout -outform DER -out " + folder.file("u.pub"))
            .status,
        0);

    SystemRandom random;
    Bytes noise = random.bytes(300);
    EXPECT_FALSE(SPKI::of(noise).has_value());
    EXPECT_FALSE(SPKI::of(Bytes{}).has_value());
    EXPECT_FALSE(SPKI::of(folder.read("rsa.der")).has_value());
    EXPECT_FALSE(SPKI::of(folder.read("p384.der")).has_value());

    // A compressed point in the certificate still gives the canonical uncompressed 91 bytes.
    const auto parsed = openssl("asn1parse -inform DER -in " + folder.file("compressed.der"));
    ASSERT_NE(parsed.output.find("l=  34 prim: BIT STRING"), std::string::npos)
        << "the certificate's point is compressed";
    const auto canonical = SPKI::of(folder.read("compressed.der"));
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(*canonical, folder.read("u.pub"));
    EXPECT_EQ(canonical->size(), 91u);

    // Exactly one DER node: a trailing byte or a truncated certificate is refused.
    const auto own = DeviceIdentity::selfSigned(keyOf(8), "n", kNow, random);
    ASSERT_TRUE(SPKI::of(own).has_value());
    Bytes trailing = own;
    trailing.push_back(0);
    EXPECT_FALSE(SPKI::of(trailing).has_value());
    EXPECT_FALSE(SPKI::of(ByteView(own).first(own.size() - 1)).has_value());
}
