// The sending side of the fragment format and its parity, checked against the header codec and
// against FEC::recover, which must rebuild any one fragment of any group byte for byte.

#include "FeatureMirroring/FEC.h"
#include "VideoPackets.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// The decode result is dereferenced directly, so this is only for packets that start with a valid
// header.
VideoHeader headerOf(const VideoPacket& packet) {
    return *VideoHeader::decode(packet.bytes);
}

// The view borrows the packet's bytes, so the packet must outlive it. For a parity packet it
// covers the parity block: two bytes of XORed lengths, then the XORed data.
ByteView payloadOf(const VideoPacket& packet) {
    return ByteView(packet.bytes).subspan(VideoHeader::size);
}

} // namespace

TEST(FramePacketizer, AnEmptyUnitIsOneBareHeaderAndAZeroLengthParity) {
    const auto packets = packetize({}, 9, VideoFlags::sync, 4, 3, 77);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].type, RtType::videoFragment);
    EXPECT_EQ(packets[0].bytes.size(), VideoHeader::size);
    EXPECT_EQ(headerOf(packets[0]), (VideoHeader{9, 0, 1, VideoFlags::sync, 4, 3, 77, 0}));
    EXPECT_EQ(packets[1].type, RtType::videoFEC);
    // The group holds one empty fragment, so the XOR of its lengths is 0 and no data bytes follow.
    EXPECT_EQ(Bytes(payloadOf(packets[1]).begin(), payloadOf(packets[1]).end()), (Bytes{0, 0}));
}

TEST(FramePacketizer, FragmentBoundariesAndCounts) {
    struct Case {
        std::size_t size;
        std::size_t fragments;
        std::size_t lastSize;
    };
    // A fragment carries at most 1,178 payload bytes. One byte more opens a second fragment
    // holding just that byte, while an exact multiple such as 3,534 must end on a full fragment,
    // with no empty one after it.
    for (const auto& c :
         {Case{1, 1, 1}, Case{1'178, 1, 1'178}, Case{1'179, 2, 1}, Case{3 * 1'178, 3, 1'178}}) {
        SCOPED_TRACE(c.size);
        const auto unit = patternUnit(c.size);
        // Group size 0 turns parity off, so the packet count equals the fragment count and every
        // payload can be joined.
        const auto packets = packetize(unit, 1, 0, 0);
        ASSERT_EQ(packets.size(), c.fragments);
        Bytes joined;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const auto h = headerOf(packets[i]);
            EXPECT_EQ(h.fragmentIndex, i);
            EXPECT_EQ(h.fragmentCount, c.fragments);
            EXPECT_EQ(h.auLength, c.size);
            EXPECT_EQ(h.fecK, 0);
            joined.insert(joined.end(), payloadOf(packets[i]).begin(), payloadOf(packets[i]).end());
        }
        EXPECT_EQ(payloadOf(packets.back()).size(), c.lastSize);
        EXPECT_EQ(joined, unit);
    }
}

TEST(FramePacketizer, ParityFollowsEachGroupAndTheLastGroupMayBeShort) {
    // 11,775 bytes make ten fragments, the last of 1,173. Groups of four split them 4, 4 and 2,
    // which gives 13 packets with the parities.
    const auto packets = packetize(patternUnit(10 * 1'178 - 5), 4, 0, 4);
    std::vector<std::pair<RtType, std::uint16_t>> order;
    for (const auto& p : packets)
        order.emplace_back(p.type, headerOf(p).fragmentIndex);
    using T = RtType;
    // In a parity packet fragmentIndex holds the number of the group, not a fragment's position,
    // so it counts 0, 1, 2 on its own.
    const std::vector<std::pair<RtType, std::uint16_t>> expected{
        {T::videoFragment, 0}, {T::videoFragment, 1}, {T::videoFragment, 2}, {T::videoFragment, 3},
        {T::videoFEC, 0},      {T::videoFragment, 4}, {T::videoFragment, 5}, {T::videoFragment, 6},
        {T::videoFragment, 7}, {T::videoFEC, 1},      {T::videoFragment, 8}, {T::videoFragment, 9},
        {T::videoFEC, 2}};
    EXPECT_EQ(order, expected);
}

TEST(FramePacketizer, AnOutOfRangeGroupSizeMeansNoParity) {
    // The values sit just outside the accepted range of 1 to 16, plus the largest a byte can hold.
    // The header must then carry fecK 0, the same as when parity was never asked for.
    for (const std::uint8_t k : {0, 17, 255}) {
        const auto packets = packetize(patternUnit(5'000), 1, 0, k);
        ASSERT_EQ(packets.size(), 5u);
        for (const auto& p : packets) {
            EXPECT_EQ(p.type, RtType::videoFragment);
            EXPECT_EQ(headerOf(p).fecK, 0);
        }
    }
}

TEST(FramePacketizer, ParityIsTwoBytesLongerThanTheLongestFragmentOfItsGroup) {
    // Fragments of 1178, 1178 and 500 bytes in one group of four.
    const auto packets = packetize(patternUnit(2 * 1'178 + 500), 1, 0, 4);
    ASSERT_EQ(packets.size(), 4u);
    const auto parity = payloadOf(packets[3]);
    EXPECT_EQ(parity.size(), 1'180u);
    // The lengths are XORed, high byte first: 1,178 ^ 1,178 ^ 500 leaves 500, which is 0x01F4.
    EXPECT_EQ(parity[0], 0x01);
    EXPECT_EQ(parity[1], 0xF4);
}

TEST(FramePacketizer, TooLargeAUnitEmitsNothing) {
    // 65,536 fragments cannot be counted by the header.
    const Bytes unit(65'535 * 1'178 + 1);
    // The refusal has to come before the first callback, otherwise part of a unit that can never
    // be completed would go out.
    std::size_t emitted = 0;
    EXPECT_FALSE(FramePacketizer{}.packetize(unit, 1, 0, 0, 0, 4, [&](RtType, ByteView) { ++emitted; }));
    EXPECT_EQ(emitted, 0u);
}

TEST(FEC, AnyOneFragmentOfAnyGroupIsRebuiltExactly) {
    // The unit has twelve fragments, the last of 321 bytes. With k 1 the parity alone must rebuild
    // its fragment, k 8 leaves a short group of four, and k 16 puts all twelve in one group.
    for (const std::uint8_t k : {1, 3, 4, 8, 16}) {
        const auto unit = patternUnit(11 * 1'178 + 321, k);
        const auto packets = packetize(unit, 2, 0, k);
        // Group the packets: data fragments of a group, then its parity.
        std::vector<ByteView> group;
        for (const auto& packet : packets) {
            if (packet.type == RtType::videoFragment) {
                group.push_back(payloadOf(packet));
                continue;
            }
            for (std::size_t missing = 0; missing < group.size(); ++missing) {
                std::vector<ByteView> present;
                for (std::size_t i = 0; i < group.size(); ++i)
                    if (i != missing) present.push_back(group[i]);
                // recover is not told which fragment is missing; its length comes out of the XOR.
                // In the last group for k 8, the stored 0x05DB XORed with three lengths of 1,178
                // (0x049A) gives 0x0141, or 321.
                const auto rebuilt = FEC::recover(present, payloadOf(packet));
                ASSERT_TRUE(rebuilt);
                EXPECT_EQ(*rebuilt, Bytes(group[missing].begin(), group[missing].end()))
                    << "k " << int(k) << " missing " << missing;
            }
            // The parity closes its group, so the next data fragment starts a new one.
            group.clear();
        }
    }
}

TEST(FEC, ABlockThatCannotDescribeItsGroupRebuildsNothing) {
    const Bytes fragment(10, 0x55);
    const std::vector<ByteView> present{fragment};
    EXPECT_FALSE(FEC::recover(present, Bytes{0x00}));        // no room for the length
    EXPECT_FALSE(FEC::recover(present, Bytes(2 + 9, 0x00))); // a fragment longer than the data
    // An empty fragment is a successful result, distinct from the empty optional of the failures
    // above.
    EXPECT_EQ(FEC::recover({}, Bytes{0x00, 0x00}), Bytes{}); // a zero length
    // A length XOR beyond the data is cut to the data.
    EXPECT_EQ(FEC::recover({}, Bytes{0xFF, 0xFF, 1, 2, 3}), (Bytes{1, 2, 3}));
}
