#pragma once

#include "VelmoraCore/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

/// Names a device everywhere: the SHA-256 of its P-256 public key in DER SubjectPublicKeyInfo form.
/// A value; equality compares the bytes in constant time.
class Fingerprint {
public:
    static constexpr std::size_t size = 32;

    explicit Fingerprint(const std::array<std::uint8_t, size>& bytes) : bytes_(bytes) {}

    /// A fingerprint of exactly 32 bytes; any other length is refused (never truncated or padded).
    static std::optional<Fingerprint> fromBytes(ByteView bytes);
    /// The fingerprint of a DER SubjectPublicKeyInfo: SHA-256 of the given bytes.
    static Fingerprint ofSPKI(ByteView spki);
    /// The fingerprint of a P-256 public key given as its 65-byte uncompressed point (0x04, X, Y).
    static Fingerprint ofP256(ByteView x963);

    ByteView bytes() const { return bytes_; }
    /// Lowercase hexadecimal of the first 16 bytes (32 characters); keys all per-phone data.
    std::string deviceID() const;
    /// Base32 of the 32 bytes in 13 groups of 4 joined by single spaces (64 characters): what a person
    /// compares.
    std::string display() const;
    /// "Fingerprint(" + hexadecimal of the first 4 bytes + "…)".
    std::string description() const;

    friend bool operator==(const Fingerprint& a, const Fingerprint& b);

private:
    std::array<std::uint8_t, size> bytes_;
};

} // namespace velmora

template <>
struct std::hash<velmora::Fingerprint> {
    std::size_t operator()(const velmora::Fingerprint& f) const noexcept;
};
