#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstddef>
#include <initializer_list>
#include <span>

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
