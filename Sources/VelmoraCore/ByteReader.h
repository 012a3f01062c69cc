#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>

namespace velmora {

/// Reads big-endian integers and byte runs from its own copy of the input, inside a fixed window.
/// A read that does not fit throws `ByteReader::Truncated` and consumes nothing.
class ByteReader {
public:
    /// Thrown by every read that does not fit the remaining window. Carries no detail.
    struct Truncated : std::exception {
        const char* what() const noexcept override { return "truncated"; }
        friend bool operator==(const Truncated&, const Truncated&) { return true; }
    };

    /// Copies `input`; the window starts at `offset` and covers `length` bytes, or the rest of the
    /// input when no length is given. A window that does not lie inside the input is clamped to it,
    /// so no read can ever reach outside the data.
    explicit ByteReader(ByteView input, std::ptrdiff_t offset = 0, std::optional<std::ptrdiff_t> length = {});

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return end_ - position_; }

    std::uint8_t u8();
    std::uint16_t u16();
    std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
    std::uint32_t u32();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64();
    /// A copy of the next `count` bytes. A negative count is treated as too long.
    Bytes bytes(std::ptrdiff_t count);
    /// Passes over the next `count` bytes.
    void skip(std::ptrdiff_t count);

private:
    std::size_t take(std::ptrdiff_t count);
    std::uint64_t fold(std::size_t width);

    Bytes bytes_;
    std::size_t position_ = 0;
    std::size_t end_ = 0;
};

} // namespace velmora
