/*
 * Writes and reads big-endian items padded to 4 bytes, and splits a byte stream into records. In
 * the reader, every item comes down to u32() or fixedView(), which check the remaining bytes
 * before moving the position. The assembler keeps unread stream bytes in one buffer and the
 * fragments of the current record in another, and carries both from one feed() to the next.
 */
#include "VelmoraNFS/XDR.h"

#include "VelmoraCore/TextEncoding.h"

#include <algorithm>

namespace velmora {

namespace {
constexpr std::size_t padding(std::size_t n) {
    // The outer remainder turns 4 into 0 for lengths already a multiple of 4: 5 gives 3, 8 gives
    // 0.
    return (4 - n % 4) % 4;
}
} // namespace

void XDRWriter::u32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    data_.insert(data_.end(), b, b + 4);
}

void XDRWriter::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
}

void XDRWriter::opaque(ByteView bytes) {
    u32(static_cast<std::uint32_t>(bytes.size()));
    fixed(bytes);
}

void XDRWriter::fixed(ByteView bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    data_.insert(data_.end(), padding(bytes.size()), 0);
}

std::uint32_t XDRReader::u32() {
    if (remaining() < 4) throw XDRError("short u32");
    const auto* p = data_.data() + pos_;
    pos_ += 4;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint64_t XDRReader::u64() {
    // Read in its own statement because C++ does not fix the order in which the operands of | are
    // evaluated; a single expression could swap the halves.
    const std::uint64_t high = u32();
    return (high << 32) | u32();
}

ByteView XDRReader::fixedView(std::size_t n) {
    // Compared without forming n + padding, which could wrap for an absurd n.
    if (n > remaining() || padding(n) > remaining() - n) throw XDRError("short opaque");
    auto view = data_.subspan(pos_, n);
    pos_ += n + padding(n);
    return view;
}

ByteView XDRReader::opaqueView(std::size_t max) {
    const std::size_t n = u32();
    if (n > max) throw XDRError("opaque longer than " + std::to_string(max));
    return fixedView(n);
}

std::string XDRReader::string(std::size_t max) {
    // The limit applies to the bytes on the wire, before ill-formed sequences are replaced, so the
    // resulting string can be longer than `max`.
    return validUTF8(asText(opaqueView(max)));
}

namespace RecordMarking {

std::array<std::uint8_t, 4> header(std::size_t size) {
    // The top bit marks the last fragment and the other 31 hold the length: 5 bytes give
    // 0x80000005.
    const auto word = 0x80000000u | static_cast<std::uint32_t>(size & 0x7fffffffu);
    return {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
            static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

Bytes frame(ByteView record) {
    const auto h = header(record.size());
    Bytes out;
    out.reserve(record.size() + 4);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

} // namespace RecordMarking

std::expected<std::vector<Bytes>, XDRError> RecordAssembler::feed(ByteView bytes) {
    // Once failed, the offending header stays first in the buffer, so every later call fails alike.
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<Bytes> records;
    while (buffer_.size() - consumed_ >= 4) {
        const auto* p = buffer_.data() + consumed_;
        const std::uint32_t word = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
        const std::size_t length = word & 0x7fffffffu;
        const bool last = (word & 0x80000000u) != 0;
        // Testing length first keeps the subtraction from wrapping. With a limit of 100 and 70
        // bytes already assembled, a fragment of 31 fails and one of 30 passes.
        if (length > maxRecord_ || record_.size() > maxRecord_ - length)
            return std::unexpected(XDRError("record longer than " + std::to_string(maxRecord_)));
        // An incomplete fragment stays in the buffer with its header, which is parsed again on the
        // next call.
        if (buffer_.size() - consumed_ < length + 4) break;
        record_.insert(record_.end(), p + 4, p + 4 + length);
        consumed_ += length + 4;
        // Without the last bit, the bytes stay in record_ and the next fragment is appended to
        // them.
        if (last) {
            records.push_back(std::move(record_));
            record_ = Bytes();
        }
    }
    // The unread rest moves to the front once it is the smaller part, so the buffer never holds
    // more than one read's worth beyond the fragment being assembled.
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    } else if (consumed_ > 0 && consumed_ >= buffer_.size() - consumed_) {
        // Runs only when at least half the buffer has been consumed, so a move never copies more
        // bytes than were read since the last one. With 60 of 100 consumed, 40 move.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    return records;
}

} // namespace velmora
