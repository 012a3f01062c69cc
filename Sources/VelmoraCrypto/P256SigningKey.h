#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/RandomSource.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// OpenSSL's key type, declared here so the TLS layer can take the native handle without this header
// pulling OpenSSL in for everyone else.
struct evp_pkey_st;

namespace velmora {

/// A P-256 ECDSA signing key. Immutable; copies share one underlying key. Its secret never appears in
/// an exception text or a log.
class P256SigningKey {
public:
    static constexpr std::size_t scalarSize = 32;
    static constexpr std::size_t pointSize = 65;

    /// A new key whose scalar is drawn from `random`, chosen compact-representable: its public y
    /// coordinate is the smaller of y and p − y. Throws CryptoError(keyGeneration) if the library fails.
    static P256SigningKey generate(RandomSource& random);
    /// The key of a 32-byte big-endian private scalar; nothing unless 1 ≤ scalar < the group order.
    static std::optional<P256SigningKey> fromRawScalar(ByteView scalar);
    /// The key of a PEM private key (PKCS #8 "PRIVATE KEY" or "EC PRIVATE KEY"); nothing unless it is a
    /// P-256 key.
    static std::optional<P256SigningKey> fromPEM(std::string_view pem);

    /// The 32-byte private scalar, big-endian. Secret: the caller wipes it (VLCrypto::wipe) when done.
    Bytes rawScalar() const;
    /// The key as PKCS #8 PEM ("-----BEGIN PRIVATE KEY-----"). Secret: the caller wipes it when done.
    std::string pem() const;
    /// The public key as its 65-byte uncompressed point (0x04, X, Y).
    const Bytes& publicKeyX963() const { return point_; }

    /// The OpenSSL key, borrowed: valid while this key (or a copy) lives. For the TLS layer, which
    /// must not free it (EVP_PKEY_up_ref it to keep it longer).
    evp_pkey_st* native() const { return key_.get(); }

private:
    P256SigningKey(std::shared_ptr<evp_pkey_st> key, Bytes point)
        : key_(std::move(key)), point_(std::move(point)) {}
    /// Takes ownership of `key`; nothing (and the key freed) unless it is a P-256 key.
    static std::optional<P256SigningKey> adopt(evp_pkey_st* key);

    std::shared_ptr<evp_pkey_st> key_;
    Bytes point_;
};

} // namespace velmora
