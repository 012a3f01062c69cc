#pragma once

#include "VelmoraCore/Bytes.h"

#include <array>
#include <cstdint>
#include <optional>

namespace velmora {

/// The DER SubjectPublicKeyInfo of P-256 keys, in the one canonical 91-byte form every fingerprint
/// is computed over.
class SPKI {
public:
    SPKI() = delete;

    /// DER header of a SubjectPublicKeyInfo carrying an uncompressed P-256 point (RFC 5480):
    /// SEQUENCE { SEQUENCE { id-ecPublicKey, secp256r1 }, BIT STRING (66 bytes, 0 unused bits) }.
    static constexpr std::array<std::uint8_t, 26> p256Prefix = {
        0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
        0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

    /// `p256Prefix` followed by the point (65 bytes uncompressed; the length is not checked).
    static Bytes p256(ByteView x963);

    /// The canonical SubjectPublicKeyInfo of a DER certificate's P-256 key, rebuilt from the key;
    /// nothing when the input is not exactly one DER certificate or its key is not a P-256 key.
    /// Never throws.
    static std::optional<Bytes> of(ByteView certificateDER) noexcept;
};

} // namespace velmora
