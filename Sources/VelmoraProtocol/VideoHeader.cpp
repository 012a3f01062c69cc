/*
 * Writes and reads the fixed video header: the order of writes in encode and the offsets in decode
 * spell out one layout, so a change to either needs the same change in the other.
 */
#include "VelmoraProtocol/VideoHeader.h"

#include "VelmoraCore/ByteWriter.h"
#include "VelmoraProtocol/BigEndian.h"

#include <utility>

namespace velmora {

Bytes VideoHeader::encode() const {
    ByteWriter out(size);
    out.u32(frameID);
    out.u16(fragmentIndex);
    out.u16(fragmentCount);
    out.u8(flags);
    out.u8(fecK);
    out.u16(streamEpoch);
    out.u64(captureTimeUs);
    out.u32(auLength);
    return std::move(out).data();
}

std::expected<VideoHeader, MalformedPacket> VideoHeader::decode(ByteView bytes) {
    if (bytes.size() < size) return std::unexpected(MalformedPacket("video header truncated"));
    // Read in place: every video datagram passes here, so the header costs no copy and no allocation.
    const auto* at = bytes.data();
    VideoHeader header;
    header.frameID = BE::readU32(at);
    header.fragmentIndex = BE::readU16(at + 4);
    header.fragmentCount = BE::readU16(at + 6);
    header.flags = at[8];
    header.fecK = at[9];
    header.streamEpoch = BE::readU16(at + 10);
    header.captureTimeUs = BE::readU64(at + 12);
    // The last field ends at 20 + 4 = 24, the size checked on entry, so no read leaves the buffer.
    header.auLength = BE::readU32(at + 20);
    return header;
}

} // namespace velmora
