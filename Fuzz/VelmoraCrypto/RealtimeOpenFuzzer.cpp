// Opens a sequence of datagrams with one opener, as a realtime client does. Most random datagrams
// fail authentication at once, which would leave the replay window untouched, so the input can also
// ask for genuinely sealed datagrams (any counter, type, stream and payload), optionally with one bit
// flipped. Checked for every datagram: exactly one count moves per rejection and none on success; a
// genuine datagram opens exactly when its header is valid and the window admits its counter, and
// gives back what was sealed; a flipped one never opens; the window's highest counter never falls.
//
// Input: records, each starting with one control byte c.
//   c & 0x80 clear: a raw datagram: 2-byte big-endian length, then that many bytes.
//   c & 0x80 set:   a sealed datagram: 8-byte counter, type index byte (mod 13), 2-byte payload
//                   length (mod 1,205), the payload; stream camera when c & 0x01; when c & 0x40 a
//                   position byte follows and bit (c >> 1) & 7 of that byte (mod the length) is flipped.

#include "VelmoraCrypto/RealtimeOpener.h"
#include "VelmoraCrypto/RealtimeSealer.h"

#include <algorithm>
#include <array>
#include <cstdlib>

using namespace velmora;

namespace {

const DirectionKey& fuzzKey() {
    // The key of the known-answer datagrams in the seed corpus.
    static const DirectionKey key =
        DirectionKey::make(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                           Bytes{0xA0, 0xA1, 0xA2, 0xA3})
            .value();
    return key;
}

struct Input {
    ByteView rest;
    bool take(std::size_t n, ByteView& out) {
        if (rest.size() < n) return false;
        out = rest.first(n);
        rest = rest.subspan(n);
        return true;
    }
    bool number(std::size_t width, std::uint64_t& out) {
        ByteView bytes;
        if (!take(width, bytes)) return false;
        out = 0;
        for (auto b : bytes)
            out = (out << 8) | b;
        return true;
    }
};

void require(bool condition) {
    if (!condition) std::abort();
}

std::int64_t total(const OpenStats& s) {
    return s.malformed + s.replays + s.authFailures;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RealtimeOpener opener(fuzzKey());
    static const RealtimeSealer sealer(fuzzKey());
    std::array<std::uint8_t, RtOuterHeader::maxPayload> buffer{};
    Input in{ByteView(data, size)};
    ByteView control;
    while (in.take(1, control)) {
        const std::uint8_t c = control[0];
        const auto before = opener.stats();
        const auto highestBefore = opener.window().highest();

        if ((c & 0x80) == 0) {
            std::uint64_t length = 0;
            ByteView datagram;
            if (!in.number(2, length) || !in.take(length, datagram)) break;
            const auto opened = opener.openInto(datagram, buffer);
            require(total(opener.stats()) == total(before) + (opened.status == OpenStatus::ok ? 0 : 1));
            if (opened.status == OpenStatus::ok) require(opened.plaintext.size() + 28 == datagram.size());
        } else {
            std::uint64_t counter = 0, typeIndex = 0, length = 0, position = 0;
            ByteView payload;
            if (!in.number(8, counter) || !in.number(1, typeIndex) || !in.number(2, length)) break;
            if (!in.take(std::min<std::size_t>(length % (RtOuterHeader::maxPayload + 1), in.rest.size()),
                         payload))
                break;
            const bool flip = (c & 0x40) != 0;
            if (flip && !in.number(1, position)) break;
            const RtType type = allRtTypes[typeIndex % allRtTypes.size()];
            const RtStream stream = (c & 0x01) ? RtStream::camera : RtStream::mirror;
            Bytes datagram = sealer.seal(type, counter, payload, stream);
            if (flip) datagram[position % datagram.size()] ^= static_cast<std::uint8_t>(1u << ((c >> 1) & 7));

            const bool headerValid = stream == RtStream::mirror || isStreamType(type);
            const bool admitted = opener.window().check(counter);
            const auto result = opener.open(datagram);
            require(total(opener.stats()) == total(before) + (result.status == OpenStatus::ok ? 0 : 1));
            if (flip) {
                require(result.status != OpenStatus::ok);
            } else {
                require((result.status == OpenStatus::ok) == (headerValid && admitted));
                if (result.status == OpenStatus::ok)
                    require(result.type == type && result.counter == counter && result.stream == stream &&
                            Bytes(payload.begin(), payload.end()) == result.plaintext);
            }
        }
        require(opener.window().highest() >= highestBefore);
    }
    return 0;
}
