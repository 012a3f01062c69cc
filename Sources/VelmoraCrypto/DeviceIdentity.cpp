#include "VelmoraCrypto/DeviceIdentity.h"

#include "VelmoraCrypto/CryptoError.h"
#include "VelmoraCrypto/OpenSSLSupport.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <climits>
#include <ctime>
#include <limits>

namespace velmora {

namespace {

constexpr std::int64_t kBackdateSeconds = 86'400;        // one day
constexpr std::int64_t kLifetimeSeconds = 3'153'600'000; // 36,500 days
constexpr std::size_t kSerialBytes = 20;

void require(bool ok, CryptoError::Code code) {
    if (!ok) throw CryptoError(code);
}

// Milliseconds to the nearest whole second (halves round up, also for times before 1970).
std::int64_t nearestSecond(std::int64_t millis) {
    std::int64_t seconds = millis / 1000;
    std::int64_t rest = millis % 1000;
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    return rest >= 500 ? seconds + 1 : seconds;
}

ossl::Certificate parse(ByteView der) {
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    const unsigned char* cursor = der.data();
    return ossl::Certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

// A positive serial of at most 20 significant bytes: 64-bit random words appended little-endian until
// 20 bytes are collected, leading zero bytes dropped. The INTEGER encoding adds the 0x00 that keeps a
// first byte with its high bit set positive, and writes an all-zero serial as the single byte 0x00.
ossl::Integer randomSerial(RandomSource& random) {
    Bytes collected;
    while (collected.size() < kSerialBytes) {
        const Bytes word = random.bytes(8);
        require(word.size() == 8, CryptoError::Code::certificateEncoding);
        // The 8 drawn bytes are the word in little-endian order, so appending the word
        // little-endian appends exactly these bytes.
        collected.insert(collected.end(), word.begin(), word.end());
    }
    collected.resize(kSerialBytes);
    ossl::BigNum value(BN_bin2bn(collected.data(), static_cast<int>(collected.size()), nullptr));
    require(value != nullptr, CryptoError::Code::certificateEncoding);
    ossl::Integer serial(BN_to_ASN1_INTEGER(value.get(), nullptr));
    require(serial != nullptr, CryptoError::Code::certificateEncoding);
    return serial;
}

} // namespace

DeviceIdentity::DeviceIdentity(P256SigningKey privateKey, Bytes certificateDER)
    : privateKey_(std::move(privateKey)), certificateDER_(std::move(certificateDER)),
      fingerprint_(Fingerprint::ofP256(privateKey_.publicKeyX963())),
      certificate_(parse(certificateDER_).release(), X509_free) {}

DeviceIdentity DeviceIdentity::generate(std::string_view commonName, std::int64_t nowWallMillis,
                                        RandomSource& random) {
    auto key = P256SigningKey::generate(random);
    auto certificate = selfSigned(key, commonName, nowWallMillis, random);
    return DeviceIdentity(std::move(key), std::move(certificate));
}

Bytes DeviceIdentity::selfSigned(const P256SigningKey& key, std::string_view commonName,
                                 std::int64_t nowWallMillis, RandomSource& random) {
    ossl::Certificate certificate(X509_new());
    require(certificate != nullptr, CryptoError::Code::certificateEncoding);

    // 1. One RDN with one commonName, written as a UTF8String as given (an explicit type keeps
    // OpenSSL from choosing another string type or applying its length table).
    ossl::Name name(X509_NAME_new());
    require(name != nullptr && commonName.size() <= static_cast<std::size_t>(INT_MAX),
            CryptoError::Code::certificateName);
    static const unsigned char empty = 0;
    const auto* text =
        commonName.empty() ? &empty : reinterpret_cast<const unsigned char*>(commonName.data());
    require(X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING, text,
                                       static_cast<int>(commonName.size()), -1, 0) == 1,
            CryptoError::Code::certificateName);
    require(X509_set_issuer_name(certificate.get(), name.get()) == 1 &&
                X509_set_subject_name(certificate.get(), name.get()) == 1,
            CryptoError::Code::certificateName);

    // 2. Serial number; 3. version v3 (the value 2).
    const auto serial = randomSerial(random);
    require(X509_set_serialNumber(certificate.get(), serial.get()) == 1,
            CryptoError::Code::certificateEncoding);
    require(X509_set_version(certificate.get(), X509_VERSION_3) == 1, CryptoError::Code::certificateEncoding);

    // 5. Validity. ASN1_TIME_set writes UTCTime for 1950 to 2049 and GeneralizedTime otherwise.
    const std::int64_t now = nearestSecond(nowWallMillis);
    const bool inRange = now >= std::numeric_limits<std::time_t>::min() + kBackdateSeconds &&
                         now <= std::numeric_limits<std::time_t>::max() - kLifetimeSeconds;
    require(inRange, CryptoError::Code::certificateTime);
    require(ASN1_TIME_set(X509_getm_notBefore(certificate.get()),
                          static_cast<std::time_t>(now - kBackdateSeconds)) != nullptr &&
                ASN1_TIME_set(X509_getm_notAfter(certificate.get()),
                              static_cast<std::time_t>(now + kLifetimeSeconds)) != nullptr,
            CryptoError::Code::certificateTime);

    // 6. The key's public key (OpenSSL writes the 91-byte named-curve, uncompressed form);
    // 7. no extensions are added, so the extensions field is left out.
    require(X509_set_pubkey(certificate.get(), key.native()) == 1, CryptoError::Code::certificateEncoding);

    // 4, 8, 9. ecdsa-with-SHA256 (parameters absent) in TBSCertificate and certificate, DER signature.
    require(X509_sign(certificate.get(), key.native(), ossl::sha256()) > 0,
            CryptoError::Code::certificateSigning);

    const int length = i2d_X509(certificate.get(), nullptr);
    require(length > 0, CryptoError::Code::certificateEncoding);
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    require(i2d_X509(certificate.get(), &cursor) == length, CryptoError::Code::certificateEncoding);
    return der;
}

std::string DeviceIdentity::certificatePEM() const {
    if (!certificate_) return {};
    std::unique_ptr<BIO, ossl::Deleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate_.get()) != 1) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr) return {};
    return std::string(data, static_cast<std::size_t>(length));
}

} // namespace velmora
