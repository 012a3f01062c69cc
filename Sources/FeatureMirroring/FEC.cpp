/*
 * Rebuilds a lost fragment by XORing the parity with the fragments that arrived, which cancels
 * them and leaves the missing one.
 */
#include "FeatureMirroring/FEC.h"

#include <algorithm>
#include <cstdint>

namespace velmora {

bool FEC::recoverInto(std::span<const ByteView> present, ByteView parity, Bytes& out) {
    if (parity.size() < 2) return false;
    const auto data = parity.subspan(2);
    std::uint16_t length = static_cast<std::uint16_t>((parity[0] << 8) | parity[1]);
    // Checked before the XOR loop, which would otherwise write past the end of out.
    for (const auto& fragment : present)
        if (fragment.size() > data.size()) return false;
    out.assign(data.begin(), data.end());
    for (const auto& fragment : present) {
        // Lengths 5, 3 and 4 have parity 2; removing 5 and 3 leaves 4.
        length ^= static_cast<std::uint16_t>(fragment.size());
        auto* target = out.data();
        const auto* source = fragment.data();
        for (std::size_t j = 0; j < fragment.size(); ++j)
            target[j] ^= source[j];
    }
    out.resize(std::min<std::size_t>(length, out.size()));
    return true;
}

std::optional<Bytes> FEC::recover(std::span<const ByteView> present, ByteView parity) {
    Bytes out;
    if (!recoverInto(present, parity, out)) return std::nullopt;
    return out;
}

} // namespace velmora
