#include "VelmoraProtocol/ControlFraming.h"

#include "VelmoraProtocol/BigEndian.h"

#include <algorithm>

namespace velmora {

std::expected<std::array<std::uint8_t, 4>, FrameTooLarge> ControlFraming::header(std::int64_t length) {
    if (length < 0) return std::unexpected(FrameTooLarge(0));
    if (static_cast<std::uint64_t>(length) > maxFrameBytes)
        return std::unexpected(FrameTooLarge(static_cast<std::uint64_t>(length)));
    return BE::u32(static_cast<std::uint32_t>(length));
}

std::expected<Bytes, FrameTooLarge> ControlFraming::frame(ByteView payload) {
    const auto head = header(static_cast<std::int64_t>(payload.size()));
    if (!head) return std::unexpected(head.error());
    Bytes out(headerBytes + payload.size());
    std::ranges::copy(*head, out.begin());
    std::ranges::copy(payload, out.begin() + headerBytes);
    return out;
}

std::expected<std::int64_t, FrameTooLarge> ControlFraming::readLength(ByteView header) {
    std::uint64_t length = 0;
    for (const auto byte : header.first(std::min(header.size(), headerBytes)))
        length = length * 256 + byte;
    if (length > maxFrameBytes) return std::unexpected(FrameTooLarge(length));
    return static_cast<std::int64_t>(length);
}

std::expected<std::vector<Bytes>, FrameTooLarge> ControlFraming::Decoder::feed(ByteView chunk) {
    // Frames are cut from a read cursor and the unconsumed tail is kept once at the end of the call,
    // so a chunk holding many small frames costs time linear in its size. When nothing is buffered
    // the chunk is read in place and only its tail is kept.
    const bool inPlace = buffer_.empty();
    if (!inPlace) buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    const ByteView data = inPlace ? chunk : ByteView(buffer_);

    std::vector<Bytes> payloads;
    std::size_t cursor = 0;
    auto keepFrom = [&](std::size_t from) {
        if (inPlace)
            buffer_.assign(data.begin() + static_cast<std::ptrdiff_t>(from), data.end());
        else
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(from));
    };

    while (data.size() - cursor >= headerBytes) {
        const auto length = readLength(data.subspan(cursor, headerBytes));
        if (!length) {
            // The refused header stays at the front: this decoder now fails on every call.
            keepFrom(cursor);
            return std::unexpected(length.error());
        }
        const auto size = static_cast<std::size_t>(*length);
        if (data.size() - cursor - headerBytes < size) break;
        const auto body = data.subspan(cursor + headerBytes, size);
        payloads.emplace_back(body.begin(), body.end());
        cursor += headerBytes + size;
    }
    keepFrom(cursor);
    return payloads;
}

} // namespace velmora
