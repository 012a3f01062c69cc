#pragma once

#include "VelmoraCore/Bytes.h"

#include <memory>

namespace velmora {

/// A running SHA-256 over bytes fed in pieces, and the one-shot digest of a whole buffer. The
/// messages of this library need it for clipboard content hashes and for checking file reads.
class StreamingSha256 {
public:
    StreamingSha256();
    ~StreamingSha256();
    StreamingSha256(StreamingSha256&&) noexcept;
    StreamingSha256& operator=(StreamingSha256&&) noexcept;
    StreamingSha256(const StreamingSha256&) = delete;
    StreamingSha256& operator=(const StreamingSha256&) = delete;

    void update(ByteView bytes);
    /// The 32-byte digest of everything fed so far; the hasher starts afresh afterwards.
    Bytes finish();

    /// The 32-byte digest of `bytes`.
    static Bytes digest(ByteView bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace velmora
