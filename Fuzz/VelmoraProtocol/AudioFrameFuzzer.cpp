// Random bytes as the plaintext of an audio packet: a frame that decodes fits one payload only if
// the input did, and encodes back to exactly the input.

#include "VelmoraProtocol/AudioFrame.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const velmora::ByteView bytes(data, size);
    const auto frame = velmora::AudioFrame::decode(bytes);
    if (!frame) return 0;
    if (frame->size() != size) __builtin_trap();
    const auto encoded = frame->encode();
    if (encoded.has_value() != frame->fits()) __builtin_trap();
    if (encoded && !std::ranges::equal(*encoded, bytes)) __builtin_trap();
    return 0;
}
