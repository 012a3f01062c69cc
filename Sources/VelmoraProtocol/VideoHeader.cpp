#include "VelmoraProtocol/VideoHeader.h"

#include "VelmoraCore/ByteReader.h"
#include "VelmoraCore/ByteWriter.h"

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
    // Only the header is copied into the reader, never the fragment data behind it.
    ByteReader in(bytes.first(size));
    VideoHeader header;
    header.frameID = in.u32();
    header.fragmentIndex = in.u16();
    header.fragmentCount = in.u16();
    header.flags = in.u8();
    header.fecK = in.u8();
    header.streamEpoch = in.u16();
    header.captureTimeUs = in.u64();
    header.auLength = in.u32();
    return header;
}

} // namespace velmora
