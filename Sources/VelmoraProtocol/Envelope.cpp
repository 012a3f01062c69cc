/*
 * Converts envelopes and bulk chunks to and from bytes, and puts the control frame header in front
 * of an envelope.
 */
#include "VelmoraProtocol/Envelope.h"

#include <algorithm>

namespace velmora {

std::expected<VLEnvelope, WireDecodeError> decodeEnvelope(ByteView bytes) {
    return decodeMessage<VLEnvelope>(bytes);
}

Bytes encodeEnvelope(const VLEnvelope& envelope) {
    return encodeMessage(envelope);
}

std::expected<Bytes, FrameTooLarge> frameEnvelope(const VLEnvelope& envelope) {
    // Leaves four bytes free at the front, so the header is written in place once the payload
    // length is known.
    auto out = encodeMessage(envelope, ControlFraming::headerBytes);
    const auto head =
        ControlFraming::header(static_cast<std::int64_t>(out.size() - ControlFraming::headerBytes));
    if (!head) return std::unexpected(head.error());
    std::ranges::copy(*head, out.begin());
    return out;
}

std::expected<VLBulkChunk, WireDecodeError> decodeBulkChunk(ByteView bytes) {
    return decodeMessage<VLBulkChunk>(bytes);
}

} // namespace velmora
