#include "VelmoraProtocol/AudioFrame.h"

#include "VelmoraCore/ByteReader.h"
#include "VelmoraCore/ByteWriter.h"

#include <string>
#include <utility>

namespace velmora {

AudioFrame::AudioFrame(std::uint32_t seq, std::uint16_t streamEpoch, std::uint8_t codec, std::uint8_t flags,
                       std::uint64_t captureTimeUs, std::uint16_t samples, Bytes frame,
                       std::optional<Bytes> redundant)
    : seq_(seq), streamEpoch_(streamEpoch), codec_(codec),
      flags_(static_cast<std::uint8_t>((flags & ~AudioFlags::redundant) |
                                       (redundant ? AudioFlags::redundant : 0))),
      captureTimeUs_(captureTimeUs), samples_(samples), frame_(std::move(frame)),
      redundant_(std::move(redundant)) {}

std::size_t AudioFrame::size() const {
    return headerSize + frame_.size() + (redundant_ ? 2 + redundant_->size() : 0);
}

std::expected<Bytes, MalformedPacket> AudioFrame::encode() const {
    const auto total = size();
    if (total > maxInner)
        return std::unexpected(MalformedPacket("audio frame of " + std::to_string(total) + " bytes exceeds " +
                                               std::to_string(maxInner)));
    // Within 1,204 bytes both lengths fit their 16-bit fields.
    ByteWriter out(total);
    out.u32(seq_);
    out.u16(streamEpoch_);
    out.u8(codec_);
    out.u8(flags_);
    out.u64(captureTimeUs_);
    out.u16(samples_);
    out.u16(static_cast<std::uint16_t>(frame_.size()));
    out.bytes(frame_);
    if (redundant_) {
        out.u16(static_cast<std::uint16_t>(redundant_->size()));
        out.bytes(*redundant_);
    }
    return std::move(out).data();
}

std::expected<AudioFrame, MalformedPacket> AudioFrame::decode(ByteView bytes) {
    try {
        ByteReader in(bytes);
        const auto seq = in.u32();
        const auto epoch = in.u16();
        const auto codec = in.u8();
        const auto flags = in.u8();
        if (flags >= 8) return std::unexpected(MalformedPacket("audio flags " + std::to_string(flags)));
        const auto captureTimeUs = in.u64();
        const auto samples = in.u16();
        auto frame = in.bytes(in.u16());
        std::optional<Bytes> redundant;
        if (flags & AudioFlags::redundant) redundant = in.bytes(in.u16());
        if (in.remaining() != 0)
            return std::unexpected(
                MalformedPacket("audio frame has " + std::to_string(in.remaining()) + " trailing bytes"));
        return AudioFrame(seq, epoch, codec, flags, captureTimeUs, samples, std::move(frame),
                          std::move(redundant));
    } catch (const ByteReader::Truncated&) {
        return std::unexpected(MalformedPacket("audio frame truncated"));
    }
}

} // namespace velmora
