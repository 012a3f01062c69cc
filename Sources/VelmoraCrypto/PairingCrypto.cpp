#include "VelmoraCrypto/PairingCrypto.h"

#include "VelmoraCrypto/ProtocolLabels.h"
#include "VelmoraCrypto/VLCrypto.h"

#include <cstdio>

namespace velmora {

std::optional<PairRole> pairRoleFromRaw(std::uint8_t raw) {
    switch (raw) {
    case 1:
        return PairRole::mac;
    case 2:
        return PairRole::phone;
    default:
        return std::nullopt;
    }
}

Bytes PairingCrypto::pairProof(ByteView secret, PairRole role, ByteView fpMac, ByteView fpPhone) {
    const std::uint8_t roleByte[] = {static_cast<std::uint8_t>(role)};
    return VLCrypto::hmacSHA256(secret, {asBytes(ProtocolLabels::pairLabel), roleByte, fpMac, fpPhone});
}

bool PairingCrypto::verifyPairProof(ByteView proof, ByteView secret, PairRole role, ByteView fpMac,
                                    ByteView fpPhone) {
    return VLCrypto::equal(proof, pairProof(secret, role, fpMac, fpPhone));
}

namespace {

Bytes joined(ByteView a, ByteView b) {
    Bytes out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace

Bytes PairingCrypto::kPairFromQRSecret(ByteView secret, ByteView fpMac, ByteView fpPhone) {
    return VLCrypto::hkdf(secret, joined(fpMac, fpPhone), asBytes(ProtocolLabels::kPairInfo), 32);
}

Bytes PairingCrypto::kPairFromNonces(ByteView nMac, ByteView nPhone, ByteView fpMac, ByteView fpPhone) {
    Bytes ikm = joined(nMac, nPhone);
    auto key = VLCrypto::hkdf(ikm, joined(fpMac, fpPhone), asBytes(ProtocolLabels::kPairInfo), 32);
    VLCrypto::wipe(ikm);
    return key;
}

Bytes PairingCrypto::commitment(ByteView nPhone) {
    return VLCrypto::sha256({nPhone});
}

bool PairingCrypto::verifyCommitment(ByteView commitment, ByteView nPhone) {
    return VLCrypto::equal(commitment, VLCrypto::sha256({nPhone}));
}

std::uint32_t PairingCrypto::sas(ByteView fpMac, ByteView fpPhone, ByteView nMac, ByteView nPhone) {
    const auto digest = VLCrypto::sha256({asBytes(ProtocolLabels::sasLabel), fpMac, fpPhone, nMac, nPhone});
    const std::uint32_t first = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                                (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
    return first % 1'000'000;
}

std::string PairingCrypto::formatSAS(std::uint32_t code) {
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%03u %03u", static_cast<unsigned>(code / 1000),
                                static_cast<unsigned>(code % 1000));
    return std::string(text, static_cast<std::size_t>(n));
}

} // namespace velmora
