#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/BigEndian.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmora {

/// Which end of the USB link a hello comes from.
enum class MuxRole : std::uint8_t { mac = 1, phone = 2 };

constexpr std::optional<MuxRole> muxRoleFromRaw(std::uint8_t raw) {
    if (raw < 1 || raw > 2) return std::nullopt;
    return static_cast<MuxRole>(raw);
}

/// One frame of the USB multiplexer. Channel 0 is the link as a whole (hello, datagram, ping,
/// pong); the channel frames use channels 1 to 65,535.
struct MuxFrame {
    struct Hello {
        std::uint8_t version = 0;
        MuxRole role = MuxRole::mac;
        /// Largest payload the sender handles.
        std::uint16_t maxPayload = 0;
        /// Send window each new channel starts with.
        std::uint32_t initialWindow = 0;
        friend bool operator==(const Hello&, const Hello&) = default;
    };
    struct Open {
        std::uint16_t channel = 0;
        friend bool operator==(const Open&, const Open&) = default;
    };
    struct Data {
        std::uint16_t channel = 0;
        Bytes bytes;
        friend bool operator==(const Data&, const Data&) = default;
    };
    /// Allows the peer to send `increment` more bytes on the channel.
    struct Credit {
        std::uint16_t channel = 0;
        std::uint32_t increment = 0;
        friend bool operator==(const Credit&, const Credit&) = default;
    };
    struct Close {
        std::uint16_t channel = 0;
        friend bool operator==(const Close&, const Close&) = default;
    };
    /// One unreliable datagram outside the channels.
    struct Datagram {
        Bytes bytes;
        friend bool operator==(const Datagram&, const Datagram&) = default;
    };
    struct Ping {
        std::uint64_t value = 0;
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct Pong {
        std::uint64_t value = 0;
        friend bool operator==(const Pong&, const Pong&) = default;
    };

    /// The alternatives in wire-type order: the type byte is the index plus one.
    using Value = std::variant<Hello, Open, Data, Credit, Close, Datagram, Ping, Pong>;

    template <class Kind>
    requires std::is_constructible_v<Value, Kind&&> MuxFrame(Kind&& frame)
        : value(std::forward<Kind>(frame)) {}

    std::uint8_t type() const { return static_cast<std::uint8_t>(value.index() + 1); }

    friend bool operator==(const MuxFrame&, const MuxFrame&) = default;

    Value value;
};

/// A mux frame that cannot be encoded or a received one that breaks the format.
class MuxProtocolError : public std::exception {
public:
    enum class Kind { malformed };

    static MuxProtocolError malformed(std::string message) { return MuxProtocolError(std::move(message)); }

    Kind kind() const { return Kind::malformed; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    friend bool operator==(const MuxProtocolError& a, const MuxProtocolError& b) {
        return a.message_ == b.message_;
    }

private:
    explicit MuxProtocolError(std::string message) : message_(std::move(message)) {}
    std::string message_;
};

/// Mux frames: type, flags (always 0), 2-byte channel and 4-byte payload length, big-endian, then
/// the payload.
struct MuxFraming {
    static constexpr std::size_t headerBytes = 8;
    /// Largest payload of any frame, and the most bytes one data frame carries.
    static constexpr std::size_t maxPayload = 16'384;
    static constexpr std::size_t maxDatagram = 1'232;
    static constexpr std::uint8_t version = 1;
    /// Default send window of a new channel.
    static constexpr std::uint32_t initialWindow = 262'144;

    static std::expected<Bytes, MuxProtocolError> encode(const MuxFrame& frame);
    /// One frame from its header fields and complete payload.
    static std::expected<MuxFrame, MuxProtocolError> decode(std::uint8_t type, std::uint16_t channel,
                                                            ByteView payload);

    /// Cuts one USB link's byte stream into frames, whatever the chunking. A failure consumes
    /// nothing of the buffer; the multiplexer then closes.
    class Decoder {
    public:
        std::expected<std::vector<MuxFrame>, MuxProtocolError> feed(ByteView chunk);
        /// Bytes received but not yet returned as a frame.
        std::size_t buffered() const { return buffer_.size(); }

    private:
        Bytes buffer_;
    };
};

} // namespace velmora
