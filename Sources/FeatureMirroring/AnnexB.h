#pragma once

// Pure helpers over H.264 and HEVC elementary streams in the Annex B byte-stream form (NAL units
// behind 00 00 01 or 00 00 00 01 start codes): splitting a unit into NAL units, their types, the
// parameter sets, and the length-prefixed form that decoders taking a separate format description
// expect. The FFmpeg decoder takes access units as they arrive; the phone side and decoders that
// want the parameter sets apart use these.

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/MirroringMessages.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

struct AnnexB {
    /// "No type": the type of an empty unit.
    static constexpr std::uint8_t noType = 255;

    /// The NAL units in order, each without its start code and trailing zero bytes, in a buffer of its
    /// own. Bytes before the first start code belong to no unit; empty and all-zero units are left out.
    static std::vector<Bytes> nalUnits(ByteView data);
    /// H.264: the low five bits of the first byte; HEVC: bits 1 to 6. `noType` for an empty unit.
    static std::uint8_t nalType(ByteView unit, CodecKind codec);
    /// SPS or PPS (H.264: 7, 8); VPS, SPS or PPS (HEVC: 32, 33, 34).
    static bool isParameterSet(ByteView unit, CodecKind codec);
    /// The first unit of each parameter-set type in the codec's order (SPS, PPS or VPS, SPS, PPS);
    /// nothing when any of them is missing.
    static std::optional<std::vector<Bytes>> parameterSets(const std::vector<Bytes>& units, CodecKind codec);
    /// Every unit that is not a parameter set, each behind its length as 32-bit big-endian. An empty
    /// unit is written as four zero bytes.
    static Bytes lengthPrefixed(const std::vector<Bytes>& units, CodecKind codec);
};

} // namespace velmora
