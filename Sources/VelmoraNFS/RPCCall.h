#pragma once

// The header of an ONC RPC version 2 call message (RFC 5531), decoded from the bytes a client sent.
// Plain C++ over bytes: the server and the fuzz target share it.

#include "VelmoraNFS/XDR.h"

#include <cstdint>
#include <expected>
#include <optional>

namespace velmora {

struct RPCCall {
    std::uint32_t xid = 0;
    std::uint32_t rpcVersion = 0;
    std::uint32_t program = 0;
    std::uint32_t version = 0;
    std::uint32_t procedure = 0;
    std::uint32_t credentialFlavor = 0;
    /// A view into the message the call was decoded from.
    ByteView credential;

    /// Longest credential or verifier body accepted (RFC 5531's MAX_AUTH_BYTES).
    static constexpr std::size_t maxAuthBytes = 400;
    static constexpr std::uint32_t authNone = 0;
    static constexpr std::uint32_t authSys = 1;

    /// Reads the header from `reader`, leaving it at the procedure's arguments; an `XDRError` when
    /// the header is cut short, a body is too long, or the message is not a call ("not a call").
    static std::expected<RPCCall, XDRError> decode(XDRReader& reader);

    /// The uid of an AUTH_SYS credential: stamp, machine name of at most 255 bytes, uid. Nothing for
    /// another flavor or a body that does not decode.
    static std::optional<std::uint32_t> uid(std::uint32_t flavor, ByteView body);
};

} // namespace velmora
