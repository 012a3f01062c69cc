/*
 * Integer reads go through fold and byte runs through bytes; both touch the data only at the index
 * take returns after its bounds check.
 */
#include "VelmoraCore/ByteReader.h"

#include <algorithm>

namespace velmora {

ByteReader::ByteReader(ByteView input, std::ptrdiff_t offset, std::optional<std::ptrdiff_t> length)
    : bytes_(input.begin(), input.end()) {
    const auto count = static_cast<std::ptrdiff_t>(bytes_.size());
    const auto start = std::clamp<std::ptrdiff_t>(offset, 0, count);
    std::ptrdiff_t stop = count;
    // Capping at count - start avoids adding a huge length to start: with 10 input bytes, offset 4
    // and length 20, stop is 4 + min(20, 6) = 10.
    if (length) stop = *length < 0 ? start : start + std::min(*length, count - start);
    position_ = static_cast<std::size_t>(start);
    end_ = static_cast<std::size_t>(stop);
}

std::size_t ByteReader::take(std::ptrdiff_t count) {
    // The check comes before position_ moves, so a caller can catch Truncated and try a shorter
    // read from the same place.
    if (count < 0 || static_cast<std::size_t>(count) > remaining()) throw Truncated{};
    const auto at = position_;
    position_ += static_cast<std::size_t>(count);
    return at;
}

std::uint64_t ByteReader::fold(std::size_t width) {
    const auto at = take(static_cast<std::ptrdiff_t>(width));
    std::uint64_t value = 0;
    // The first byte ends up highest: 0x12 then 0x34 gives 0x12, then 0x1234.
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | bytes_[at + i];
    return value;
}

std::uint8_t ByteReader::u8() {
    return static_cast<std::uint8_t>(fold(1));
}
std::uint16_t ByteReader::u16() {
    return static_cast<std::uint16_t>(fold(2));
}
std::uint32_t ByteReader::u32() {
    return static_cast<std::uint32_t>(fold(4));
}
std::uint64_t ByteReader::u64() {
    return fold(8);
}

Bytes ByteReader::bytes(std::ptrdiff_t count) {
    const auto at = take(count);
    return Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(at) + count);
}

void ByteReader::skip(std::ptrdiff_t count) {
    take(count);
}

} // namespace velmora
