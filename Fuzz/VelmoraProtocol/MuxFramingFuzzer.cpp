// Random bytes as a USB mux stream: the decoder never crashes and returns the same frames however
// the stream is cut; every decoded frame encodes back to the bytes it came from.

#include "VelmoraProtocol/MuxFraming.h"

#include "StreamFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const velmora::ByteView stream(data + 1, size - 1);
    velmora::fuzzing::checkSplitInvariance<velmora::MuxFraming::Decoder>(data[0], stream);

    velmora::MuxFraming::Decoder decoder;
    const auto frames = decoder.feed(stream);
    if (!frames) return 0;
    std::size_t consumed = 0;
    for (const auto& frame : *frames) {
        const auto bytes = velmora::MuxFraming::encode(frame);
        if (!bytes ||
            !std::equal(bytes->begin(), bytes->end(), stream.begin() + static_cast<std::ptrdiff_t>(consumed)))
            __builtin_trap();
        consumed += bytes->size();
    }
    if (consumed + decoder.buffered() != stream.size()) __builtin_trap();
    return 0;
}
