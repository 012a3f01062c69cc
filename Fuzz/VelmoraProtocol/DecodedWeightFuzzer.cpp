// Random bytes weighed as a message: the walk never crashes nor reads past the input, and the weight
// stays between the bytes themselves and the most fields they could hold at every level.

#include "VelmoraProtocol/DecodedWeight.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto weight = velmora::decodedWeight(velmora::ByteView(data, size));
    // Each field takes at least two bytes, and each level below the top counts its fields again.
    const std::size_t levels = velmora::decodedWeightMaxDepth + 1;
    const std::size_t most = size + levels * (size / 2) * velmora::decodedWeightPerField;
    if (weight < size || weight > most) __builtin_trap();
    return 0;
}
