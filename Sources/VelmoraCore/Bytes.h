#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velmora {

/// An owned, growable byte buffer.
using Bytes = std::vector<std::uint8_t>;

/// A read-only view of bytes owned by someone else.
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes toBytes(std::string_view text) {
    auto v = asBytes(text);
    return {v.begin(), v.end()};
}

inline std::string_view asText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace velmora
