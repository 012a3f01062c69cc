// Random bytes as a control stream: the decoder never crashes, never buffers more than it was
// given, and returns the same payloads however the stream is cut; every payload frames again.

#include "VelmoraProtocol/ControlFraming.h"

#include "StreamFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const velmora::ByteView stream(data + 1, size - 1);
    velmora::fuzzing::checkSplitInvariance<velmora::ControlFraming::Decoder>(data[0], stream);

    velmora::ControlFraming::Decoder decoder;
    const auto payloads = decoder.feed(stream);
    if (!payloads) return 0;
    std::size_t consumed = 0;
    for (const auto& payload : *payloads) {
        const auto frame = velmora::ControlFraming::frame(payload);
        if (!frame ||
            !std::equal(frame->begin(), frame->end(), stream.begin() + static_cast<std::ptrdiff_t>(consumed)))
            __builtin_trap();
        consumed += frame->size();
    }
    if (consumed + decoder.buffered() != stream.size()) __builtin_trap();
    return 0;
}
