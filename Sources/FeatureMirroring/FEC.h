#pragma once

#include "VelmoraCore/Bytes.h"

#include <optional>
#include <span>

namespace velmora {

/// XOR parity over a group of video fragments. A parity block is two bytes (big-endian) holding the
/// XOR of the group's fragment lengths, followed by the XOR of the fragments' bytes, each padded with
/// zeros to the length of that field (the sender makes it as long as the group's longest fragment).
struct FEC {
    /// Rebuilds the one missing fragment of a group from the group's other fragments (in any order)
    /// and its parity block: the first min(L, data length) bytes of the data XOR, L being the length
    /// XOR. Nothing when the block cannot describe the group: shorter than its two length bytes, or
    /// shorter than one of the present fragments (whose bytes would not fit under it).
    static std::optional<Bytes> recover(std::span<const ByteView> present, ByteView parity);

    /// The same into `out` (resized to the fragment's length; its capacity is reused). False, with
    /// `out` unspecified, where `recover` gives nothing.
    static bool recoverInto(std::span<const ByteView> present, ByteView parity, Bytes& out);
};

} // namespace velmora
