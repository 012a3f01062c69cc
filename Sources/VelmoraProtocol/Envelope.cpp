#include "VelmoraProtocol/Envelope.h"

namespace velmora {

std::expected<VLEnvelope, WireDecodeError> decodeEnvelope(ByteView bytes) {
    return decodeMessage<VLEnvelope>(bytes);
}

Bytes encodeEnvelope(const VLEnvelope& envelope) {
    return encodeMessage(envelope);
}

std::expected<VLBulkChunk, WireDecodeError> decodeBulkChunk(ByteView bytes) {
    return decodeMessage<VLBulkChunk>(bytes);
}

} // namespace velmora
