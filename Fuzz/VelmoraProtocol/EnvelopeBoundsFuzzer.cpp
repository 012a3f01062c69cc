// Any bytes weighed as an envelope before decoding: the walk never crashes nor reads past the input,
// an accepted frame stays within the weight cap, and bytes the walk calls no envelope are bytes the
// decoder refuses too (the walk never refuses, as malformed, what the runtime would accept).

#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/EnvelopeBounds.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const velmora::ByteView bytes(data, size);
    const auto weight = velmora::weighEnvelope(bytes);
    if (weight) {
        if (*weight > velmora::EnvelopeCaps::maxDecodedWeight) __builtin_trap();
        return 0;
    }
    if (weight.error() == velmora::EnvelopeRefusal::notAnEnvelope && velmora::decodeEnvelope(bytes))
        __builtin_trap();
    return 0;
}
