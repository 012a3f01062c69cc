// Any bytes given as a control frame's payload either decode to an envelope or yield a decode error;
// nothing crashes. An envelope that decodes encodes again to bytes that decode to an equal envelope.

#include "VelmoraProtocol/Envelope.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = velmora::decodeEnvelope(velmora::ByteView(data, size));
    if (!decoded) return 0;
    const auto encoded = velmora::encodeEnvelope(*decoded);
    const auto again = velmora::decodeEnvelope(encoded);
    if (!again || !(*again == *decoded) || velmora::encodeEnvelope(*again) != encoded) __builtin_trap();
    return 0;
}
