/*
 * Checks how an Annex B byte stream is cut into NAL units, how units are classified for H.264 and
 * HEVC, and how they are repacked with length prefixes. Parameter sets are collected separately
 * from the repacked data, which leaves them out.
 */
#include "FeatureMirroring/AnnexB.h"

#include <gtest/gtest.h>

using namespace velmora;

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
    struct Case {
        const char* name;
        Bytes input;
        std::vector<Bytes> units;
    };
    // Zeros before a start code never belong to the unit: in the first case 65 AA ends before 0 0
    // 0 1, whichever start code form is read.
    const std::vector<Case> cases{
        {"both forms, trailing zeros dropped",
         {0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41, 0xBB, 0},
         {{0x65, 0xAA}, {0x41, 0xBB}}},
        {"bytes before the first start code", {0x11, 0x22, 0, 0, 1, 0x67}, {{0x67}}},
        {"too short", {0, 1}, {}},
        {"no start code", {0, 0, 2, 0x65, 0, 0}, {}},
        {"start code at the end", {0, 0, 1, 0x65, 0, 0, 1}, {{0x65}}},
        {"two start codes in a row", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
        {"an all-zero unit", {0, 0, 1, 0x09, 0, 0, 1, 0, 0, 0, 1, 0x41}, {{0x09}, {0x41}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AnnexB::nalUnits(c.input), c.units) << c.name;
}

TEST(AnnexB, TypesAndParameterSets) {
    // H.264 keeps the type in the low five bits (0x67 gives 7), HEVC in the six bits above the
    // lowest (0x40 gives 32).
    EXPECT_EQ(AnnexB::nalType(Bytes{0x67}, CodecKind::h264), 7);
    EXPECT_EQ(AnnexB::nalType(Bytes{0x40, 0x01}, CodecKind::hevc), 32);
    EXPECT_EQ(AnnexB::nalType(Bytes{}, CodecKind::hevc), AnnexB::noType);
    EXPECT_FALSE(AnnexB::isParameterSet(Bytes{}, CodecKind::h264));
    EXPECT_TRUE(AnnexB::isParameterSet(Bytes{0x68}, CodecKind::h264));
    EXPECT_FALSE(AnnexB::isParameterSet(Bytes{0x65}, CodecKind::h264));
    EXPECT_TRUE(AnnexB::isParameterSet(Bytes{0x44, 0x01}, CodecKind::hevc));

    const Bytes sps{0x67, 1}, pps{0x68, 2}, slice{0x65, 1, 2, 3, 4};
    // The result order is fixed, SPS before PPS, whatever the input order; a missing set gives
    // nullopt.
    EXPECT_EQ(AnnexB::parameterSets({pps, slice, sps}, CodecKind::h264), (std::vector<Bytes>{sps, pps}));
    EXPECT_EQ(AnnexB::parameterSets({sps, slice}, CodecKind::h264), std::nullopt);
    EXPECT_EQ(AnnexB::parameterSets({}, CodecKind::h264), std::nullopt);
    const Bytes vps{0x40, 1}, hsps{0x42, 1}, hpps{0x44, 1};
    // Of two VPS units the first one is kept.
    EXPECT_EQ(AnnexB::parameterSets({hpps, hsps, vps, Bytes{0x40, 9}}, CodecKind::hevc),
              (std::vector<Bytes>{vps, hsps, hpps}));
}

TEST(AnnexB, LengthPrefixedLeavesOutParameterSets) {
    const Bytes sps{0x67, 1}, pps{0x68, 2}, slice{0x65, 1, 2, 3, 4};
    EXPECT_EQ(AnnexB::lengthPrefixed({sps, pps, slice}, CodecKind::h264),
              (Bytes{0, 0, 0, 5, 0x65, 1, 2, 3, 4}));
    // An empty unit has no type, so it is not filtered out and becomes a bare zero length.
    EXPECT_EQ(AnnexB::lengthPrefixed({Bytes{}}, CodecKind::h264), (Bytes{0, 0, 0, 0}));
}
