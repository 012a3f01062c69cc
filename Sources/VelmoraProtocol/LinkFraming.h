#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/BigEndian.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmora {

/// One frame of a resumable link: stream data or one of the 64-bit control values.
struct LinkFrame {
    /// Stream bytes starting at `offset` in the logical stream (1 to 65,536 of them).
    struct Data {
        std::uint64_t offset = 0;
        Bytes bytes;
        friend bool operator==(const Data&, const Data&) = default;
    };
    /// The sender's cumulative count of stream bytes received.
    struct Ack {
        std::uint64_t value = 0;
        friend bool operator==(const Ack&, const Ack&) = default;
    };
    /// Asks to make this link the active one; carries the sender's received count.
    struct Activate {
        std::uint64_t value = 0;
        friend bool operator==(const Activate&, const Activate&) = default;
    };
    /// Answers `Activate`; carries the answering side's received count.
    struct Activated {
        std::uint64_t value = 0;
        friend bool operator==(const Activated&, const Activated&) = default;
    };
    /// The sender's final stream length.
    struct Fin {
        std::uint64_t value = 0;
        friend bool operator==(const Fin&, const Fin&) = default;
    };
    /// Liveness probe; the value is opaque.
    struct Probe {
        std::uint64_t value = 0;
        friend bool operator==(const Probe&, const Probe&) = default;
    };
    /// Answers `Probe` with its value.
    struct ProbeAck {
        std::uint64_t value = 0;
        friend bool operator==(const ProbeAck&, const ProbeAck&) = default;
    };

    /// The alternatives in wire-type order: the type byte is the index plus one.
    using Value = std::variant<Data, Ack, Activate, Activated, Fin, Probe, ProbeAck>;

    template <class Kind>
    requires std::is_constructible_v<Value, Kind&&> LinkFrame(Kind&& frame)
        : value(std::forward<Kind>(frame)) {}

    std::uint8_t type() const { return static_cast<std::uint8_t>(value.index() + 1); }

    friend bool operator==(const LinkFrame&, const LinkFrame&) = default;

    Value value;
};

/// A link frame that cannot be encoded or a received one that breaks the format.
class LinkProtocolError : public std::exception {
public:
    enum class Kind { malformed };

    static LinkProtocolError malformed(std::string message) { return LinkProtocolError(std::move(message)); }

    Kind kind() const { return Kind::malformed; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    friend bool operator==(const LinkProtocolError& a, const LinkProtocolError& b) {
        return a.message_ == b.message_;
    }

private:
    explicit LinkProtocolError(std::string message) : message_(std::move(message)) {}
    std::string message_;
};

/// Link frames: a type byte, a 4-byte big-endian payload length, then the payload.
struct LinkFraming {
    static constexpr std::size_t headerBytes = 5;
    static constexpr std::size_t maxDataBytes = 65'536;
    /// Largest payload the decoder accepts: the data plus its 8-byte offset.
    static constexpr std::size_t maxPayload = maxDataBytes + 8;

    static std::expected<Bytes, LinkProtocolError> encode(const LinkFrame& frame);
    /// The 13 bytes in front of `count` data bytes in a data frame, so a writer can send a slice of
    /// its own buffer behind them. Checks nothing: the caller keeps `count` within 1 to 65,536.
    static std::array<std::uint8_t, 13> dataHeader(std::uint64_t offset, std::int64_t count);
    /// One frame from its type and complete payload.
    static std::expected<LinkFrame, LinkProtocolError> decode(std::uint8_t type, ByteView payload);

    /// Cuts one link's byte stream into frames, whatever the chunking. A failure consumes nothing of
    /// the buffer; the link is then dropped together with its decoder.
    class Decoder {
    public:
        std::expected<std::vector<LinkFrame>, LinkProtocolError> feed(ByteView chunk);
        /// Bytes received but not yet returned as a frame.
        std::size_t buffered() const { return buffer_.size(); }

    private:
        Bytes buffer_;
    };
};

} // namespace velmora
