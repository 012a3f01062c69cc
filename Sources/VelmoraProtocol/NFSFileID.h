#pragma once

#include <cstdint>
#include <string_view>

namespace velmora {

/// The 64-bit file id of a node of the mounted phone folder, derived from the node's id alone so that
/// an item keeps its file id from one listing to the next.
struct NFSFileID {
    /// FNV-1a 64 over the UTF-8 bytes of `nodeID`; 0, which no file may carry, becomes 1.
    static constexpr std::uint64_t of(std::string_view nodeID) {
        std::uint64_t hash = 0xcbf29ce484222325u;
        for (const char c : nodeID) {
            hash ^= static_cast<std::uint8_t>(c);
            hash *= 0x100000001b3u;
        }
        return hash == 0 ? 1 : hash;
    }
};

} // namespace velmora
