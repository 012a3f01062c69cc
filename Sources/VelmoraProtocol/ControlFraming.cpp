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

void ControlFraming::Decoder::compact() {
    if (start_ == 0) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
    if (buffer_.capacity() > 2 * std::max<std::size_t>(buffer_.size(), 64 * 1024)) buffer_.shrink_to_fit();
}

void ControlFraming::Decoder::append(Bytes chunk) {
    if (start_ == buffer_.size()) {
        buffer_ = std::move(chunk);
        start_ = 0;
        return;
    }
    compact();
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

std::expected<std::optional<ByteView>, FrameTooLarge> ControlFraming::Decoder::next() {
    const ByteView data = ByteView(buffer_).subspan(start_);
    if (data.size() < headerBytes) return std::nullopt;
    // A refused header stays where it is: every later call fails the same way.
    const auto length = readLength(data.first(headerBytes));
    if (!length) return std::unexpected(length.error());
    const auto size = static_cast<std::size_t>(*length);
    if (data.size() - headerBytes < size) {
        // A large frame costs its bytes once: its whole room is made as soon as its header is in, so
        // the buffer does not double its way up while the rest arrives.
        compact();
        buffer_.reserve(headerBytes + size);
        return std::nullopt;
    }
    start_ += headerBytes + size;
    return data.subspan(headerBytes, size);
}

void ControlFraming::Decoder::releaseTaken() {
    if (start_ != buffer_.size()) return;
    buffer_ = Bytes();
    start_ = 0;
}

std::expected<std::vector<Bytes>, FrameTooLarge> ControlFraming::Decoder::feed(ByteView chunk) {
    // Frames are cut from a read cursor and the unconsumed tail is kept once at the end of the call,
    // so a chunk holding many small frames costs time linear in its size. When nothing is buffered
    // the chunk is read in place and only its tail is kept.
    //
    // A large frame costs its bytes once, not three times: a frame whose header has arrived gets its
    // whole room at once (a buffer that doubled as chunks came in would hold up to twice the frame),
    // and a frame that starts the buffer becomes the payload itself instead of being copied out of it.
    const bool inPlace = buffer_.empty();
    if (!inPlace) {
        if (const auto length = readLength(buffer_); buffer_.size() >= headerBytes && length)
            buffer_.reserve(
                std::max(buffer_.size() + chunk.size(), headerBytes + static_cast<std::size_t>(*length)));
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    }
    ByteView data = inPlace ? chunk : ByteView(buffer_);

    std::vector<Bytes> payloads;
    std::size_t cursor = 0;
    auto keepFrom = [&](std::size_t from) {
        if (inPlace)
            buffer_.assign(data.begin() + static_cast<std::ptrdiff_t>(from), data.end());
        else
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(from));
        if (buffer_.capacity() > 2 * std::max<std::size_t>(buffer_.size(), 64 * 1024))
            buffer_.shrink_to_fit();
        // The partial frame left gets its whole room now (its header was read and allowed).
        if (const auto length = readLength(buffer_); buffer_.size() >= headerBytes && length)
            buffer_.reserve(headerBytes + static_cast<std::size_t>(*length));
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
        if (!inPlace && cursor == 0 && size >= 64 * 1024) {
            Bytes rest(data.begin() + static_cast<std::ptrdiff_t>(headerBytes + size), data.end());
            Bytes payload = std::move(buffer_);
            payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(headerBytes));
            payload.resize(size);
            payloads.push_back(std::move(payload));
            buffer_ = std::move(rest);
            data = ByteView(buffer_);
            continue;
        }
        const auto body = data.subspan(cursor + headerBytes, size);
        payloads.emplace_back(body.begin(), body.end());
        cursor += headerBytes + size;
    }
    keepFrom(cursor);
    return payloads;
}

} // namespace velmora
