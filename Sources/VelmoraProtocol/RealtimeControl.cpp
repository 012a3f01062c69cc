/*
 * Converts the small realtime bodies between structs and bytes. Each encoder writes its fields in
 * the order its decoder reads them, so a field that is added, moved or resized must change in both
 * and in the struct's size constant. Bodies of fixed length are checked once before reading, while
 * a nack, whose length depends on its count, relies on the reader throwing when bytes run out.
 * Malformed input reaches the caller as an error value.
 */
#include "VelmoraProtocol/RealtimeControl.h"

#include "VelmoraCore/ByteReader.h"
#include "VelmoraCore/ByteWriter.h"

#include <algorithm>
#include <string>
#include <utility>

namespace velmora {

namespace {

MalformedPacket truncated() {
    return MalformedPacket("truncated");
}

// A reader over exactly the fixed body, once the payload is known to be long enough: the bytes
// after it are ignored and never copied.
ByteReader fixedBody(ByteView payload, std::size_t size) {
    return ByteReader(payload.first(size));
}

} // namespace

// With highestContiguousSeq 10 and bitmapNext32 equal to 5 (bits 0 and 2), the eight bytes
// acknowledge events up to 10 as well as 11 and 13, while 12 is still open.
Bytes InputAck::encode() const {
    ByteWriter out(size);
    out.u32(highestContiguousSeq);
    out.u32(bitmapNext32);
    return std::move(out).data();
}

std::expected<InputAck, MalformedPacket> InputAck::decode(ByteView payload) {
    if (payload.size() < size) return std::unexpected(truncated());
    auto in = fixedBody(payload, size);
    InputAck ack;
    ack.highestContiguousSeq = in.u32();
    ack.bitmapNext32 = in.u32();
    return ack;
}

// The widths add up to the 32 bytes of size: 4+4, three times 2, four times 4, and 2. There is no
// padding, so owdGradientUs starts at offset 14 and the struct cannot be copied to the wire as a
// block.
Bytes RtFeedback::encode() const {
    ByteWriter out(size);
    out.u32(windowMs);
    out.u32(receivedBytes);
    out.u16(lossPermille);
    out.u16(fecRecovered);
    out.u16(nacksSent);
    out.i32(owdGradientUs);
    out.u32(jitterUs);
    out.u32(lastCompleteFrameID);
    out.u32(lastPresentedFrameID);
    out.u16(presentedFpsX10);
    return std::move(out).data();
}

std::expected<RtFeedback, MalformedPacket> RtFeedback::decode(ByteView payload) {
    if (payload.size() < size) return std::unexpected(truncated());
    auto in = fixedBody(payload, size);
    RtFeedback f;
    f.windowMs = in.u32();
    f.receivedBytes = in.u32();
    f.lossPermille = in.u16();
    f.fecRecovered = in.u16();
    f.nacksSent = in.u16();
    f.owdGradientUs = in.i32();
    f.jitterUs = in.u32();
    f.lastCompleteFrameID = in.u32();
    f.lastPresentedFrameID = in.u32();
    f.presentedFpsX10 = in.u16();
    return f;
}

std::expected<Bytes, MalformedPacket> Nack::encode() const {
    // The count is one byte and the receiver refuses more than 64: a longer list must be split by
    // the caller, never sent with a count that no longer matches the indices behind it.
    if (fragmentIndices.size() > maxEntries)
        return std::unexpected(MalformedPacket("nack n=" + std::to_string(fragmentIndices.size())));
    // Four bytes of frame id and one of count come before two bytes for each index: 3 indices take
    // 11 bytes, the full 64 take 133.
    ByteWriter out(5 + 2 * fragmentIndices.size());
    out.u32(frameID);
    out.u8(static_cast<std::uint8_t>(fragmentIndices.size()));
    for (const auto index : fragmentIndices)
        out.u16(index);
    return std::move(out).data();
}

// The count decides how much is read. A count of 3 followed by only two indices fails as
// truncated, a count of 0 gives an empty list, and bytes after the last counted index are ignored.
std::expected<Nack, MalformedPacket> Nack::decode(ByteView payload) {
    try {
        // Never more than the body: the frame id, the count and at most 64 indices.
        ByteReader in(payload.first(std::min(payload.size(), 5 + 2 * maxEntries)));
        Nack nack;
        nack.frameID = in.u32();
        const auto count = in.u8();
        // Checked before the reserve and the loop, so an excessive count is reported as such even
        // when the payload is also too short for it.
        if (count > maxEntries) return std::unexpected(MalformedPacket("nack n=" + std::to_string(count)));
        nack.fragmentIndices.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            nack.fragmentIndices.push_back(in.u16());
        return nack;
    } catch (const ByteReader::Truncated&) {
        return std::unexpected(truncated());
    }
}

Bytes RefreshRequest::encode() const {
    ByteWriter out(size);
    out.u32(lastGoodFrameID);
    out.u8(reason);
    return std::move(out).data();
}

// The reason byte is kept even when RefreshReason has no such value; refreshReasonFromRaw does
// that check for whoever needs the enum.
std::expected<RefreshRequest, MalformedPacket> RefreshRequest::decode(ByteView payload) {
    if (payload.size() < size) return std::unexpected(truncated());
    auto in = fixedBody(payload, size);
    RefreshRequest request;
    request.lastGoodFrameID = in.u32();
    request.reason = in.u8();
    return request;
}

Bytes ClockSyncPing::encode() const {
    ByteWriter out(size);
    out.u64(t0);
    return std::move(out).data();
}

std::expected<ClockSyncPing, MalformedPacket> ClockSyncPing::decode(ByteView payload) {
    if (payload.size() < size) return std::unexpected(truncated());
    auto in = fixedBody(payload, size);
    return ClockSyncPing{in.u64()};
}

Bytes ClockSyncPong::encode() const {
    ByteWriter out(size);
    out.u64(t0);
    out.u64(t1);
    out.u64(t2);
    return std::move(out).data();
}

std::expected<ClockSyncPong, MalformedPacket> ClockSyncPong::decode(ByteView payload) {
    if (payload.size() < size) return std::unexpected(truncated());
    auto in = fixedBody(payload, size);
    ClockSyncPong pong;
    pong.t0 = in.u64();
    pong.t1 = in.u64();
    pong.t2 = in.u64();
    return pong;
}

std::expected<RtHello, MalformedPacket> RtHello::make(ByteView sessionToken) {
    // The token array has a fixed size and the copy below does not check its bounds, so the length
    // must be settled first. Both 15 and 17 bytes are refused.
    if (sessionToken.size() != tokenSize) return std::unexpected(MalformedPacket("token size"));
    std::array<std::uint8_t, tokenSize> token{};
    std::ranges::copy(sessionToken, token.begin());
    return RtHello(token);
}

Bytes RtHello::encode() const {
    return Bytes(token_.begin(), token_.end());
}

// Going through make requires the exact length, so a trailing byte fails here although the other
// decoders ignore it.
std::expected<RtHello, MalformedPacket> RtHello::decode(ByteView payload) {
    return make(payload);
}

} // namespace velmora
