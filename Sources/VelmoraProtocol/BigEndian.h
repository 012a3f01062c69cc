#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora {

/// Big-endian byte forms of unsigned integers, written and read in place. The framings whose
/// decoders walk a receive buffer with a cursor use these rather than a copying reader.
namespace BE {

/// The 4 bytes of `value`, most significant first.
constexpr std::array<std::uint8_t, 4> u32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

/// The 8 bytes of `value`, most significant first.
constexpr std::array<std::uint8_t, 8> u64(std::uint64_t value) {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    return out;
}

/// Reads a big-endian value from `at`; the caller guarantees that the bytes are there.
constexpr std::uint16_t readU16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>((std::uint16_t{at[0]} << 8) | at[1]);
}
constexpr std::uint32_t readU32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}
constexpr std::uint64_t readU64(const std::uint8_t* at) {
    return (std::uint64_t{readU32(at)} << 32) | readU32(at + 4);
}

} // namespace BE

} // namespace velmora
