#include "VelmoraTransport/BulkFraming.h"

#include <algorithm>

namespace velmora {

Bytes BulkFraming::frame(const VLBulkChunk& header, ByteView payload) {
    const Bytes encoded = encodeMessage(header);
    const auto length = static_cast<std::uint32_t>(encoded.size());
    Bytes out;
    out.reserve(4 + encoded.size() + payload.size());
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), encoded.begin(), encoded.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Moves bytes from the front of `bytes` into the header buffer until it holds `count`; true once it
// does.
bool BulkFraming::Decoder::gather(std::size_t count, ByteView& bytes) {
    if (headerBytes_.size() < count) {
        const auto take = std::min(count - headerBytes_.size(), bytes.size());
        headerBytes_.insert(headerBytes_.end(), bytes.begin(),
                            bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
    }
    return headerBytes_.size() >= count;
}

std::expected<std::vector<BulkFrame>, BulkFramingError> BulkFraming::Decoder::feed(ByteView bytes) {
    if (failure_) return std::unexpected(*failure_);
    std::vector<BulkFrame> frames;
    const auto fail = [&](BulkFramingError error) {
        failure_ = error;
        return std::unexpected(std::move(error));
    };
    for (;;) {
        if (header_) {
            const auto length = static_cast<std::size_t>(header_->length());
            const auto take = std::min(length - payload_.size(), bytes.size());
            // Room grows with what arrived (doubling, up to the announced length), so a peer that
            // announces a megabyte and sends a byte makes the decoder hold a byte.
            const auto needed = payload_.size() + take;
            if (needed > payload_.capacity())
                payload_.reserve(std::min(length, std::max(needed, 2 * payload_.capacity())));
            payload_.insert(payload_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (payload_.size() < header_->length()) return frames;
            frames.push_back({std::move(*header_), std::move(payload_)});
            header_.reset();
            payload_ = Bytes();
            headerBytes_.clear();
            continue;
        }
        if (!gather(4, bytes)) return frames;
        const std::size_t headerLength = (std::size_t{headerBytes_[0]} << 24) |
                                         (std::size_t{headerBytes_[1]} << 16) |
                                         (std::size_t{headerBytes_[2]} << 8) | std::size_t{headerBytes_[3]};
        if (headerLength == 0 || headerLength > maxHeader)
            return fail(BulkIntegrityError("bad header length"));
        if (!gather(4 + headerLength, bytes)) return frames;
        auto header = decodeMessage<VLBulkChunk>(ByteView(headerBytes_).subspan(4));
        if (!header) return fail(header.error());
        if (header->length() > chunkBytes) return fail(BulkIntegrityError("chunk too large"));
        header_ = std::move(*header);
    }
}

} // namespace velmora
