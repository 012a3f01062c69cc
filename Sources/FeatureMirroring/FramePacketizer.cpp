/*
 * Cuts one access unit into numbered packets and hands them one by one to a callback, with an XOR
 * parity packet after each group when asked. The size checks come before the first packet, so a
 * refused unit emits nothing. One packet buffer serves fragments and parity alike and is
 * overwritten as soon as the callback returns.
 */
#include "FeatureMirroring/FramePacketizer.h"

#include "VelmoraProtocol/VideoHeader.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace velmora {

namespace {

// Big-endian: 0x1234 is written as 0x12, 0x34.
void put16(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 8);
    out[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// The 24 header bytes in wire order, written in place so that no packet needs a buffer of its own.
void writeHeader(std::uint8_t* out, const VideoHeader& h) {
    put32(out, h.frameID);
    put16(out + 4, h.fragmentIndex);
    put16(out + 6, h.fragmentCount);
    out[8] = h.flags;
    out[9] = h.fecK;
    put16(out + 10, h.streamEpoch);
    put64(out + 12, h.captureTimeUs);
    put32(out + 20, h.auLength);
}

} // namespace

bool FramePacketizer::packetize(ByteView accessUnit, std::uint32_t frameID, std::uint8_t flags,
                                std::uint16_t epoch, std::uint64_t captureUs, std::uint8_t fecK,
                                const Emit& emit) const {
    constexpr std::size_t chunk = VideoHeader::maxFragmentData;
    const std::size_t n = accessUnit.size();
    if (n >= (std::size_t{1} << 32)) return false;
    // Rounds up: 3,000 bytes give (3,000 + 1,177) / 1,178 = 3 fragments, of 1,178, 1,178 and 644
    // bytes. An empty unit still gets one packet, a bare header with length 0.
    const std::size_t count = n == 0 ? 1 : (n + chunk - 1) / chunk;
    if (count > 65'535) return false;
    const std::uint8_t k = (fecK >= 1 && fecK <= 16) ? fecK : 0;

    VideoHeader header;
    header.frameID = frameID;
    header.fragmentCount = static_cast<std::uint16_t>(count);
    header.flags = flags;
    header.fecK = k;
    header.streamEpoch = epoch;
    header.captureTimeUs = captureUs;
    header.auLength = static_cast<std::uint32_t>(n);

    std::array<std::uint8_t, VideoHeader::size + VideoHeader::maxPayload> packet{};
    // Parity accumulator: two length bytes, then the XOR of the group's data.
    std::array<std::uint8_t, VideoHeader::maxPayload> parity{};
    std::uint16_t lengthXor = 0;
    std::size_t longest = 0;

    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * chunk;
        const std::size_t end = std::min(n, begin + chunk);
        const auto fragment = accessUnit.subspan(begin, end - begin);
        header.fragmentIndex = static_cast<std::uint16_t>(i);
        writeHeader(packet.data(), header);
        if (!fragment.empty())
            std::memcpy(packet.data() + VideoHeader::size, fragment.data(), fragment.size());
        emit(RtType::videoFragment, ByteView(packet.data(), VideoHeader::size + fragment.size()));
        if (k == 0) continue;

        longest = std::max(longest, fragment.size());
        // Shorter fragments count as padded with zeros; the first two bytes stay free for the
        // length.
        for (std::size_t j = 0; j < fragment.size(); ++j)
            parity[2 + j] ^= fragment[j];
        // With the lengths XORed too, a receiver missing one fragment of a group can work out its
        // size: 1,178 ^ 644 = 1,566, and 1,566 ^ 1,178 gives 644 back.
        lengthXor ^= static_cast<std::uint16_t>(fragment.size());
        // The last group may be short: 3 fragments with k = 2 close group 0 after fragment 1 and
        // group 1 after fragment 2.
        if ((i + 1) % k == 0 || i + 1 == count) {
            put16(parity.data(), lengthXor);
            VideoHeader groupHeader = header;
            groupHeader.fragmentIndex = static_cast<std::uint16_t>(i / k);
            writeHeader(packet.data(), groupHeader);
            std::memcpy(packet.data() + VideoHeader::size, parity.data(), longest + 2);
            emit(RtType::videoFEC, ByteView(packet.data(), VideoHeader::size + longest + 2));
            // Only these bytes can be non-zero; left in place they would spoil the next group's
            // parity.
            std::memset(parity.data(), 0, longest + 2);
            lengthXor = 0;
            longest = 0;
        }
    }
    return true;
}

} // namespace velmora
