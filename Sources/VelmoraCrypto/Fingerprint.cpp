#include "VelmoraCrypto/Fingerprint.h"

#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/SPKI.h"
#include "VelmoraCrypto/VLCrypto.h"

#include <algorithm>
#include <cstring>

namespace velmora {

std::optional<Fingerprint> Fingerprint::fromBytes(ByteView bytes) {
    if (bytes.size() != size) return std::nullopt;
    std::array<std::uint8_t, size> raw{};
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    return Fingerprint(raw);
}

Fingerprint Fingerprint::ofSPKI(ByteView spki) {
    const auto digest = VLCrypto::sha256({spki});
    std::array<std::uint8_t, size> raw{};
    std::copy(digest.begin(), digest.end(), raw.begin());
    return Fingerprint(raw);
}

Fingerprint Fingerprint::ofP256(ByteView x963) {
    return ofSPKI(SPKI::p256(x963));
}

std::string Fingerprint::deviceID() const {
    return hex(ByteView(bytes_).first(16));
}

std::string Fingerprint::display() const {
    return base32Grouped(bytes_, 4);
}

std::string Fingerprint::description() const {
    return "Fingerprint(" + hex(ByteView(bytes_).first(4)) + "\u2026)";
}

bool operator==(const Fingerprint& a, const Fingerprint& b) {
    return VLCrypto::equal(a.bytes_, b.bytes_);
}

} // namespace velmora

std::size_t std::hash<velmora::Fingerprint>::operator()(const velmora::Fingerprint& f) const noexcept {
    // The bytes are a SHA-256 output, so any eight of them are already well mixed.
    std::size_t h = 0;
    std::memcpy(&h, f.bytes().data(), sizeof h);
    return h;
}
