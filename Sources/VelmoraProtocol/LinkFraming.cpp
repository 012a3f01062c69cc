/*
 * Converts link frames to and from bytes and cuts a received stream into frames. Data frames carry
 * an offset and bytes, while all the other types share one form with a single 64-bit value.
 * Decoder::feed finds the frame boundaries and hands each complete payload to LinkFraming::decode,
 * keeping an unfinished tail in its buffer for the next call.
 */
#include "VelmoraProtocol/LinkFraming.h"

#include "VelmoraProtocol/BigEndian.h"

#include <algorithm>
#include <string>

namespace velmora {

namespace {

void appendHeader(Bytes& out, std::uint8_t type, std::uint32_t length) {
    out.push_back(type);
    const auto be = BE::u32(length);
    out.insert(out.end(), be.begin(), be.end());
}

} // namespace

std::array<std::uint8_t, 13> LinkFraming::dataHeader(std::uint64_t offset, std::int64_t count) {
    std::array<std::uint8_t, 13> out{};
    out[0] = 1;
    // The length covers the 8-byte offset as well as the data: for 3 data bytes it is 11, and the
    // whole frame takes 16.
    const auto length = BE::u32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(count) + 8));
    const auto at = BE::u64(offset);
    std::copy(length.begin(), length.end(), out.begin() + 1);
    std::copy(at.begin(), at.end(), out.begin() + 5);
    return out;
}

std::expected<Bytes, LinkProtocolError> LinkFraming::encode(const LinkFrame& frame) {
    if (const auto* data = std::get_if<LinkFrame::Data>(&frame.value)) {
        const auto count = data->bytes.size();
        // An empty data frame is refused here because decode would reject it at the other end.
        if (count < 1 || count > maxDataBytes)
            return std::unexpected(
                LinkProtocolError::malformed("data frame of " + std::to_string(count) + " bytes"));
        Bytes out;
        out.reserve(13 + count);
        const auto head = dataHeader(data->offset, static_cast<std::int64_t>(count));
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), data->bytes.begin(), data->bytes.end());
        return out;
    }
    const auto value = std::visit(
        [](const auto& f) -> std::uint64_t {
            // Data has no `value` member and has already returned above; the other branch exists
            // only so that the visitor compiles for it.
            if constexpr (requires { f.value; })
                return f.value;
            else
                return 0;
        },
        frame.value);
    Bytes out;
    out.reserve(headerBytes + 8);
    appendHeader(out, frame.type(), 8);
    const auto be = BE::u64(value);
    out.insert(out.end(), be.begin(), be.end());
    return out;
}

std::expected<LinkFrame, LinkProtocolError> LinkFraming::decode(std::uint8_t type, ByteView payload) {
    if (type == 1) {
        // 8 bytes of offset and at least one of data.
        if (payload.size() < 9) return std::unexpected(LinkProtocolError::malformed("empty data frame"));
        const auto data = payload.subspan(8);
        // The bytes are copied, so the frame stays valid after the payload's buffer changes.
        return LinkFrame::Data{BE::readU64(payload.data()), Bytes(data.begin(), data.end())};
    }
    if (type < 1 || type > 7)
        return std::unexpected(
            LinkProtocolError::malformed("unknown link frame type " + std::to_string(type)));
    if (payload.size() != 8)
        return std::unexpected(LinkProtocolError::malformed("link frame " + std::to_string(type) + " with " +
                                                            std::to_string(payload.size()) + " bytes"));
    const auto value = BE::readU64(payload.data());
    switch (type) {
    case 2:
        return LinkFrame::Ack{value};
    case 3:
        return LinkFrame::Activate{value};
    case 4:
        return LinkFrame::Activated{value};
    case 5:
        return LinkFrame::Fin{value};
    case 6:
        return LinkFrame::Probe{value};
    // Only type 7 gets here, given the range check above.
    default:
        return LinkFrame::ProbeAck{value};
    }
}

std::expected<std::vector<LinkFrame>, LinkProtocolError> LinkFraming::Decoder::feed(ByteView chunk) {
    // Frames are cut from a read cursor and the unconsumed tail is kept once at the end of the call.
    // When nothing is buffered the chunk is read in place.
    const bool inPlace = buffer_.empty();
    if (!inPlace) buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    // Taken after the append, which may move the buffer's storage.
    const ByteView data = inPlace ? chunk : ByteView(buffer_);
    auto fail = [&](LinkProtocolError error) {
        // Nothing of the buffer is consumed by a failing call.
        if (inPlace) buffer_.assign(chunk.begin(), chunk.end());
        return std::unexpected(std::move(error));
    };

    std::vector<LinkFrame> frames;
    std::size_t cursor = 0;
    while (data.size() - cursor >= headerBytes) {
        const auto type = data[cursor];
        const auto length = BE::readU32(data.data() + cursor + 1);
        // Checked before waiting for the payload, so an oversized length fails as soon as its
        // header is in and the buffer never waits for it to fill.
        if (length > maxPayload)
            return fail(LinkProtocolError::malformed("link frame of " + std::to_string(length) + " bytes"));
        // The loop condition keeps this subtraction from wrapping. If 10 bytes of a 13-byte probe
        // have come, 5 payload bytes are less than 8, and all 10 stay for the next call.
        if (data.size() - cursor - headerBytes < length) break;
        auto frame = decode(type, data.subspan(cursor + headerBytes, length));
        if (!frame) return fail(std::move(frame.error()));
        frames.push_back(std::move(*frame));
        cursor += headerBytes + length;
    }
    // Drops the consumed frames and keeps the tail, which is empty when the input ended on a frame
    // boundary; the next call then reads in place again.
    if (inPlace)
        buffer_.assign(data.begin() + static_cast<std::ptrdiff_t>(cursor), data.end());
    else
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cursor));
    return frames;
}

} // namespace velmora
