/*
 * Writes and parses the clear 12-byte header: version byte, type, two flag bytes and a 64-bit
 * counter with its most significant byte first. Parsing checks the datagram's length before it
 * touches a byte, then refuses unknown versions, types and flags. It does not verify the
 * authentication tag, so a parsed header is not yet proven genuine.
 */
#include "VelmoraProtocol/RealtimePacket.h"

#include <stdexcept>

namespace velmora {

void RtOuterHeader::writeTo(std::span<std::uint8_t> out, RtType type, std::uint64_t counter,
                            RtStream stream) {
    if (out.size() < size) throw std::invalid_argument("realtime header needs 12 bytes");
    out[0] = magicVersion;
    out[1] = static_cast<std::uint8_t>(type);
    out[2] = 0;
    out[3] = stream == RtStream::camera ? 1 : 0;
    // The shift falls from 56 to 0, so a counter of 0x0102 puts 1 in out[10] and 2 in out[11].
    for (std::size_t i = 0; i < 8; ++i)
        out[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
}

Bytes RtOuterHeader::write(RtType type, std::uint64_t counter, RtStream stream) {
    Bytes header(size);
    writeTo(header, type, counter, stream);
    return header;
}

std::expected<RtOuterHeader, MalformedPacket> RtOuterHeader::parse(ByteView datagram) {
    if (datagram.size() < minDatagram) return std::unexpected(MalformedPacket("too short"));
    if (datagram.size() > maxDatagram) return std::unexpected(MalformedPacket("too long"));
    // At least 28 bytes are present. Read in place: this runs for every datagram received, and the
    // receive path allocates nothing but the copy of each datagram.
    if (datagram[0] != magicVersion) return std::unexpected(MalformedPacket("bad magic"));
    const auto type = rtTypeFromRaw(datagram[1]);
    if (!type) return std::unexpected(MalformedPacket("unknown type"));
    // Both flag bytes form one number, so any bit set in the first gives at least 256 and fails
    // the check below, as does any value above 1 in the second.
    const auto flags = static_cast<std::uint16_t>(datagram[2] << 8 | datagram[3]);
    if (flags > 1) return std::unexpected(MalformedPacket("reserved flags"));
    // A nack with the camera flag passes, while an audioFrame with it is refused.
    if (flags == 1 && !isStreamType(*type))
        return std::unexpected(MalformedPacket("stream flag on a shared type"));
    std::uint64_t counter = 0;
    for (std::size_t i = 4; i < size; ++i)
        counter = counter << 8 | datagram[i];
    return RtOuterHeader{*type, counter, flags == 1 ? RtStream::camera : RtStream::mirror};
}

} // namespace velmora
