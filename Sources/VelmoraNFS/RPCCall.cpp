/*
 * Reads a call header field by field in wire order, and separately pulls the uid out of a
 * credential body. Both catch the reader's XDRError and turn it into a return value.
 */
#include "VelmoraNFS/RPCCall.h"

namespace velmora {

std::expected<RPCCall, XDRError> RPCCall::decode(XDRReader& r) try {
    RPCCall call;
    call.xid = r.u32();
    if (r.u32() != 0) throw XDRError("not a call");
    call.rpcVersion = r.u32();
    call.program = r.u32();
    call.version = r.u32();
    call.procedure = r.u32();
    call.credentialFlavor = r.u32();
    // The verifier's flavor and body that follow are read only to move the reader past them to the
    // arguments.
    call.credential = r.opaqueView(maxAuthBytes);
    (void)r.u32();
    (void)r.opaqueView(maxAuthBytes);
    return call;
} catch (const XDRError& error) {
    return std::unexpected(error);
}

std::optional<std::uint32_t> RPCCall::uid(std::uint32_t flavor, ByteView body) {
    if (flavor != authSys) return std::nullopt;
    try {
        XDRReader r(body);
        (void)r.u32();
        (void)r.opaqueView(255);
        return r.u32();
    } catch (const XDRError&) {
        // A credential that does not decode carries no uid; the caller refuses the call.
        return std::nullopt;
    }
}

} // namespace velmora
