#include "VelmoraCrypto/P256SigningKey.h"

#include "VelmoraCrypto/CryptoError.h"
#include "VelmoraCrypto/OpenSSLSupport.h"
#include "VelmoraCrypto/VLCrypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <climits>

namespace velmora {

namespace {

using BioPtr = std::unique_ptr<BIO, ossl::Deleter<BIO_free>>;

// The uncompressed point d·G, or nothing when d is outside [1, n).
std::optional<Bytes> publicPoint(const BIGNUM* d, BN_CTX* bn) {
    const EC_GROUP* group = ossl::p256();
    if (BN_is_zero(d) || BN_is_negative(d) || BN_cmp(d, EC_GROUP_get0_order(group)) >= 0) return std::nullopt;
    ossl::Point q(EC_POINT_new(group));
    if (!q || EC_POINT_mul(group, q.get(), d, nullptr, nullptr, bn) != 1) return std::nullopt;
    Bytes point(P256SigningKey::pointSize);
    if (EC_POINT_point2oct(group, q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(), bn) !=
        point.size())
        return std::nullopt;
    return point;
}

// An EVP_PKEY holding both halves of the key pair, so nothing has to recompute the public key later.
ossl::PKey keyFromParts(const BIGNUM* d, const Bytes& point) {
    ossl::ParamBld builder(OSSL_PARAM_BLD_new());
    char group[] = "prime256v1";
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1)
        return nullptr;
    ossl::Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) return nullptr;
    return ossl::PKey(key);
}

} // namespace

std::optional<P256SigningKey> P256SigningKey::adopt(EVP_PKEY* rawKey) {
    ossl::PKey key(rawKey);
    auto point = ossl::p256Point(key.get());
    if (!point) return std::nullopt;
    return P256SigningKey(std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free), std::move(*point));
}

P256SigningKey P256SigningKey::generate(RandomSource& random) {
    const EC_GROUP* group = ossl::p256();
    ossl::BnCtx bn(BN_CTX_secure_new());
    ossl::SecureBigNum d(BN_secure_new());
    if (!bn || !d) throw CryptoError(CryptoError::Code::keyGeneration);
    // Candidates outside [1, n) are drawn again (FIPS 186-4, B.4.2); with a sound generator a retry
    // happens about once in 2^32 keys, so a bounded number of attempts only stops a broken source.
    std::optional<Bytes> point;
    for (int attempt = 0; attempt < 64 && !point; ++attempt) {
        Bytes candidate = random.bytes(scalarSize);
        const bool read = candidate.size() == scalarSize &&
                          BN_bin2bn(candidate.data(), static_cast<int>(candidate.size()), d.get()) != nullptr;
        VLCrypto::wipe(candidate);
        if (read) point = publicPoint(d.get(), bn.get());
    }
    if (!point) throw CryptoError(CryptoError::Code::keyGeneration);

    // Compact representation: when y > p − y, the key n − d has the public point (x, p − y).
    ossl::BigNum p(BN_new()), y(BN_new()), pMinusY(BN_new());
    if (!p || !y || !pMinusY || EC_GROUP_get_curve(group, p.get(), nullptr, nullptr, bn.get()) != 1 ||
        !BN_bin2bn(point->data() + 33, 32, y.get()) || BN_sub(pMinusY.get(), p.get(), y.get()) != 1)
        throw CryptoError(CryptoError::Code::keyGeneration);
    if (BN_cmp(y.get(), pMinusY.get()) > 0) {
        if (BN_sub(d.get(), EC_GROUP_get0_order(group), d.get()) != 1)
            throw CryptoError(CryptoError::Code::keyGeneration);
        point = publicPoint(d.get(), bn.get());
        if (!point) throw CryptoError(CryptoError::Code::keyGeneration);
    }

    ossl::PKey key = keyFromParts(d.get(), *point);
    if (!key) throw CryptoError(CryptoError::Code::keyGeneration);
    auto adopted = adopt(key.release());
    if (!adopted) throw CryptoError(CryptoError::Code::keyGeneration);
    return *adopted;
}

std::optional<P256SigningKey> P256SigningKey::fromRawScalar(ByteView scalar) {
    if (scalar.size() != scalarSize) return std::nullopt;
    ossl::BnCtx bn(BN_CTX_secure_new());
    ossl::SecureBigNum d(BN_secure_new());
    if (!bn || !d || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get())) return std::nullopt;
    const auto point = publicPoint(d.get(), bn.get());
    if (!point) return std::nullopt;
    ossl::PKey key = keyFromParts(d.get(), *point);
    if (!key) return std::nullopt;
    return adopt(key.release());
}

std::optional<P256SigningKey> P256SigningKey::fromPEM(std::string_view pem) {
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return std::nullopt;
    // An encrypted key is refused: with no callback OpenSSL would ask for a pass phrase on the terminal.
    pem_password_cb* noPassphrase = [](char*, int, int, void*) { return 0; };
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
    if (key == nullptr) return std::nullopt;
    return adopt(key);
}

Bytes P256SigningKey::rawScalar() const {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
        throw CryptoError(CryptoError::Code::invalidKey);
    ossl::SecureBigNum d(raw);
    Bytes out(scalarSize);
    if (BN_bn2binpad(d.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(scalarSize))
        throw CryptoError(CryptoError::Code::invalidKey);
    return out;
}

std::string P256SigningKey::pem() const {
    // A secure-memory BIO: its buffer is cleared when freed, so the PEM text leaves no copy behind.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw CryptoError(CryptoError::Code::invalidKey);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr) throw CryptoError(CryptoError::Code::invalidKey);
    return std::string(data, static_cast<std::size_t>(length));
}

} // namespace velmora
