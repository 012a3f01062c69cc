/*
 * Writes and reads the fixed-layout UDP datagrams of discovery. Queries and replies share a start
 * of magic, version and kind, and differ in what follows. Both decoders check the length before
 * touching a byte at a fixed offset, then the shared start, and copy fields out only once every
 * check has passed. decodeReply leaves all its checks to mayBeReply, so a receiver can run that
 * test alone first.
 */
#include "VelmoraProtocol/DiscoveryDatagram.h"

#include "VelmoraProtocol/BigEndian.h"

#include <algorithm>
#include <ranges>

namespace velmora {

namespace {

constexpr std::array<std::uint8_t, 4> queryMagic{'V', 'L', 'D', 'Q'};
constexpr std::array<std::uint8_t, 4> replyMagic{'V', 'L', 'D', 'R'};

// Query layout: magic at 0 to 3, version at 4, kind at 5, two zero bytes, nonce at 8 to 23, tag
// count at 24, tags from 25. A reply has the same first six bytes, then the port at 6 and the
// value at 8.
constexpr std::size_t kindOffset = 5;
constexpr std::size_t nonceOffset = 8;
constexpr std::size_t countOffset = 24;
constexpr std::size_t tagsOffset = 25;

// The caller has checked that at least 5 bytes are present.
bool header(ByteView datagram, const std::array<std::uint8_t, 4>& magic) {
    return std::ranges::equal(datagram.first(4), magic) && datagram[4] == DiscoveryCodec::version;
}

// Applied when a query is decoded; it also bounds the count byte, which could otherwise announce
// up to 255 tags.
bool tagCountFits(DiscoveryKind kind, std::size_t count) {
    switch (kind) {
    case DiscoveryKind::paired:
        return count >= 1 && count <= DiscoveryCodec::maxTags;
    case DiscoveryKind::qrPairing:
        return count == 1;
    case DiscoveryKind::pairingMode:
        return count == 0;
    }
    return false;
}

} // namespace

std::optional<Bytes> DiscoveryCodec::encode(const DiscoveryQuery& query) {
    // Checked in every build: a wrong nonce or tag length would shift every field after it.
    if (query.nonce.size() != nonceBytes || query.tags.size() > maxTags) return std::nullopt;
    if (!std::ranges::all_of(query.tags, [](const Bytes& tag) { return tag.size() == tagBytes; }))
        return std::nullopt;

    const auto count = query.tags.size();
    // The zero fill supplies both the unused bytes 6 and 7 and the padding. Two tags need 41 bytes
    // and are padded to 48; three need 49 and get no padding.
    Bytes out(std::max(queryMinBytes, tagsOffset + tagBytes * count), 0);
    std::ranges::copy(queryMagic, out.begin());
    out[4] = version;
    out[kindOffset] = static_cast<std::uint8_t>(query.kind);
    std::ranges::copy(query.nonce, out.begin() + nonceOffset);
    out[countOffset] = static_cast<std::uint8_t>(count);
    for (std::size_t i = 0; i < count; ++i)
        std::ranges::copy(query.tags[i],
                          out.begin() + static_cast<std::ptrdiff_t>(tagsOffset + tagBytes * i));
    return out;
}

std::optional<Bytes> DiscoveryCodec::encode(const DiscoveryReply& reply) {
    if (reply.controlPort == 0 || reply.value.size() != 8) return std::nullopt;
    Bytes out;
    out.reserve(replyBytes);
    out.insert(out.end(), replyMagic.begin(), replyMagic.end());
    out.push_back(version);
    out.push_back(static_cast<std::uint8_t>(reply.kind));
    // High byte first, matching the big-endian read in decodeReply: port 8080 is sent as 1F 90.
    out.push_back(static_cast<std::uint8_t>(reply.controlPort >> 8));
    out.push_back(static_cast<std::uint8_t>(reply.controlPort));
    out.insert(out.end(), reply.value.begin(), reply.value.end());
    return out;
}

std::optional<DiscoveryQuery> DiscoveryCodec::decodeQuery(ByteView datagram) {
    // The minimum length covers every fixed offset read below, including the count at 24, and the
    // five bytes that header needs.
    if (datagram.size() < queryMinBytes || datagram.size() > maxDatagramBytes) return std::nullopt;
    if (!header(datagram, queryMagic)) return std::nullopt;
    const auto kind = discoveryKindFromRaw(datagram[kindOffset]);
    if (!kind) return std::nullopt;
    const std::size_t count = datagram[countOffset];
    if (!tagCountFits(*kind, count)) return std::nullopt;
    // The minimum length has room for two tags only; eight need 89 bytes. Bytes after the last tag
    // are accepted and ignored, which lets padded queries through.
    if (datagram.size() < tagsOffset + tagBytes * count) return std::nullopt;

    DiscoveryQuery query;
    query.kind = *kind;
    const auto nonce = datagram.subspan(nonceOffset, nonceBytes);
    query.nonce.assign(nonce.begin(), nonce.end());
    query.tags.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto tag = datagram.subspan(tagsOffset + tagBytes * i, tagBytes);
        query.tags.emplace_back(tag.begin(), tag.end());
    }
    return query;
}

bool DiscoveryCodec::mayBeReply(ByteView datagram) {
    // The length test must stay first, because the later operands read fixed offsets and run only
    // when it holds.
    return datagram.size() == replyBytes && header(datagram, replyMagic) &&
           discoveryKindFromRaw(datagram[kindOffset]).has_value() && BE::readU16(datagram.data() + 6) != 0;
}

std::optional<DiscoveryReply> DiscoveryCodec::decodeReply(ByteView datagram) {
    if (!mayBeReply(datagram)) return std::nullopt;
    // Always holds a value here, since mayBeReply has already accepted the same byte.
    const auto kind = discoveryKindFromRaw(datagram[kindOffset]);
    const auto controlPort = BE::readU16(datagram.data() + 6);
    const auto value = datagram.subspan(8, 8);
    return DiscoveryReply{*kind, controlPort, Bytes(value.begin(), value.end())};
}

} // namespace velmora
