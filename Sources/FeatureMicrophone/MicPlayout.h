#pragma once

#include "VelmoraCore/Bytes.h"

#include <algorithm>

namespace velmora {

/// What the jitter buffer hands out for one 10 ms slot: a frame to decode, a muted slot, a missing
/// frame to conceal, or silence while the buffer is (re)filling.
///
/// A `frame` holds a view of bytes that the jitter buffer keeps: it stays valid until the buffer's
/// next `pull`, and is meant to be decoded at once.
class MicPlayout {
public:
    enum class Kind { frame, muted, conceal, silence };

    static MicPlayout frame(ByteView bytes) { return MicPlayout(Kind::frame, bytes); }
    static MicPlayout muted() { return MicPlayout(Kind::muted, {}); }
    static MicPlayout conceal() { return MicPlayout(Kind::conceal, {}); }
    static MicPlayout silence() { return MicPlayout(Kind::silence, {}); }

    Kind kind() const { return kind_; }
    /// The encoded bytes of a `frame`; empty for every other kind.
    ByteView bytes() const { return bytes_; }

    /// Case by case; two frames are equal when their bytes are.
    friend bool operator==(const MicPlayout& a, const MicPlayout& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::frame || std::ranges::equal(a.bytes_, b.bytes_));
    }

private:
    MicPlayout(Kind kind, ByteView bytes) : kind_(kind), bytes_(bytes) {}

    Kind kind_;
    ByteView bytes_;
};

} // namespace velmora
