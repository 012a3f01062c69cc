// Random bytes as the plaintext of a video fragment: the header decodes from the first 24 bytes
// (and encodes back to them) or is refused as truncated.

#include "VelmoraProtocol/VideoHeader.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const velmora::ByteView bytes(data, size);
    const auto header = velmora::VideoHeader::decode(bytes);
    if (!header) {
        if (size >= velmora::VideoHeader::size) __builtin_trap();
        return 0;
    }
    const auto encoded = header->encode();
    if (encoded.size() != velmora::VideoHeader::size ||
        !std::equal(encoded.begin(), encoded.end(), bytes.begin()))
        __builtin_trap();
    return 0;
}
