#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

/// Which side a QR pairing proof speaks for; the raw value is the role byte mixed into the proof.
enum class PairRole : std::uint8_t { mac = 1, phone = 2 };

/// The role of a raw value; nothing for any value other than 1 and 2.
std::optional<PairRole> pairRoleFromRaw(std::uint8_t raw);

/// The pure functions of pairing: the QR proofs and pairing key, the code-pairing commitment, short
/// authentication string and pairing key. Deterministic; no length checks (callers pass 32-byte
/// fingerprints and nonces and the 16-byte QR secret). Safe on any thread.
class PairingCrypto {
public:
    PairingCrypto() = delete;

    static constexpr std::size_t secretBytes = 16; ///< the QR pairing secret
    static constexpr std::size_t sidBytes = 8;     ///< the pairing id `sid`
    static constexpr std::size_t nonceBytes = 32;  ///< each code-pairing nonce (nMac, nPhone)

    /// HMAC(secret; pairLabel + role byte + fpMac + fpPhone), 32 bytes.
    static Bytes pairProof(ByteView secret, PairRole role, ByteView fpMac, ByteView fpPhone);
    /// Constant-time test of a received proof against pairProof of the same inputs.
    static bool verifyPairProof(ByteView proof, ByteView secret, PairRole role, ByteView fpMac,
                                ByteView fpPhone);

    /// HKDF(ikm = secret, salt = fpMac + fpPhone, info = kPairInfo), 32 bytes.
    static Bytes kPairFromQRSecret(ByteView secret, ByteView fpMac, ByteView fpPhone);
    /// HKDF(ikm = nMac + nPhone, salt = fpMac + fpPhone, info = kPairInfo), 32 bytes.
    static Bytes kPairFromNonces(ByteView nMac, ByteView nPhone, ByteView fpMac, ByteView fpPhone);

    /// SHA-256 of nPhone (no label), 32 bytes.
    static Bytes commitment(ByteView nPhone);
    /// Constant-time test of a commitment against SHA-256 of the revealed nonce.
    static bool verifyCommitment(ByteView commitment, ByteView nPhone);

    /// The six-digit code both screens show: the first 4 bytes (big-endian) of
    /// SHA-256(sasLabel + fpMac + fpPhone + nMac + nPhone), modulo 1,000,000.
    static std::uint32_t sas(ByteView fpMac, ByteView fpPhone, ByteView nMac, ByteView nPhone);
    /// "%03d %03d" of code / 1000 and code % 1000 ("000 007", "123 456"); no locale.
    static std::string formatSAS(std::uint32_t code);
};

} // namespace velmora
