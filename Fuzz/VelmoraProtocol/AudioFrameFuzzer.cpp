// Random bytes as the plaintext of an audio packet: a frame that decodes fits one payload only if
// the input did, and encodes back to exactly the input; the in-place reading agrees with it and
// points only into the input.

#include "VelmoraProtocol/AudioFrame.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const velmora::ByteView bytes(data, size);
    const auto frame = velmora::AudioFrame::decode(bytes);
    const auto view = velmora::AudioFrameView::decode(bytes);
    if (frame.has_value() != view.has_value()) __builtin_trap();
    if (!frame) {
        if (frame.error() != view.error()) __builtin_trap();
        return 0;
    }
    const auto inside = [&](velmora::ByteView part) {
        return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
    };
    if (!inside(view->frame) || (view->redundant && !inside(*view->redundant))) __builtin_trap();
    if (!std::ranges::equal(view->frame, frame->frame())) __builtin_trap();
    if (frame->size() != size) __builtin_trap();
    const auto encoded = frame->encode();
    if (encoded.has_value() != frame->fits()) __builtin_trap();
    if (encoded && !std::ranges::equal(*encoded, bytes)) __builtin_trap();
    return 0;
}
