// Random bytes as a realtime control body: the first byte picks the body, the rest is its payload.
// A body that decodes encodes back to the bytes it was read from.

#include "VelmoraProtocol/RealtimeControl.h"

#include <algorithm>
#include <type_traits>

using namespace velmora;

namespace {

template <class Body>
void check(ByteView payload) {
    const auto body = Body::decode(payload);
    if (!body) return;
    const auto encoded = [&] {
        if constexpr (std::is_same_v<Body, Nack>) {
            auto bytes = body->encode();
            if (!bytes) __builtin_trap(); // a decoded NACK never holds more than 64 indices
            return *bytes;
        } else {
            return body->encode();
        }
    }();
    if (encoded.size() > payload.size() || !std::equal(encoded.begin(), encoded.end(), payload.begin()))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView payload(data + 1, size - 1);
    switch (data[0] % 7) {
    case 0:
        check<InputAck>(payload);
        break;
    case 1:
        check<RtFeedback>(payload);
        break;
    case 2:
        check<Nack>(payload);
        break;
    case 3:
        check<RefreshRequest>(payload);
        break;
    case 4:
        check<ClockSyncPing>(payload);
        break;
    case 5:
        check<ClockSyncPong>(payload);
        break;
    default:
        check<RtHello>(payload);
        break;
    }
    return 0;
}
