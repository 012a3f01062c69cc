#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/MalformedPacket.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace velmora {

// Small fixed-layout bodies of the realtime path. Decoders read the fields from the start of the
// payload and ignore bytes after them (except where noted); a short payload fails with "truncated".

/// The phone's acknowledgement of reliable input events.
struct InputAck {
    static constexpr std::size_t size = 8;

    /// Every reliable event numbered 1 up to this value has arrived (0: none yet).
    std::uint32_t highestContiguousSeq = 0;
    /// Bit i set: the event numbered highestContiguousSeq + 1 + i has arrived.
    std::uint32_t bitmapNext32 = 0;

    /// Whether the event numbered `seq` is acknowledged. Numbers do not wrap around.
    constexpr bool covers(std::uint32_t seq) const {
        if (seq <= highestContiguousSeq) return true;
        const auto d = seq - highestContiguousSeq - 1;
        if (d >= 32) return false;
        return (bitmapNext32 >> d) & 1u;
    }

    friend bool operator==(const InputAck&, const InputAck&) = default;
    Bytes encode() const;
    static std::expected<InputAck, MalformedPacket> decode(ByteView payload);
};

/// The receiver's report on one video stream over the window since its previous report.
struct RtFeedback {
    static constexpr std::size_t size = 32;

    std::uint32_t windowMs = 0;
    /// Low 32 bits of the bytes received during the window.
    std::uint32_t receivedBytes = 0;
    std::uint16_t lossPermille = 0;
    std::uint16_t fecRecovered = 0;
    std::uint16_t nacksSent = 0;
    /// Slope of the one-way delay in microseconds per 50 ms; positive when the delay grows.
    std::int32_t owdGradientUs = 0;
    std::uint32_t jitterUs = 0;
    std::uint32_t lastCompleteFrameID = 0;
    std::uint32_t lastPresentedFrameID = 0;
    std::uint16_t presentedFpsX10 = 0;

    friend bool operator==(const RtFeedback&, const RtFeedback&) = default;
    Bytes encode() const;
    static std::expected<RtFeedback, MalformedPacket> decode(ByteView payload);
};

/// The fragments of one frame that the receiver still misses.
struct Nack {
    /// Most indices in one body; longer lists are sent as several bodies.
    static constexpr std::size_t maxEntries = 64;

    std::uint32_t frameID = 0;
    std::vector<std::uint16_t> fragmentIndices;

    friend bool operator==(const Nack&, const Nack&) = default;
    /// Refuses more than 64 indices ("nack n=" and the count): the count byte cannot carry them.
    std::expected<Bytes, MalformedPacket> encode() const;
    /// A count above 64 fails with "nack n=" and the count, before any index is read.
    static std::expected<Nack, MalformedPacket> decode(ByteView payload);
};

enum class RefreshReason : std::uint8_t { loss = 1, decoderError = 2, epochChange = 3 };

constexpr std::optional<RefreshReason> refreshReasonFromRaw(std::uint8_t raw) {
    if (raw < 1 || raw > 3) return std::nullopt;
    return static_cast<RefreshReason>(raw);
}

/// A request for a new recovery point.
struct RefreshRequest {
    static constexpr std::size_t size = 5;

    /// The newest frame the receiver delivered whole to its decoder.
    std::uint32_t lastGoodFrameID = 0;
    /// A `RefreshReason` raw value, carried unchecked.
    std::uint8_t reason = 0;

    friend bool operator==(const RefreshRequest&, const RefreshRequest&) = default;
    Bytes encode() const;
    static std::expected<RefreshRequest, MalformedPacket> decode(ByteView payload);
};

struct ClockSyncPing {
    static constexpr std::size_t size = 8;

    /// The sender's clock in microseconds when the ping leaves.
    std::uint64_t t0 = 0;

    friend bool operator==(const ClockSyncPing&, const ClockSyncPing&) = default;
    Bytes encode() const;
    static std::expected<ClockSyncPing, MalformedPacket> decode(ByteView payload);
};

struct ClockSyncPong {
    static constexpr std::size_t size = 24;

    /// Copied from the ping.
    std::uint64_t t0 = 0;
    /// The phone's clock in microseconds when the ping arrived.
    std::uint64_t t1 = 0;
    /// The phone's clock in microseconds when the pong leaves.
    std::uint64_t t2 = 0;

    /// Whether all three times fit a signed 64-bit microsecond count. The clock arithmetic works on
    /// signed values, so every consumer must drop a pong for which this is false before computing
    /// an offset or a round trip from it. Decoding keeps such values unchanged.
    constexpr bool isUsable() const {
        constexpr std::uint64_t limit = std::uint64_t{1} << 63;
        return t0 < limit && t1 < limit && t2 < limit;
    }

    friend bool operator==(const ClockSyncPong&, const ClockSyncPong&) = default;
    Bytes encode() const;
    static std::expected<ClockSyncPong, MalformedPacket> decode(ByteView payload);
};

/// The realtime hello: the session token of the control session and nothing else. The token is a
/// session secret: kept in memory only, never logged.
class RtHello {
public:
    static constexpr std::size_t tokenSize = 16;

    /// Fails with "token size" unless the token is exactly 16 bytes.
    static std::expected<RtHello, MalformedPacket> make(ByteView sessionToken);

    const std::array<std::uint8_t, tokenSize>& sessionToken() const { return token_; }

    friend bool operator==(const RtHello&, const RtHello&) = default;
    Bytes encode() const;
    /// The payload must be exactly 16 bytes ("token size").
    static std::expected<RtHello, MalformedPacket> decode(ByteView payload);

private:
    explicit RtHello(const std::array<std::uint8_t, tokenSize>& token) : token_(token) {}
    std::array<std::uint8_t, tokenSize> token_;
};

} // namespace velmora
