#pragma once

#include "VelmoraCore/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <vector>

namespace velmora {

/// A control frame whose payload length is above the limit: the length of a payload handed to the
/// encoder, or the length announced by a received header.
class FrameTooLarge : public std::exception {
public:
    explicit FrameTooLarge(std::uint64_t refused) : length(refused) {}
    const char* what() const noexcept override { return "control frame too large"; }
    friend bool operator==(const FrameTooLarge& a, const FrameTooLarge& b) { return a.length == b.length; }

    std::uint64_t length;
};

/// Control frames: a 4-byte big-endian payload length, then the payload (one serialized envelope).
struct ControlFraming {
    /// Largest allowed payload; a payload of exactly this size is allowed.
    static constexpr std::size_t maxFrameBytes = 1'048'576;
    static constexpr std::size_t headerBytes = 4;

    /// The header for `payload` followed by a copy of it.
    static std::expected<Bytes, FrameTooLarge> frame(ByteView payload);
    /// The header announcing `length` bytes; a negative length is refused with length 0.
    static std::expected<std::array<std::uint8_t, 4>, FrameTooLarge> header(std::int64_t length);
    /// The length announced by the first (at most) four bytes of `header`.
    static std::expected<std::int64_t, FrameTooLarge> readLength(ByteView header);

    /// Cuts one byte stream into frame payloads, whatever the chunking. After a failure the refused
    /// header stays at the front of the buffer, so every later call fails the same way; its owner
    /// drops it with the stream.
    ///
    /// Two ways to use it, not to be mixed on one decoder: `feed` gives each payload in a buffer of
    /// its own; `append` and `next` give one payload at a time as a view into the decoder's buffer,
    /// allocating nothing for a chunk that holds whole frames (the per-envelope path).
    class Decoder {
    public:
        /// The payloads of every frame the chunk completes, in stream order (each in its own buffer).
        /// On failure, payloads completed earlier in the same call are dropped.
        std::expected<std::vector<Bytes>, FrameTooLarge> feed(ByteView chunk);

        /// Adds the next received bytes. When everything before has been taken, the chunk becomes the
        /// buffer itself (no copy).
        void append(Bytes chunk);
        /// The payload of the next whole frame, valid until the next `append`, `next` or
        /// `releaseTaken`; nothing until more bytes arrive.
        std::expected<std::optional<ByteView>, FrameTooLarge> next();
        /// Frees the buffer when every frame in it has been taken (a large frame's bytes need not stay
        /// while its envelope waits for its consumer).
        void releaseTaken();

        /// Bytes received but not yet returned as a frame.
        std::size_t buffered() const { return buffer_.size() - start_; }

    private:
        // Moves the bytes not yet taken to the front of the buffer.
        void compact();

        Bytes buffer_;
        // Where the bytes not yet taken start (`append`/`next` only).
        std::size_t start_ = 0;
    };
};

} // namespace velmora
