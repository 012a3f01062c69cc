/*
 * Converts audio frames between their fields and the big-endian wire form: a 20-byte header, the
 * frame, then an optional redundant frame with its own 16-bit length. There is one parser, the
 * view's decode; the owning decode calls it and copies the two payloads out. The constructor ties
 * the redundant flag to the presence of the second payload, and the parser relies on that flag to
 * know whether more bytes follow.
 */
#include "VelmoraProtocol/AudioFrame.h"

#include "VelmoraCore/ByteWriter.h"
#include "VelmoraProtocol/BigEndian.h"

#include <string>
#include <utility>

namespace velmora {

// Flags 0x03 without a redundant frame become 0x01, and 0x04 with an empty one becomes 0x06.
// Members initialize in declaration order, so the presence test for flags_ runs before `redundant`
// is moved from.
AudioFrame::AudioFrame(std::uint32_t seq, std::uint16_t streamEpoch, std::uint8_t codec, std::uint8_t flags,
                       std::uint64_t captureTimeUs, std::uint16_t samples, Bytes frame,
                       std::optional<Bytes> redundant)
    : seq_(seq), streamEpoch_(streamEpoch), codec_(codec),
      flags_(static_cast<std::uint8_t>((flags & ~AudioFlags::redundant) |
                                       (redundant ? AudioFlags::redundant : 0))),
      captureTimeUs_(captureTimeUs), samples_(samples), frame_(std::move(frame)),
      redundant_(std::move(redundant)) {}

// A frame of 160 bytes with a redundant one of 80 gives 20 + 160 + 2 + 80 = 262. A present but
// empty redundant frame still costs its 2 length bytes.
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
    // The order of these writes fixes the offsets that AudioFrameView::decode reads: 4 for the
    // epoch, 8 for the time, 18 for the frame length.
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

std::expected<AudioFrameView, MalformedPacket> AudioFrameView::decode(ByteView bytes) {
    // Bounds are checked by hand rather than with the byte reader, whose truncation is an exception:
    // this runs for every received audio datagram.
    const auto truncated = [] { return std::unexpected(MalformedPacket("audio frame truncated")); };
    const std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    // Eight bytes reach just past the flags, so a packet of 8 to 19 bytes with invalid flags is
    // refused for its flags, not as truncated.
    if (left < 8) return truncated();
    AudioFrameView view;
    view.seq = BE::readU32(at);
    view.streamEpoch = BE::readU16(at + 4);
    view.codec = at[6];
    view.flags = at[7];
    if (view.flags >= 8) return std::unexpected(MalformedPacket("audio flags " + std::to_string(view.flags)));
    if (left < AudioFrame::headerSize) return truncated();
    view.captureTimeUs = BE::readU64(at + 8);
    view.samples = BE::readU16(at + 16);
    const std::size_t frameLength = BE::readU16(at + 18);
    at += AudioFrame::headerSize;
    left -= AudioFrame::headerSize;
    // Checked before the subtraction below, which would otherwise wrap `left` around to a huge
    // value.
    if (left < frameLength) return truncated();
    view.frame = ByteView(at, frameLength);
    at += frameLength;
    left -= frameLength;
    if (view.flags & AudioFlags::redundant) {
        if (left < 2) return truncated();
        const std::size_t redundantLength = BE::readU16(at);
        at += 2;
        left -= 2;
        if (left < redundantLength) return truncated();
        // A length of 0 still yields a present, empty view, which keeps the flag and the optional
        // in agreement.
        view.redundant = ByteView(at, redundantLength);
        left -= redundantLength;
    }
    // With the redundant bit clear, 25 bytes whose frame length is 3 leave 2 over and are refused.
    if (left != 0)
        return std::unexpected(
            MalformedPacket("audio frame has " + std::to_string(left) + " trailing bytes"));
    return view;
}

std::expected<AudioFrame, MalformedPacket> AudioFrame::decode(ByteView bytes) {
    const auto view = AudioFrameView::decode(bytes);
    if (!view) return std::unexpected(view.error());
    std::optional<Bytes> redundant;
    if (view->redundant) redundant.emplace(view->redundant->begin(), view->redundant->end());
    return AudioFrame(view->seq, view->streamEpoch, view->codec, view->flags, view->captureTimeUs,
                      view->samples, Bytes(view->frame.begin(), view->frame.end()), std::move(redundant));
}

} // namespace velmora
