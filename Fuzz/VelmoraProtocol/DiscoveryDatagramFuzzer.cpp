// Random bytes as a received discovery datagram, read both as a query and as a reply: decoding
// never crashes, and what decodes encodes to a datagram that decodes to the same value.

#include "VelmoraProtocol/DiscoveryDatagram.h"

#include <algorithm>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView datagram(data, size);
    if (const auto query = DiscoveryCodec::decodeQuery(datagram)) {
        const auto encoded = DiscoveryCodec::encode(*query);
        if (!encoded || DiscoveryCodec::decodeQuery(*encoded) != query) __builtin_trap();
    }
    if (const auto reply = DiscoveryCodec::decodeReply(datagram)) {
        const auto encoded = DiscoveryCodec::encode(*reply);
        if (!encoded || !std::ranges::equal(*encoded, datagram)) __builtin_trap();
    }
    return 0;
}
