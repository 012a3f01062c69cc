/*
 * Splits a byte stream at its start codes and sorts the resulting units by the type in their first
 * byte. The output of nalUnits suits both parameterSets, which picks out the configuration units,
 * and lengthPrefixed, which writes the others. Both depend on nalType, so the codec passed must
 * match the stream. Nothing is kept between calls.
 */
#include "FeatureMirroring/AnnexB.h"

#include <algorithm>
#include <array>

namespace velmora {

std::vector<Bytes> AnnexB::nalUnits(ByteView b) {
    std::vector<Bytes> units;
    const std::size_t n = b.size();
    if (n < 3) return units;
    struct Start {
        std::size_t at;
        std::size_t codeLength;
    };
    std::vector<Start> starts;
    std::size_t i = 0;
    while (i + 2 < n) {
        if (b[i] != 0 || b[i + 1] != 0) {
            ++i;
        } else if (b[i + 2] == 1) {
            starts.push_back({i + 3, 3});
            i += 3;
        } else if (b[i + 2] == 0 && i + 3 < n && b[i + 3] == 1) {
            starts.push_back({i + 4, 4});
            i += 4;
        } else {
            // Advance a single byte, since a start code may begin at the second zero: in 00 00 00
            // 00 01 the match comes at index 1.
            ++i;
        }
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t s = starts[k].at;
        // For 00 00 01 67 42 00 00 00 01 68 the starts are 3 and 9; the first unit ends at 9 - 4 =
        // 5, giving 67 42.
        std::size_t e = k + 1 < starts.size() ? starts[k + 1].at - starts[k + 1].codeLength : n;
        while (e > s && b[e - 1] == 0)
            --e;
        if (e > s)
            units.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(s),
                               b.begin() + static_cast<std::ptrdiff_t>(e));
    }
    return units;
}

std::uint8_t AnnexB::nalType(ByteView unit, CodecKind codec) {
    if (unit.empty()) return noType;
    // An H.264 byte 0x67 gives 7; an HEVC byte 0x40 gives 32.
    return codec == CodecKind::h264 ? static_cast<std::uint8_t>(unit[0] & 0x1F)
                                    : static_cast<std::uint8_t>((unit[0] >> 1) & 0x3F);
}

namespace {

std::span<const std::uint8_t> parameterSetTypes(CodecKind codec) {
    static constexpr std::array<std::uint8_t, 2> h264{7, 8};
    static constexpr std::array<std::uint8_t, 3> hevc{32, 33, 34};
    if (codec == CodecKind::h264) return h264;
    return hevc;
}

} // namespace

bool AnnexB::isParameterSet(ByteView unit, CodecKind codec) {
    const auto type = nalType(unit, codec);
    if (type == noType) return false;
    const auto types = parameterSetTypes(codec);
    return std::find(types.begin(), types.end(), type) != types.end();
}

std::optional<std::vector<Bytes>> AnnexB::parameterSets(const std::vector<Bytes>& units, CodecKind codec) {
    std::vector<Bytes> sets;
    // Looping over the wanted types, not the units, fixes the result's order whatever the stream's
    // order, and ignores repeats of a type.
    for (const auto wanted : parameterSetTypes(codec)) {
        const auto found = std::find_if(units.begin(), units.end(),
                                        [&](const Bytes& unit) { return nalType(unit, codec) == wanted; });
        if (found == units.end()) return std::nullopt;
        sets.push_back(*found);
    }
    return sets;
}

Bytes AnnexB::lengthPrefixed(const std::vector<Bytes>& units, CodecKind codec) {
    Bytes out;
    for (const auto& unit : units) {
        if (isParameterSet(unit, codec)) continue;
        const auto length = static_cast<std::uint32_t>(unit.size());
        // Most significant byte first: length 258 becomes 00 00 01 02.
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(length >> shift));
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

} // namespace velmora
