#pragma once

// Shared parts of the fuzz targets that drive transport objects with what a peer sends, in memory:
// a reader of the input's operations, and the check that names what broke.

#include "VelmoraCore/Bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Names the promise that broke before ending the run.
#define FUZZ_REQUIRE(condition)                                                                              \
    ((condition) ? void()                                                                                    \
                 : (std::fprintf(stderr, "broken: %s (line %d)\n", #condition, __LINE__), std::abort()))

namespace velmora::fuzzing {

/// The input as a series of operations: bytes, numbers and length-prefixed pieces, zeros once it ran
/// out.
class Operations {
public:
    Operations(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint64_t number(std::size_t bytes) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            value = value << 8 | byte();
        return value;
    }
    /// A length of `lengthBytes` bytes (big-endian) and that many bytes, cut to what is left.
    ByteView piece(std::size_t lengthBytes = 1) {
        const auto announced = static_cast<std::size_t>(number(lengthBytes));
        const auto length = std::min(announced, size_ - std::min(at_, size_));
        const ByteView out(data_ + std::min(at_, size_), length);
        at_ += length;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

} // namespace velmora::fuzzing
