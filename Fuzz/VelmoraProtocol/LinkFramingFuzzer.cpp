// Random bytes as a link stream: the decoder never crashes and returns the same frames however the
// stream is cut; every decoded frame encodes back to the bytes it came from.

#include "VelmoraProtocol/LinkFraming.h"

#include "StreamFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return velmora::fuzzing::fuzzTypedStream<velmora::LinkFraming>(data, size);
}
