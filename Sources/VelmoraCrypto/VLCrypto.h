#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstddef>
#include <initializer_list>
#include <span>

// All cryptography lives in this module, over OpenSSL 3's libcrypto. Why OpenSSL: it offers every
// primitive the protocol uses (SHA-256, HMAC, HKDF, AES-128-GCM, P-256 ECDSA, X.509) behind one
// stable API, it is Debian's library, and Asio and Qt already load it, so the process carries one
// TLS library and no symbol clashes. OpenSSL is a private dependency of the module; no other module
// calls its crypto, with one exception: SHA-256, which wire helpers below this module need as an
// integrity digest, is `StreamingSha256` in VelmoraProtocol, and `VLCrypto::sha256` builds on it,
// so the project has one SHA-256 implementation. The TLS layer uses OpenSSL's SSL API with the
// identity this module hands over (`DeviceIdentity::nativeKey()` / `nativeCertificate()`, borrowed
// handles, or the PEM and DER forms).
//
// The module: VLCrypto (below); Fingerprint and SPKI (a device is named by SHA-256 of its key's
// canonical 91-byte SubjectPublicKeyInfo, which `SPKI::of` always rebuilds from the certificate's
// key); P256SigningKey and DeviceIdentity (the key, drawn from the injected RandomSource and negated
// when needed so it is compact-representable, and the self-signed v3 certificate); PairingCrypto,
// PresenceToken and DiscoveryCrypto (the pure proof functions); RealtimeKeys, RealtimeSealer,
// RealtimeOpener, ReplayWindow and RealtimeCounter (the realtime path). The fixed labels of every
// derivation are in ProtocolLabels.h.
//
// Secrets: every received fingerprint, proof, commitment, token, tag and key is compared with
// `VLCrypto::equal`. Intermediate key material (HKDF's PRK and blocks, derived bytes, drawn scalars)
// is wiped with OPENSSL_cleanse; `DirectionKey` wipes itself; private-key PEM is built in a
// secure-memory BIO. Secrets returned to callers (raw scalar, PEM, pairing keys) are the caller's to
// wipe. Error texts are fixed phrases: no key, token, nonce or other secret reaches an exception or a
// log line.

namespace velmora {

/// The primitives every proof is built from: SHA-256 and HMAC-SHA256 over a list of parts, HKDF-SHA256
/// and a constant-time comparison. Stateless; safe on any thread.
class VLCrypto {
public:
    VLCrypto() = delete;

    static constexpr std::size_t digestSize = 32;
    /// Largest HKDF-SHA256 output (RFC 5869: 255 blocks of 32 bytes).
    static constexpr std::size_t hkdfMaxLength = 255 * digestSize;

    /// SHA-256 of the parts joined in order; each part is fed to one running hash (no joined copy).
    static Bytes sha256(std::span<const ByteView> parts);
    static Bytes sha256(std::initializer_list<ByteView> parts) {
        return sha256(std::span(parts.begin(), parts.size()));
    }

    /// HMAC-SHA256 (RFC 2104) keyed by `key` (any length, used as given) over the parts joined in order.
    static Bytes hmacSHA256(ByteView key, std::span<const ByteView> parts);
    static Bytes hmacSHA256(ByteView key, std::initializer_list<ByteView> parts) {
        return hmacSHA256(key, std::span(parts.begin(), parts.size()));
    }

    /// HKDF-SHA256 (RFC 5869, extract then expand); an empty salt counts as 32 zero bytes, as the RFC
    /// says. `length` must not exceed `hkdfMaxLength` (a caller's error, thrown as std::invalid_argument).
    static Bytes hkdf(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

    /// True when both buffers have the same length and the same bytes. Different lengths answer false
    /// at once; otherwise every byte is visited and the time depends only on the length. Use it for
    /// every fingerprint, proof, commitment, token, tag and key that is compared.
    static bool equal(ByteView a, ByteView b);

    /// Overwrites `secret` with zeros in a way the compiler cannot drop. For key material a caller
    /// no longer needs.
    static void wipe(std::span<std::uint8_t> secret);
};

} // namespace velmora
