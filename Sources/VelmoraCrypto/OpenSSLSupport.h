#pragma once

// Internal to this module: owning handles and the algorithm objects fetched once per process.
// Nothing outside Sources/VelmoraCrypto includes this header.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "VelmoraCore/Bytes.h"

#include <memory>
#include <optional>

namespace velmora::ossl {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using SecureBigNum = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using Integer = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

/// Algorithm objects fetched from the default provider on first use and shared read-only afterwards
/// (fetching per call costs a provider lookup each time).
const EVP_MD* sha256();
EVP_MAC* hmac();
const EVP_CIPHER* aes128gcm();

/// The P-256 group, built on first use and shared read-only.
const EC_GROUP* p256();

/// An AES-128-GCM context keyed with `key` (16 bytes) for encryption or decryption, 12-byte nonces;
/// each datagram then sets only its nonce, so the key schedule is computed once. Null on failure.
CipherCtx gcmContext(ByteView key, bool encrypt);

/// The 65-byte uncompressed point (0x04, X, Y) of a P-256 key, public or private; nothing for a key
/// of any other type or curve. Never throws for a key it cannot read.
std::optional<Bytes> p256Point(const EVP_PKEY* key);

} // namespace velmora::ossl
