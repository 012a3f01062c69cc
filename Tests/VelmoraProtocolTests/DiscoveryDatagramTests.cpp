/*
 * Pins the bytes of the discovery query and reply datagrams, and what the codec refuses in each
 * direction. Encoder tests compare output with fixed offsets and literal bytes, then decode it
 * again to check the round trip. Decoder tests start from datagrams assembled by hand, so an error
 * shared by encoder and decoder cannot hide, and change one property at a time. The two sides are
 * not symmetric: the query encoder checks sizes, while the number of tags each kind may carry is
 * judged by the decoder.
 */
#include "VelmoraProtocol/DiscoveryDatagram.h"

#include "FramingTestSupport.h"

#include <gtest/gtest.h>

using namespace velmora;
using velmora::testing::concat;
using velmora::testing::hexBytes;

namespace {

// Sixteen bytes, the one nonce length the query encoder takes, and the same on each call so that
// results can be compared with a fresh copy.
Bytes nonce() {
    return hexBytes("00112233445566778899AABBCCDDEEFF");
}

// Tag i is eight copies of 0xA0 + i, so a tag written to the wrong slot shows: tags(3)[2] is eight
// bytes of 0xA2.
std::vector<Bytes> tags(std::size_t count) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(Bytes(8, static_cast<std::uint8_t>(0xA0 + i)));
    return out;
}

// A query datagram built by hand: `count` at byte 24 and `length` bytes in all.
Bytes rawQuery(std::uint8_t kind, std::uint8_t count, std::size_t length) {
    // The length must be at least 25, because byte 24 is written below whatever the length. Count
    // and length are deliberately not checked against each other, so contradictory datagrams can
    // be built. The zero fill also leaves the reserved bytes 6 and 7 at zero.
    Bytes d(length, 0);
    const auto magic = toBytes("VLDQ");
    std::copy(magic.begin(), magic.end(), d.begin());
    d[4] = 1;
    d[5] = kind;
    const auto n = nonce();
    std::copy(n.begin(), n.end(), d.begin() + 8);
    d[24] = count;
    // From byte 25 on, each byte holds its own offset modulo 256, so a decoded tag tells where it
    // was read from and the padding after the tags is not zero.
    for (std::size_t i = 25; i < length; ++i)
        d[i] = static_cast<std::uint8_t>(i);
    return d;
}

// The port goes high byte first: 47390 is 0xB91E and becomes B9 1E. With the eight-byte tag the
// reply comes to 16 bytes.
Bytes rawReply(std::uint8_t kind, std::uint16_t port) {
    return concat({toBytes("VLDR"),
                   Bytes{1, kind, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)},
                   Bytes(8, 0x42)});
}

} // namespace

TEST(DiscoveryCodec, QueryLayoutAndLength) {
    struct Case {
        DiscoveryKind kind;
        std::size_t tagCount;
        std::size_t length;
    };
    // The length is 25 + 8 * tags, but at least 48. Two tags need 41 bytes and are padded to 48;
    // three need 49 and get no padding; eight need 89.
    const Case cases[] = {{DiscoveryKind::pairingMode, 0, 48}, {DiscoveryKind::paired, 1, 48},
                          {DiscoveryKind::paired, 2, 48},      {DiscoveryKind::paired, 3, 49},
                          {DiscoveryKind::paired, 8, 89},      {DiscoveryKind::qrPairing, 1, 48}};
    for (const auto& c : cases) {
        const DiscoveryQuery query{c.kind, nonce(), tags(c.tagCount)};
        const auto d = DiscoveryCodec::encode(query);
        ASSERT_TRUE(d) << c.tagCount;
        ASSERT_EQ(d->size(), c.length) << c.tagCount;
        EXPECT_EQ(Bytes(d->begin(), d->begin() + 8),
                  concat({toBytes("VLDQ"), Bytes{1, static_cast<std::uint8_t>(c.kind), 0, 0}}));
        EXPECT_EQ(Bytes(d->begin() + 8, d->begin() + 24), nonce());
        EXPECT_EQ((*d)[24], c.tagCount);
        for (std::size_t i = 0; i < c.tagCount; ++i)
            EXPECT_EQ(Bytes(d->begin() + 25 + 8 * i, d->begin() + 33 + 8 * i), tags(c.tagCount)[i]);
        // Padding written by the encoder must be zero, here bytes 33 to 47 for one tag. With three
        // or more tags the loop has nothing to visit.
        for (std::size_t i = 25 + 8 * c.tagCount; i < d->size(); ++i)
            EXPECT_EQ((*d)[i], 0) << i;
        EXPECT_EQ(DiscoveryCodec::decodeQuery(*d), query);
    }
}

TEST(DiscoveryCodec, QueryEncoderPreconditions) {
    // The nonce must be 16 bytes, the tags at most eight, and each tag 8 bytes. The last row has a
    // good first tag, so checking just the first would not be enough.
    const DiscoveryQuery cases[] = {
        {DiscoveryKind::paired, Bytes(15, 0), tags(1)},
        {DiscoveryKind::paired, Bytes(17, 0), tags(1)},
        {DiscoveryKind::paired, nonce(), tags(9)},
        {DiscoveryKind::paired, nonce(), {Bytes(7, 0)}},
        {DiscoveryKind::paired, nonce(), {Bytes(8, 0), Bytes(9, 0)}},
    };
    for (const auto& query : cases)
        EXPECT_EQ(DiscoveryCodec::encode(query), std::nullopt);
}

TEST(DiscoveryCodec, EncoderDoesNotCheckTagCountAgainstKind) {
    const DiscoveryQuery mismatched[] = {
        {DiscoveryKind::paired, nonce(), {}},
        {DiscoveryKind::qrPairing, nonce(), tags(2)},
        {DiscoveryKind::pairingMode, nonce(), tags(1)},
    };
    for (const auto& query : mismatched) {
        // Encoding succeeds although the decoder will refuse the result, so a caller has to match
        // the tag count to the kind itself: one to eight for paired, one for qrPairing, none for
        // pairingMode.
        const auto d = DiscoveryCodec::encode(query);
        ASSERT_TRUE(d);
        EXPECT_EQ(DiscoveryCodec::decodeQuery(*d), std::nullopt);
    }
}

TEST(DiscoveryCodec, QueryDecoderRefusals) {
    struct Case {
        Bytes datagram;
        bool decodes;
        const char* label;
    };
    // Takes the datagram by value, so each row alters its own copy and valid stays intact. The
    // offset must lie inside the datagram.
    auto with = [](Bytes d, std::size_t at, std::uint8_t value) {
        d[at] = value;
        return d;
    };
    const auto valid = rawQuery(1, 1, 48);
    // Nine tags would need 97 bytes and get 512, so that row is refused for its count and not its
    // length. Likewise one tag fits in 33 bytes, so the 47-byte row tests the minimum of 48.
    // Padding and reserved bytes may hold anything.
    const Case cases[] = {
        {valid, true, "valid"},
        {rawQuery(1, 1, 47), false, "47 bytes"},
        {rawQuery(1, 1, 513), false, "513 bytes"},
        {rawQuery(1, 1, 512), true, "512 bytes with arbitrary padding"},
        {with(valid, 4, 0), false, "version 0"},
        {with(valid, 4, 2), false, "version 2"},
        {with(valid, 3, 'R'), false, "reply magic"},
        {with(valid, 5, 0), false, "kind 0"},
        {with(valid, 5, 4), false, "kind 4"},
        {rawQuery(1, 0, 48), false, "paired with no tags"},
        {rawQuery(1, 9, 512), false, "paired with 9 tags"},
        {rawQuery(2, 0, 48), false, "qr with no tags"},
        {rawQuery(2, 2, 48), false, "qr with 2 tags"},
        {rawQuery(3, 1, 48), false, "pairing mode with a tag"},
        {rawQuery(3, 0, 48), true, "pairing mode"},
        {rawQuery(1, 3, 48), false, "three tags need 49 bytes"},
        {rawQuery(1, 3, 49), true, "three tags in 49 bytes"},
        {with(with(valid, 6, 0xFF), 7, 0x01), true, "reserved bytes set"},
        {{}, false, "empty"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiscoveryCodec::decodeQuery(c.datagram).has_value(), c.decodes) << c.label;

    const auto decoded = DiscoveryCodec::decodeQuery(rawQuery(1, 3, 49));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->tags.size(), 3u);
    // The third tag starts at 25 + 2 * 8 = 41, or 0x29, and rawQuery stored each offset as the
    // byte's value.
    EXPECT_EQ(decoded->tags[2], hexBytes("292A2B2C2D2E2F30"));
    EXPECT_EQ(decoded->nonce, nonce());
}

TEST(DiscoveryCodec, ReplyLayoutAndRoundTrip) {
    const DiscoveryReply reply{DiscoveryKind::qrPairing, DiscoveryCodec::port, hexBytes("0102030405060708")};
    const auto d = DiscoveryCodec::encode(reply);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, concat({toBytes("VLDR"), hexBytes("01 02 B9 1E 0102030405060708")}));
    EXPECT_EQ(DiscoveryCodec::decodeReply(*d), reply);

    for (const std::uint16_t port : {1, 443, 65535})
        for (const auto kind :
             {DiscoveryKind::paired, DiscoveryKind::qrPairing, DiscoveryKind::pairingMode}) {
            // The cast keeps the low byte of the port, so port 443 (0x01BB) gets a tag of 0xBB
            // bytes.
            const DiscoveryReply r{kind, port, Bytes(8, static_cast<std::uint8_t>(port))};
            EXPECT_EQ(DiscoveryCodec::decodeReply(DiscoveryCodec::encode(r).value()), r);
        }
}

TEST(DiscoveryCodec, ReplyEncoderPreconditions) {
    // Each line breaks one rule and keeps the other: port 0 with a good tag, then a good port with
    // a tag one byte short or long.
    EXPECT_EQ(DiscoveryCodec::encode(DiscoveryReply{DiscoveryKind::paired, 0, Bytes(8, 0)}), std::nullopt);
    EXPECT_EQ(DiscoveryCodec::encode(DiscoveryReply{DiscoveryKind::paired, 1, Bytes(7, 0)}), std::nullopt);
    EXPECT_EQ(DiscoveryCodec::encode(DiscoveryReply{DiscoveryKind::paired, 1, Bytes(9, 0)}), std::nullopt);
}

TEST(DiscoveryCodec, ReplyDecoderRefusals) {
    auto with = [](Bytes d, std::size_t at, std::uint8_t value) {
        d[at] = value;
        return d;
    };
    const auto valid = rawReply(1, 47390);
    auto longer = valid;
    longer.push_back(0);
    struct Case {
        Bytes datagram;
        const char* label;
    };
    const Case refused[] = {
        {Bytes(valid.begin(), valid.end() - 1), "15 bytes"},
        {longer, "17 bytes"},
        {with(valid, 4, 0), "version 0"},
        {with(valid, 4, 2), "version 2"},
        {with(valid, 3, 'Q'), "query magic"},
        {with(valid, 5, 0), "kind 0"},
        {with(valid, 5, 4), "kind 4"},
        {rawReply(1, 0), "port 0"},
    };
    // The unaltered datagram must decode, or the refusals below would prove nothing. Unlike a
    // query, a reply has one exact length, so both 15 and 17 bytes are refused.
    EXPECT_TRUE(DiscoveryCodec::decodeReply(valid));
    for (const auto& c : refused)
        EXPECT_EQ(DiscoveryCodec::decodeReply(c.datagram), std::nullopt) << c.label;
}
