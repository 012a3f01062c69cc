#include "VelmoraCrypto/OpenSSLSupport.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <stdexcept>

namespace velmora::ossl {

namespace {

// A missing algorithm means a broken OpenSSL installation; nothing can work without it.
template <typename T>
T* required(T* p) {
    if (p == nullptr) throw std::runtime_error("the OpenSSL default provider lacks a required algorithm");
    return p;
}

} // namespace

const EVP_MD* sha256() {
    static EVP_MD* const md = required(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    return md;
}

EVP_MAC* hmac() {
    static EVP_MAC* const mac = required(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    return mac;
}

const EVP_CIPHER* aes128gcm() {
    static EVP_CIPHER* const cipher = required(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
    return cipher;
}

const EC_GROUP* p256() {
    static EC_GROUP* const group = required(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    return group;
}

CipherCtx gcmContext(ByteView key, bool encrypt) {
    if (key.size() != 16) return nullptr;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), aes128gcm(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1)
        return nullptr;
    return ctx;
}

std::optional<Bytes> p256Point(const EVP_PKEY* key) {
    if (key == nullptr || !EVP_PKEY_is_a(key, "EC")) return std::nullopt;
    char group[80] = {};
    std::size_t groupLength = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) !=
        1)
        return std::nullopt;
    int nid = OBJ_sn2nid(group);
    if (nid == NID_undef) nid = EC_curve_nist2nid(group);
    if (nid != NID_X9_62_prime256v1) return std::nullopt;
    // Read the coordinates rather than the encoded key: the latter keeps whatever point form the key
    // arrived in (compressed, say), and the canonical form is always the uncompressed one.
    BIGNUM* rawX = nullptr;
    BIGNUM* rawY = nullptr;
    const bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &rawX) == 1 &&
                    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &rawY) == 1;
    BigNum x(rawX), y(rawY);
    if (!ok) return std::nullopt;
    Bytes point(65);
    point[0] = 0x04;
    if (BN_bn2binpad(x.get(), point.data() + 1, 32) != 32 ||
        BN_bn2binpad(y.get(), point.data() + 33, 32) != 32)
        return std::nullopt;
    return point;
}

} // namespace velmora::ossl
