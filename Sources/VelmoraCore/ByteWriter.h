/*
 * Serialises values by appending to one buffer, so the order of calls is the layout; no padding,
 * tag or length goes between fields, and a reader must know the sequence.
 */
#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstddef>
#include <cstdint>

namespace velmora {

/// Appends big-endian integers and raw byte runs to a growing buffer. Copying a writer copies its
/// content; writing cannot fail.
class ByteWriter {
public:
    explicit ByteWriter(std::size_t capacity = 64) { data_.reserve(capacity); }

    void u8(std::uint8_t v) { data_.push_back(v); }
    void u16(std::uint16_t v) {
        data_.push_back(static_cast<std::uint8_t>(v >> 8));
        data_.push_back(static_cast<std::uint8_t>(v));
    }
    void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
    void u32(std::uint32_t v) {
        // shift has to be signed, because the loop ends when it reaches -8.
        for (int shift = 24; shift >= 0; shift -= 8)
            data_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8)
            data_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    // run must not view this writer's own buffer: vector insert forbids a source range inside
    // itself.
    void bytes(ByteView run) { data_.insert(data_.end(), run.begin(), run.end()); }

    const Bytes& data() const& { return data_; }
    // Chosen for an expiring writer, as in std::move(w).data(), to hand over the buffer without a
    // copy.
    Bytes data() && { return std::move(data_); }
    std::size_t size() const { return data_.size(); }

private:
    Bytes data_;
};

} // namespace velmora
