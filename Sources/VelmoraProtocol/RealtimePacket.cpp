#include "VelmoraProtocol/RealtimePacket.h"

#include "VelmoraCore/ByteReader.h"
#include "VelmoraCore/ByteWriter.h"

#include <utility>

namespace velmora {

Bytes RtOuterHeader::write(RtType type, std::uint64_t counter, RtStream stream) {
    ByteWriter out(size);
    out.u8(magicVersion);
    out.u8(static_cast<std::uint8_t>(type));
    out.u16(stream == RtStream::camera ? 1 : 0);
    out.u64(counter);
    return std::move(out).data();
}

std::expected<RtOuterHeader, MalformedPacket> RtOuterHeader::parse(ByteView datagram) {
    if (datagram.size() < minDatagram) return std::unexpected(MalformedPacket("too short"));
    if (datagram.size() > maxDatagram) return std::unexpected(MalformedPacket("too long"));
    // At least 28 bytes are present, so none of these reads can run short.
    ByteReader in(datagram.first(size));
    if (in.u8() != magicVersion) return std::unexpected(MalformedPacket("bad magic"));
    const auto type = rtTypeFromRaw(in.u8());
    if (!type) return std::unexpected(MalformedPacket("unknown type"));
    const auto flags = in.u16();
    if (flags > 1) return std::unexpected(MalformedPacket("reserved flags"));
    if (flags == 1 && !isStreamType(*type))
        return std::unexpected(MalformedPacket("stream flag on a shared type"));
    const auto counter = in.u64();
    return RtOuterHeader{*type, counter, flags == 1 ? RtStream::camera : RtStream::mirror};
}

} // namespace velmora
