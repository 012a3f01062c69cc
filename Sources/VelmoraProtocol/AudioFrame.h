#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/MalformedPacket.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

namespace velmora {

/// Values of an audio frame's codec byte.
namespace AudioFrameCodec {
inline constexpr std::uint8_t opus = 1;
/// 16-bit little-endian PCM.
inline constexpr std::uint8_t pcmS16LE = 2;
} // namespace AudioFrameCodec

/// Bits of an audio frame's flags byte; values of 8 and above are invalid.
namespace AudioFlags {
inline constexpr std::uint8_t discontinuity = 0x01;
/// A redundant frame follows the frame.
inline constexpr std::uint8_t redundant = 0x02;
inline constexpr std::uint8_t muted = 0x04;
} // namespace AudioFlags

/// An audio frame read in place: its fields, and views of its frame and redundant frame into the
/// bytes it was decoded from (valid as long as they are). The receive path reads every datagram
/// this way, without a copy or an allocation; `AudioFrame::decode` is built on it.
struct AudioFrameView {
    std::uint32_t seq = 0;
    std::uint16_t streamEpoch = 0;
    std::uint8_t codec = 0;
    /// The `redundant` bit is set exactly when `redundant` is present.
    std::uint8_t flags = 0;
    std::uint64_t captureTimeUs = 0;
    std::uint16_t samples = 0;
    ByteView frame;
    std::optional<ByteView> redundant;

    /// The same checks and refusals as `AudioFrame::decode`.
    static std::expected<AudioFrameView, MalformedPacket> decode(ByteView bytes);
};

/// One encoded audio frame of the phone's microphone stream, optionally followed by a redundant
/// (earlier) frame for loss recovery.
class AudioFrame {
public:
    static constexpr std::size_t headerSize = 20;
    /// Largest encoded frame: the whole realtime payload.
    static constexpr std::size_t maxInner = 1'204;

    /// The `redundant` bit of `flags` is set exactly when a redundant frame is given (an empty one
    /// counts as given); the other bits are kept as passed.
    AudioFrame(std::uint32_t seq, std::uint16_t streamEpoch, std::uint8_t codec, std::uint8_t flags,
               std::uint64_t captureTimeUs, std::uint16_t samples, Bytes frame,
               std::optional<Bytes> redundant = std::nullopt);

    std::uint32_t seq() const { return seq_; }
    std::uint16_t streamEpoch() const { return streamEpoch_; }
    std::uint8_t codec() const { return codec_; }
    std::uint8_t flags() const { return flags_; }
    std::uint64_t captureTimeUs() const { return captureTimeUs_; }
    /// The sample count the sender states; only carried.
    std::uint16_t samples() const { return samples_; }
    const Bytes& frame() const { return frame_; }
    const std::optional<Bytes>& redundant() const { return redundant_; }

    /// Encoded length: 20 + frame, plus 2 + redundant frame when one is present.
    std::size_t size() const;
    bool fits() const { return size() <= maxInner; }

    /// The encoded frame, or a refusal when it does not fit one realtime payload.
    std::expected<Bytes, MalformedPacket> encode() const;
    /// `bytes` must hold exactly one frame. The codec byte is not judged.
    static std::expected<AudioFrame, MalformedPacket> decode(ByteView bytes);

    friend bool operator==(const AudioFrame&, const AudioFrame&) = default;

private:
    std::uint32_t seq_;
    std::uint16_t streamEpoch_;
    std::uint8_t codec_;
    std::uint8_t flags_;
    std::uint64_t captureTimeUs_;
    std::uint16_t samples_;
    Bytes frame_;
    std::optional<Bytes> redundant_;
};

} // namespace velmora
