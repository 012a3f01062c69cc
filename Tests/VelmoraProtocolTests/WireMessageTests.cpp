// The conventions every message of the package follows: what is written and when, what decoding
// keeps and merges, when it fails, and equality, hashing and description.

#include "WireTestSupport.h"

#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/Generated/clipboard.pb.h"
#include "VelmoraProtocol/Generated/mirroring.pb.h"
#include "VelmoraProtocol/NotificationMessages.h"
#include "VelmoraProtocol/StatusMessages.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

namespace velmora {
namespace {

using testing::decodedOrFail;
using testing::encodedHex;
using testing::hexBytes;
using testing::vectorHex;

TEST(WireEncoding, DefaultMessageIsEmptyAndUnknownOnlyMessageIsItsUnknownBytes) {
    EXPECT_EQ(encodedHex(v1::ClipMeta{}), "");
    EXPECT_EQ(encodedHex(VLEnvelope{}), "");
    v1::ClipMeta meta;
    // Field 9 as a varint and field 10 as two bytes, neither known to this message. They are the
    // whole encoding, since the known fields are at their defaults.
    setUnknownFields(meta, hexBytes("48 01 52 02 61 62"));
    EXPECT_EQ(encodedHex(meta), "480152026162");
}

TEST(WireEncoding, PresentMessagesAndSetOneofCasesAreWrittenEvenWhenEmpty) {
    v1::ClipPush push;
    push.mutable_meta();
    EXPECT_EQ(encodedHex(push), "0a00");
    EXPECT_TRUE(decodedOrFail<v1::ClipPush>("0A 00").has_meta());
    EXPECT_FALSE(decodedOrFail<v1::ClipPush>("").has_meta());

    v1::ClipRepresentation bulk;
    // A plain number set to zero would not be written, but a oneof member is, because the receiver
    // has to learn which case was chosen. Choosing empty inline bytes below works the same way,
    // giving 1A 00.
    bulk.set_bulk_transfer_id(0);
    EXPECT_EQ(encodedHex(bulk), "2000");
    EXPECT_EQ(decodedOrFail<v1::ClipRepresentation>("20 00").data_case(),
              v1::ClipRepresentation::kBulkTransferId);

    v1::ClipRepresentation inlined;
    inlined.set_inline_bytes("");
    EXPECT_EQ(encodedHex(inlined), "1a00");
    EXPECT_EQ(decodedOrFail<v1::ClipRepresentation>("1A 00").data_case(),
              v1::ClipRepresentation::kInlineBytes);
}

TEST(WireEncoding, NegativeNumbersTakeTenBytesAndSint32IsZigZag) {
    v1::ClipMeta meta;
    // A negative number in a plain varint field is sent as its 64-bit two's complement: nine
    // groups of seven set bits and a last byte with the one remaining bit. The zigzag temperature
    // below maps -1 to 1 and takes a single byte.
    meta.set_created_at_us(-1);
    EXPECT_EQ(encodedHex(meta), vectorHex("20 FF FF FF FF FF FF FF FF FF 01"));
    VLBatteryStatus battery;
    battery.set_temperature_decicelsius(-1);
    EXPECT_EQ(encodedHex(battery), "2001");
}

// Bytes in, the message they decode to, and the bytes it encodes to again.
struct RoundTrip {
    const char* name;
    const char* input;
    const char* reencoded;
};

class ClipMetaRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Shows that decoding and encoding again need not restore the input bytes. Known fields come out
// in their own order, and unknown ones follow in the order they arrived, so a signature or hash
// over the original bytes must not be checked against a re-encoding.
TEST_P(ClipMetaRoundTrip, KnownFieldsFirstThenUnknownBytesInArrivalOrder) {
    const auto& c = GetParam();
    const auto meta = decodedOrFail<v1::ClipMeta>(c.input);
    EXPECT_EQ(encodedHex(meta), vectorHex(c.reencoded));
}

// Tag 4B opens a group in field 9 and 4C closes it, and the group is kept with both markers. 7D
// and 79 are field 15 with a four-byte and an eight-byte value, which covers the fixed-width wire
// types. Zero sent explicitly (10 00) is accepted but not written back.
INSTANTIATE_TEST_SUITE_P(
    Vectors, ClipMetaRoundTrip,
    ::testing::Values(RoundTrip{"UnknownBetweenKnown", "0A 01 61 48 01 10 05", "0A 01 61 10 05 48 01"},
                      RoundTrip{"TwoUnknownKeepTheirOrder", "58 07 0A 01 61 48 01", "0A 01 61 58 07 48 01"},
                      RoundTrip{"KnownNumberWithWrongWireTypeIsKeptAsUnknown", "12 01 41", "12 01 41"},
                      RoundTrip{"ScalarTwiceKeepsTheLast", "10 01 10 02", "10 02"},
                      RoundTrip{"DefaultOnTheWireIsNotWrittenBack", "10 00 30 00", ""},
                      RoundTrip{"UnknownGroupIsKeptWhole", "4B 08 01 4C 10 05", "10 05 4B 08 01 4C"},
                      RoundTrip{"ThirtyTwoBitLengthDelimitedAndSixtyFourBitUnknowns",
                                "7D 01 02 03 04 79 01 02 03 04 05 06 07 08",
                                "7D 01 02 03 04 79 01 02 03 04 05 06 07 08"}),
    [](const auto& entry) { return std::string(entry.param.name); });

TEST(WireDecoding, KnownFieldWithWrongWireTypeStaysAtDefault) {
    const auto meta = decodedOrFail<v1::ClipMeta>("12 01 41");
    EXPECT_EQ(meta.origin_seq(), 0u);
    // The length is given explicitly, so the comparison covers exactly three raw bytes.
    EXPECT_EQ(unknownFields(meta), std::string("\x12\x01\x41", 3));
}

// The unknown 48 01 sits inside meta, so it belongs to meta and not to the push. On re-encoding it
// moves behind meta's known 10 05 but stays within meta's four bytes.
TEST(WireDecoding, UnknownFieldOfANestedMessageStaysWithIt) {
    const auto push = decodedOrFail<v1::ClipPush>("0A 04 48 01 10 05 12 02 08 01");
    EXPECT_EQ(push.meta().origin_seq(), 5u);
    EXPECT_EQ(unknownFields(push), "");
    EXPECT_EQ(unknownFields(push.meta()), std::string("\x48\x01", 2));
    EXPECT_EQ(encodedHex(push), vectorHex("0A 04 10 05 48 01 12 02 08 01"));
}

// The first occurrence sets only origin_seq and the second only order. Both survive, so a repeated
// message field is merged, not replaced.
TEST(WireDecoding, MessageFieldTwiceHoldsTheMerge) {
    const auto push = decodedOrFail<v1::ClipPush>("0A 02 10 05 0A 02 28 07");
    EXPECT_EQ(push.meta().origin_seq(), 5u);
    EXPECT_EQ(push.meta().order(), 7u);
}

TEST(WireDecoding, LaterOneofCaseReplacesTheEarlierOne) {
    // Inline bytes "A" arrive first, then transfer id 5. Members of a oneof do not merge: the
    // later one takes over, and the earlier one reads as empty.
    const auto representation = decodedOrFail<v1::ClipRepresentation>("1A 01 41 20 05");
    EXPECT_EQ(representation.data_case(), v1::ClipRepresentation::kBulkTransferId);
    EXPECT_EQ(representation.bulk_transfer_id(), 5u);
    EXPECT_EQ(representation.inline_bytes(), "");
}

TEST(WireDecoding, UnknownEnumNumbersAreKeptAndWrittenBack) {
    const auto nine = decodedOrFail<v1::ClipRepresentation>("08 09");
    // The number 9 has no name, yet it is kept and written back. Zero, by contrast, is the default
    // and disappears from the encoding.
    EXPECT_EQ(rawValue(nine.kind()), 9);
    EXPECT_EQ(encodedHex(nine), "0809");
    const auto zero = decodedOrFail<v1::ClipRepresentation>("08 00");
    EXPECT_EQ(zero.kind(), v1::ClipRepresentation::KIND_UNSPECIFIED);
    EXPECT_EQ(encodedHex(zero), "");
}

TEST(WireDecoding, RepeatedEnumAcceptsPackedAndSingleElementsMixedAndIsWrittenPacked) {
    // decodable_codecs: one packed run holding H264, then HEVC alone, then a packed run with 7.
    const auto start = decodedOrFail<v1::MirrorStart>("22 01 01 20 02 22 01 07");
    ASSERT_EQ(start.decodable_codecs_size(), 3);
    EXPECT_EQ(start.decodable_codecs(0), 1);
    EXPECT_EQ(start.decodable_codecs(1), 2);
    EXPECT_EQ(start.decodable_codecs(2), 7);
    // Three runs on the wire come back as one: tag 22, length 3, then the elements in arrival
    // order.
    EXPECT_EQ(encodedHex(start), vectorHex("22 03 01 02 07"));
}

struct Undecodable {
    const char* name;
    const char* input;
};

class UndecodableInput : public ::testing::TestWithParam<Undecodable> {};

// The expected reason holds only the type's name, so text or bytes from the input cannot reach a
// log through the error.
TEST_P(UndecodableInput, FailsAsAWholeWithATypedErrorNamingOnlyTheType) {
    const auto result = decodeMessage<VLEnvelope>(hexBytes(GetParam().input));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), WireDecodeError::Code::malformed);
    EXPECT_EQ(result.error().reason(), "the bytes are not a valid VLEnvelope");
}

// Each input breaks one rule of the wire format. 4A 05 61 promises five bytes and holds one, and
// 62 03 08 does the same inside a body. 0E and 0F carry the undefined wire types 6 and 7. A varint
// may take ten bytes at most, so the one with eleven fails. The length 2 to the 31st minus 1 must
// be refused by comparing it with the bytes that are left.
INSTANTIATE_TEST_SUITE_P(
    Vectors, UndecodableInput,
    ::testing::Values(Undecodable{"TruncatedVarint", "08 80"}, Undecodable{"TruncatedTag", "80"},
                      Undecodable{"CutInsideALengthDelimitedField", "4A 05 61"},
                      Undecodable{"CutInsideABody", "62 03 08"}, Undecodable{"FieldNumberZero", "00 01"},
                      Undecodable{"WireTypeSix", "0E"}, Undecodable{"WireTypeSeven", "0F"},
                      Undecodable{"VarintOfElevenBytes", "08 FF FF FF FF FF FF FF FF FF FF 01"},
                      Undecodable{"LengthOfTwoToThe31MinusOne", "4A FF FF FF FF 07 00"},
                      Undecodable{"StrayEndGroup", "08 01 4C"}, Undecodable{"UnclosedGroup", "4B 08 01"},
                      Undecodable{"StringNotUtf8InsideABody", "72 03 1A 01 FF 08 01"},
                      Undecodable{"StringNotUtf8InADeepBody", "EA 2B 05 12 03 12 01 FF"}),
    [](const auto& entry) { return std::string(entry.param.name); });

TEST(WireDecoding, StringNotUtf8FailsOnItsOwnToo) {
    // The byte FF cannot occur in UTF-8, while C3 A9 is one valid two-byte character. The same FF
    // passes in ClipAck because that field is declared as bytes, not as a string.
    EXPECT_FALSE(decodeMessage<v1::ClipMeta>(hexBytes("0A 01 FF")).has_value());
    EXPECT_TRUE(decodeMessage<v1::ClipMeta>(hexBytes("0A 02 C3 A9")).has_value());
    EXPECT_TRUE(decodeMessage<v1::ClipAck>(hexBytes("0A 01 FF")).has_value()) << "bytes fields are opaque";
}

TEST(WireDecoding, LengthsInsideBytesAndStringsAreContentNotFields) {
    // A nonce whose bytes read like a device description announcing far more than the input holds.
    const auto withNonce = decodeEnvelope(hexBytes("52 0c 2a 0a 1a ff ff ff 3f 0a ff ff ff 1f"));
    ASSERT_TRUE(withNonce.has_value());
    // The nonce has to come back as these ten bytes unchanged. A check that scanned the input for
    // lengths without following field boundaries would reject this valid envelope.
    EXPECT_EQ(hex(asBytes(withNonce->hello().session_nonce())), "1affffff3f0affffff1f");
    // A capability "2" DEL, which reads as field 6 announcing 127 bytes.
    const auto withText = decodeEnvelope(hexBytes("52 04 22 02 32 7f"));
    ASSERT_TRUE(withText.has_value());
    EXPECT_EQ(withText->hello().capabilities(0), "2\x7f");
}

// Nesting: `groups` unknown groups (field 9) wrapped around nothing, placed inside `host`.
Bytes nestedGroups(int groups) {
    // Parentheses are needed here: braces would build a list of two bytes instead of a run. For
    // two groups the result is 4B 4B 4C 4C, each opening byte matched by a closing one.
    Bytes out(static_cast<std::size_t>(groups), 0x4B);
    out.insert(out.end(), static_cast<std::size_t>(groups), 0x4C);
    return out;
}

TEST(WireNesting, OneHundredLevelsDecodeAndOneHundredAndOneFail) {
    // The envelope is level 1, so 99 groups inside it reach level 100.
    const auto deepest = nestedGroups(99);
    const auto ok = decodeEnvelope(deepest);
    ASSERT_TRUE(ok.has_value());
    // The groups are unknown to the envelope, so they must be kept whole, even at the greatest
    // depth that is still accepted.
    EXPECT_EQ(encodeEnvelope(*ok), deepest);
    // One level for the envelope plus 100 groups is 101, just over the limit.
    EXPECT_FALSE(decodeEnvelope(nestedGroups(100)).has_value());
}

// Known messages and unknown groups share one depth count. The remote input is at level 5, so 95
// groups inside it end at level 100 and 96 at level 101. Counting the two kinds separately would
// let deeper input through.
TEST(WireNesting, NestedMessagesCountLikeGroups) {
    // envelope (1) > snapshot (2) > payload (3) > action (4) > remote input (5) > groups.
    auto build = [](int groups) {
        VLEnvelope envelope;
        auto* input =
            envelope.mutable_notification_snapshot()->add_active()->add_actions()->mutable_remote_input();
        setUnknownFields(*input, nestedGroups(groups));
        return encodeEnvelope(envelope);
    };
    EXPECT_TRUE(decodeEnvelope(build(95)).has_value());
    EXPECT_FALSE(decodeEnvelope(build(96)).has_value());
}

TEST(WireEquality, FieldsUnknownBytesAndPresenceAllCount) {
    v1::ClipPush withMeta;
    withMeta.mutable_meta();
    EXPECT_NE(withMeta, v1::ClipPush{}) << "unset and all-default message fields differ";

    VLEnvelope known;
    known.set_id(5);
    VLEnvelope asUnknown;
    setUnknownFields(asUnknown, hexBytes("08 05"));
    // The two messages encode to the same bytes and are still unequal, so comparing encodings is
    // no substitute for operator==.
    EXPECT_EQ(encodeEnvelope(known), encodeEnvelope(asUnknown));
    EXPECT_NE(known, asUnknown) << "a known field is not the same as identical unknown bytes";

    const auto ab = decodedOrFail<v1::ClipMeta>("48 01 50 02");
    const auto ba = decodedOrFail<v1::ClipMeta>("50 02 48 01");
    EXPECT_NE(ab, ba) << "unknown fields in another order";
    EXPECT_NE(ab, v1::ClipMeta{});

    EXPECT_NE(decodedOrFail<v1::ClipRepresentation>("08 09"), decodedOrFail<v1::ClipRepresentation>("08 0A"));
    EXPECT_NE(decodedOrFail<v1::ClipRepresentation>("08 01"), decodedOrFail<v1::ClipRepresentation>("08 09"));
}

TEST(WireEquality, EqualMessagesHashAlikeWhateverTheirWireForm) {
    // The packed form 22 02 01 02 and the single elements 20 01 20 02 carry the same list.
    // Equality and hash must depend on the decoded values, or equal messages could land in
    // different buckets of a hash set.
    const auto packed = decodedOrFail<v1::MirrorStart>("22 02 01 02");
    const auto unpacked = decodedOrFail<v1::MirrorStart>("20 01 20 02");
    EXPECT_EQ(packed, unpacked);
    EXPECT_EQ(wireHash(packed), wireHash(unpacked));

    std::unordered_set<v1::MirrorStart, WireHash> set{packed, unpacked, v1::MirrorStart{}};
    // Three messages go in, but the packed and unpacked ones are equal, which leaves one of them
    // and the default message.
    EXPECT_EQ(set.size(), 2u);
}

TEST(WireValues, CopiesAreIndependent) {
    // 48 01 follows the two-byte meta, so it is an unknown field of the push itself. Changing the
    // copy's meta and clearing its unknown bytes must leave both untouched in the original.
    auto original = decodedOrFail<v1::ClipPush>("0A 02 10 05 48 01");
    auto copy = original;
    copy.mutable_meta()->set_origin_seq(6);
    setUnknownFields(copy, {});
    EXPECT_EQ(original.meta().origin_seq(), 5u);
    EXPECT_EQ(unknownFields(original), std::string("\x48\x01", 2));
    EXPECT_NE(original, copy);
}

TEST(WireDescription, NamesTheTypeOnly) {
    v1::ClipMeta meta;
    // A value that is easy to recognise if streaming a message ever printed its contents. The
    // output must be the type's name alone, so logging a message does not reveal its fields.
    meta.set_origin_device_id("secret-device");
    std::ostringstream out;
    out << meta;
    EXPECT_EQ(out.str(), "VLClipMeta");
    EXPECT_EQ(describe(VLEnvelope{}), "VLEnvelope");
    EXPECT_EQ(protoMessageName<VLEnvelope>(), "velmora.v1.Envelope");
    // The length is checked as well, so the name cannot carry a terminating null or other stray
    // characters.
    EXPECT_EQ(protoMessageName<VLEnvelope>().size(), 19u);
    EXPECT_EQ(protoMessageName(VLBatteryStatus{}), "velmora.v1.BatteryStatus");
}

TEST(WireEnums, NamedCasesNumbersAndUnrecognisedValues) {
    const auto codes = allCases<VLErrorCode>();
    // Thirteen codes numbered 0 to 12 without gaps, so the index in the list equals the wire
    // number. That makes 13 the first number without a name, which the checks below rely on;
    // adding a code means changing both.
    ASSERT_EQ(codes.size(), 13u);
    for (std::size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ(rawValue(codes[i]), static_cast<std::int32_t>(i));
    EXPECT_EQ(protoValueName(v1::BUSY), "BUSY");
    EXPECT_EQ(protoValueName(v1::ERROR_CODE_UNSPECIFIED), "ERROR_CODE_UNSPECIFIED");

    const auto thirteen = fromRawValue<VLErrorCode>(13);
    EXPECT_FALSE(isRecognized(thirteen));
    EXPECT_EQ(rawValue(thirteen), 13);
    // An unnamed number has an empty name but keeps its value, so a caller that reports it should
    // fall back to rawValue.
    EXPECT_EQ(protoValueName(thirteen), "");
    EXPECT_EQ(rawValue(fromRawValue<VLErrorCode>(-1)), -1);

    EXPECT_EQ(allCases<VLBye::Reason>(),
              (std::vector<VLBye::Reason>{VLBye::REASON_UNSPECIFIED, VLBye::USER_DISCONNECT, VLBye::SHUTDOWN,
                                          VLBye::SWITCHED, VLBye::UNPAIRED}));
}

} // namespace
} // namespace velmora
