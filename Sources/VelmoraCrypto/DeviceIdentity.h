#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCrypto/Fingerprint.h"
#include "VelmoraCrypto/P256SigningKey.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// OpenSSL's certificate type, for the TLS layer's borrowed handle.
struct x509_st;

namespace velmora {

/// This computer's identity on the wire: a P-256 signing key and the DER bytes of its self-signed
/// X.509 certificate, which the TLS dialer presents as client certificate. Immutable; cheap to copy.
class DeviceIdentity {
public:
    /// Joins a key and a certificate without checking one against the other: the identity store
    /// restores both exactly as it saved them.
    DeviceIdentity(P256SigningKey privateKey, Bytes certificateDER);

    /// A new key and its self-signed certificate for `commonName`, valid from one day before `nowWallMillis`
    /// (milliseconds since the Unix epoch) for 36,500 days. Throws CryptoError when building or signing
    /// the certificate fails; no partial identity is ever returned.
    static DeviceIdentity generate(std::string_view commonName, std::int64_t nowWallMillis,
                                   RandomSource& random);

    /// DER bytes of a self-signed X.509 v3 certificate of `key`: issuer and subject the one commonName
    /// (UTF8String), a random positive serial, ecdsa-with-SHA256, notBefore `now` − 1 day, notAfter
    /// `now` + 36,500 days (each rounded to the nearest second), no extensions. Throws CryptoError.
    static Bytes selfSigned(const P256SigningKey& key, std::string_view commonName,
                            std::int64_t nowWallMillis, RandomSource& random);

    const P256SigningKey& privateKey() const { return privateKey_; }
    const Bytes& certificateDER() const { return certificateDER_; }
    /// The fingerprint of the key's public key.
    const Fingerprint& fingerprint() const { return fingerprint_; }

    /// The certificate as PEM text; empty when the stored DER does not parse as a certificate.
    std::string certificatePEM() const;
    /// The parsed certificate, borrowed for the TLS layer (valid while this identity or a copy lives;
    /// X509_up_ref it to keep it longer); null when the stored DER does not parse as a certificate.
    x509_st* nativeCertificate() const { return certificate_.get(); }
    /// The private key, borrowed for the TLS layer; see P256SigningKey::native.
    evp_pkey_st* nativeKey() const { return privateKey_.native(); }

private:
    P256SigningKey privateKey_;
    Bytes certificateDER_;
    Fingerprint fingerprint_;
    std::shared_ptr<x509_st> certificate_;
};

} // namespace velmora
