// Random bytes as an input batch: decoding never crashes; a decoded batch whose texts the encoder
// accepts encodes to bytes that decode to the same events.

#include "VelmoraProtocol/InputBatchCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto events = velmora::InputBatchCodec::decode(velmora::ByteView(data, size));
    if (!events) return 0;
    const auto encoded = velmora::InputBatchCodec::encode(*events);
    if (!encoded) {
        // Only a repaired or long received text can be refused (the count fits by construction).
        if (encoded.error() != velmora::InputBatchCodec::EncodeError::textTooLong) __builtin_trap();
        return 0;
    }
    const auto again = velmora::InputBatchCodec::decode(*encoded);
    if (!again || *again != *events) __builtin_trap();
    return 0;
}
