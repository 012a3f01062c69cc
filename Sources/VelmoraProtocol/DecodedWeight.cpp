/*
 * Estimates the memory weight of an encoded message by walking its fields without decoding it.
 * walk reads tags and lengths through readVarint, adds each field's bytes and a fixed overhead,
 * and calls itself on length-delimited bodies until the depth limit. Its clean flag tells the
 * calling level whether a body counts as a message or as plain bytes; the top level uses the
 * weight either way.
 */
#include "VelmoraProtocol/DecodedWeight.h"

#include <cstdint>

namespace velmora {

namespace {

// One varint at `position`, at most ten bytes; false when the bytes end or run longer first.
bool readVarint(ByteView bytes, std::size_t& position, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 70 && position < bytes.size(); shift += 7) {
        const std::uint8_t byte = bytes[position++];
        // Seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
        if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

struct Walked {
    std::size_t weight;
    bool clean; ///< every byte was part of a well-formed field
};

Walked walk(ByteView bytes, int depth) {
    constexpr std::uint64_t maxFieldNumber = (std::uint64_t{1} << 29) - 1;
    std::size_t position = 0;
    std::size_t weight = 0;
    while (position < bytes.size()) {
        const std::size_t start = position;
        // Counts from the start of the field that failed, so its tag and length bytes are not lost
        // from the weight.
        const auto rest = [&]() { return Walked{weight + (bytes.size() - start), false}; };
        std::uint64_t tag = 0;
        if (!readVarint(bytes, position, tag)) return rest();
        const std::uint64_t field = tag >> 3;
        if (field == 0 || field > maxFieldNumber) return rest();
        std::uint64_t value = 0;
        switch (tag & 7) {
        case 0:
            if (!readVarint(bytes, position, value)) return rest();
            weight += position - start;
            break;
        case 1:
        case 5: {
            const std::size_t width = (tag & 7) == 1 ? 8 : 4;
            if (bytes.size() - position < width) return rest();
            position += width;
            weight += position - start;
            break;
        }
        case 2: {
            // Comparing with the bytes left, instead of adding the length to the position, keeps a
            // huge length from overflowing.
            if (!readVarint(bytes, position, value) || value > bytes.size() - position) return rest();
            const auto body = bytes.subspan(position, static_cast<std::size_t>(value));
            position += body.size();
            // Only tag and length bytes are added here; the body follows below, so it is not
            // counted twice. For 0A 02 08 01 that is 2, then 2 + 48 for the inner field, then 48
            // for this one: 100.
            weight += position - start - body.size();
            // A body that reads cleanly as fields is taken for a message; anything else is a string.
            std::size_t bodyWeight = body.size();
            if (!body.empty() && depth < decodedWeightMaxDepth) {
                const auto inner = walk(body, depth + 1);
                if (inner.clean) bodyWeight = inner.weight;
            }
            weight += bodyWeight;
            break;
        }
        default:
            return rest();
        }
        weight += decodedWeightPerField;
    }
    return {weight, true};
}

} // namespace

std::size_t decodedWeight(ByteView encoded) {
    return walk(encoded, 0).weight;
}

} // namespace velmora
