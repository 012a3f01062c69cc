/*
 * Pins the wire bytes of the clipboard messages and the rules by which two devices agree on the
 * current clip. Some tests cover building an item: content hash, inline or bulk transport,
 * transfer ids, and the reduced meta of a withheld item. Others cover ordering and reception: the
 * logical clock, the newer rule, the usable representations, the acknowledgement, and whether to
 * push after seeing the phone's state. The clock's first tick is 1, which leaves 0 free for the
 * newer rule to read as no order.
 */
#include "VelmoraProtocol/ClipboardMessages.h"

#include "VelmoraProtocol/StreamingSha256.h"
#include "WireVectorSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora {
namespace {

using testing::expectRoundTrip;
using testing::hexBytes;
using testing::wireVector;

constexpr auto plainText = VLClipRepresentation::PLAIN_TEXT;
constexpr auto html = VLClipRepresentation::HTML;
constexpr auto png = VLClipRepresentation::PNG;
constexpr auto jpeg = VLClipRepresentation::JPEG;

const char* const sha256OfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The hash is built from order and creation time but not from the device, so metas that differ in
// either number also differ in content. A test that needs equal content overwrites the hash.
VLClipMeta meta(std::uint64_t order, std::int64_t createdAtUs, std::string device) {
    VLClipMeta m;
    m.set_order(order);
    m.set_created_at_us(createdAtUs);
    m.set_origin_device_id(std::move(device));
    m.set_content_hash("h-" + std::to_string(order) + "-" + std::to_string(createdAtUs));
    return m;
}

TEST(ClipboardMessages, KnownAnswers) {
    // The mutable accessor marks the submessage as present although nothing is set in it, hence 0A
    // 00 instead of no bytes at all.
    VLClipPush emptyMeta;
    emptyMeta.mutable_meta();
    // The id and the inline bytes are members of a oneof. Such members are written even when zero
    // or empty, because the receiver must learn which one was chosen.
    VLClipRepresentation bulkZero;
    bulkZero.set_bulk_transfer_id(0);
    VLClipRepresentation emptyInline;
    emptyInline.set_inline_bytes("");
    // A negative int64 is encoded as its full 64 bits, which takes ten varint bytes at seven bits
    // each: nine FF and a final 01.
    VLClipMeta withheldLike;
    withheldLike.set_created_at_us(-1);

    const std::vector vectors{
        wireVector("push with empty meta", emptyMeta, "0A 00"),
        wireVector("bulk transfer id 0", bulkZero, "20 00"),
        wireVector("empty inline bytes", emptyInline, "1A 00"),
        wireVector("negative creation time", withheldLike, "20 FF FF FF FF FF FF FF FF FF 01"),
        wireVector("empty state", makeClipState(nullptr), ""),
    };
    testing::expectWireVectors(vectors);

    EXPECT_TRUE(testing::decodeOrFail<VLClipPush>(hexBytes("0A 00")).has_meta());
    EXPECT_EQ(testing::decodeOrFail<VLClipRepresentation>(hexBytes("20 00")).data_case(),
              VLClipRepresentation::kBulkTransferId);
    // The empty state still travels as its own body case.
    VLEnvelope envelope;
    *envelope.mutable_clip_state() = makeClipState(nullptr);
    // d2 0c is the tag of field 202 with a length-delimited value (202 * 8 + 2 = 1618), and 00 is
    // its length.
    EXPECT_EQ(hex(encodeMessage(envelope)), "d20c00");
}

TEST(ClipboardMessages, UnknownNumbersAndFieldsSurviveDecodeAndEncode) {
    expectRoundTrip<VLClipRepresentation>("08 09 1a 01 61");
    expectRoundTrip<VLClipPush>("0a 05 28 07 f8 01 05 12 02 08 01 f8 01 06");
    const auto kept = testing::decodeOrFail<VLClipRepresentation>(hexBytes("08 09"));
    EXPECT_EQ(static_cast<int>(kept.kind()), 9);
    EXPECT_FALSE(isRecognized(kept.kind()));
    // Unlike the 9 above, an explicit 0 is not kept: it equals the default of a field without
    // presence, so nothing is written back.
    EXPECT_EQ(hex(encodeMessage(testing::decodeOrFail<VLClipRepresentation>(hexBytes("08 00")))), "");
    // A known field with another wire type is kept as an unknown field and leaves the value alone.
    const auto misTyped = testing::decodeOrFail<VLClipMeta>(hexBytes("12 01 05"));
    // 12 is field 2 with wire type 2, while the sequence number is a varint, so the parser cannot
    // take these bytes as its value.
    EXPECT_EQ(misTyped.origin_seq(), 0u);
    EXPECT_EQ(hex(asBytes(unknownFields(misTyped))), "120105");
}

// Plain text wins over the HTML in front of it, so the markup does not affect the hash. A lone
// image is hashed by its own bytes, and an empty list gives an empty hash.
TEST(ClipboardMessages, ContentHashTakesTheFirstPlainText) {
    const std::vector<ClipPart> htmlThenText{{html, toBytes("<b>abc</b>")}, {plainText, toBytes("abc")}};
    EXPECT_EQ(hex(clipContentHash(htmlThenText)), sha256OfAbc);
    const std::vector<ClipPart> onlyImage{{png, toBytes("abc")}};
    EXPECT_EQ(hex(clipContentHash(onlyImage)), sha256OfAbc);
    const std::vector<ClipPart> twoTexts{{plainText, toBytes("abc")}, {plainText, toBytes("other")}};
    EXPECT_EQ(hex(clipContentHash(twoTexts)), sha256OfAbc);
    EXPECT_TRUE(clipContentHash({}).empty());
}

// Plain text stays inline up to and including 65536 bytes and goes by bulk from 65537. The images
// go by bulk even at 10 or 0 bytes, so size alone does not decide.
TEST(ClipboardMessages, InlineOrBulk) {
    struct Case {
        VLClipRepresentation::Kind kind;
        std::uint64_t size;
        bool bulk;
    };
    for (const auto [kind, size, bulk] :
         {Case{plainText, 65536, false}, Case{plainText, 65537, true}, Case{html, 0, false},
          Case{png, 10, true}, Case{jpeg, 0, true}, Case{VLClipRepresentation::RTF, 70000, true}})
        EXPECT_EQ(clipTravelsByBulk(kind, size), bulk) << "kind " << kind << " size " << size;
}

TEST(ClipboardMessages, OutgoingItem) {
    // Ids start at 1 and go up in steps of two, so after two draws the item below receives 5 and
    // 7.
    ClipTransferIDs ids;
    ids.next();
    ids.next(); // 1 and 3 went to an earlier item
    const ClipStamp stamp{"0123456789abcdef0123456789abcdef", 4, 11, 1'700'000'000'000'000};
    const Bytes largeText(65537, 'a');
    // The four parts cover both transports: the first and last are small texts, the second is one
    // byte over the inline limit, and the third is a small image.
    auto item = makeClipItem(stamp,
                             {{html, toBytes("<i>abc</i>")},
                              {plainText, largeText},
                              {png, toBytes("0123456789")},
                              {plainText, toBytes("abc")}},
                             ids);

    const auto& m = item.push.meta();
    EXPECT_EQ(m.origin_device_id(), stamp.originDeviceID);
    EXPECT_EQ(m.origin_seq(), 4u);
    EXPECT_EQ(m.order(), 11u);
    EXPECT_EQ(m.created_at_us(), stamp.createdAtUs);
    EXPECT_FALSE(m.sensitive());
    EXPECT_EQ(hex(asBytes(m.content_hash())),
              hex(StreamingSha256::digest(largeText))); // the first plain text

    ASSERT_EQ(item.push.representations_size(), 4);
    const auto& reps = item.push.representations();
    // Representations keep the order of the parts. A bulk one carries an id and a size in place of
    // its bytes, so that the transfer can be matched to it.
    EXPECT_EQ(reps[0].inline_bytes(), "<i>abc</i>");
    EXPECT_EQ(reps[1].bulk_transfer_id(), 5u);
    EXPECT_EQ(reps[1].size(), 65537u);
    EXPECT_EQ(reps[2].bulk_transfer_id(), 7u);
    EXPECT_EQ(reps[2].size(), 10u);
    EXPECT_EQ(reps[3].data_case(), VLClipRepresentation::kInlineBytes);
    EXPECT_EQ(reps[3].kind(), plainText);

    // The bytes left out of the push come back here under the same ids. Whoever sends the push
    // must send these too, or its ids refer to nothing.
    ASSERT_EQ(item.bulkParts.size(), 2u);
    EXPECT_EQ(item.bulkParts[0].transferID, 5u);
    EXPECT_EQ(item.bulkParts[0].bytes, largeText);
    EXPECT_EQ(item.bulkParts[1].transferID, 7u);
    EXPECT_EQ(item.bulkParts[1].bytes, toBytes("0123456789"));
    // The next id is 9, which shows that the two inline parts used none up.
    EXPECT_EQ(ids.next(), 9u);
}

TEST(ClipboardMessages, WithheldMetaCarriesNoContent) {
    // The stamp has a creation time of 123456, yet the result drops it and has no hash. Device,
    // sequence and order remain, so the item can still be placed among others.
    const auto withheld = makeWithheldClipMeta({"dev", 2, 5, 123456});
    VLClipMeta expected;
    expected.set_origin_device_id("dev");
    expected.set_origin_seq(2);
    expected.set_order(5);
    EXPECT_TRUE(wireEqual(withheld, expected));
    EXPECT_TRUE(withheld.content_hash().empty());
    EXPECT_EQ(withheld.created_at_us(), 0);
}

TEST(ClipboardMessages, LogicalClock) {
    // Observing a larger value raises the clock, so the next local tick lies above it: 10 gives
    // 11. Observing 3 afterwards changes nothing, since the clock must not run backwards.
    ClipLogicalClock clock;
    EXPECT_EQ(clock.tick(), 1u);
    clock.observe(10);
    EXPECT_EQ(clock.tick(), 11u);
    clock.observe(3);
    EXPECT_EQ(clock.value(), 11u);

    // A peer may raise the clock to the top; it then stays there instead of wrapping to 0.
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    clock.observe(top);
    EXPECT_EQ(clock.tick(), top);
    EXPECT_EQ(clock.tick(), top);
}

TEST(ClipboardMessages, NewerRule) {
    struct Case {
        const char* name;
        VLClipMeta candidate;
        VLClipMeta current;
        bool newer;
    };
    // If both sides have an order, the larger wins, and creation times are ignored even on a tie:
    // with order 4 twice, device b beats a despite 100 against 900. If one side has order 0,
    // creation time decides, so 500 beats 100 although 0 is below 9. Device ids settle what is
    // left, compared as unsigned bytes, where C3 lies above the 7A of z.
    const Case cases[] = {
        {"lower order", meta(7, 500, "b"), meta(9, 100, "a"), false},
        {"higher order", meta(9, 100, "a"), meta(7, 500, "b"), true},
        {"candidate without order: later creation", meta(0, 500, "a"), meta(9, 100, "b"), true},
        {"current without order: earlier creation", meta(9, 100, "b"), meta(0, 500, "a"), false},
        {"equal orders: device id decides", meta(4, 100, "b"), meta(4, 900, "a"), true},
        {"equal orders: smaller device id", meta(4, 900, "a"), meta(4, 100, "b"), false},
        {"no orders, equal creation: device id", meta(0, 100, "b"), meta(0, 100, "a"), true},
        {"device ids compare as bytes", meta(4, 0, "\xc3\xa9"), meta(4, 0, "z"), true},
        {"same everything", meta(4, 100, "a"), meta(4, 100, "a"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clipIsNewer(c.candidate, &c.current), c.newer);
        // Both sides apply the same rule to the same pair: at most one of them is newer.
        EXPECT_FALSE(clipIsNewer(c.candidate, &c.current) && clipIsNewer(c.current, &c.candidate));
    }
    // With no current item, even an empty meta counts as newer.
    EXPECT_TRUE(clipIsNewer(meta(0, 0, ""), nullptr));
}

TEST(ClipboardMessages, UsableRepresentationsOfAPush) {
    VLClipPush push;
    push.mutable_meta()->set_content_hash("hash");
    // The kind is a raw number so that unknown values can be added. Without data the oneof stays
    // unset, which makes a known kind unusable as well.
    auto add = [&](std::int32_t kind, bool withData) {
        auto* rep = push.add_representations();
        rep->set_kind(static_cast<VLClipRepresentation::Kind>(kind));
        if (withData) rep->set_inline_bytes("x");
    };
    add(9, true);  // unknown kind
    add(1, true);  // kept
    add(0, true);  // unspecified
    add(2, false); // no data
    add(6, true);  // kept
    const auto usable = usableClipRepresentations(push);
    ASSERT_EQ(usable.size(), 2u);
    // The result points at elements inside the push instead of copying them, so the push must
    // outlive it and stay unchanged meanwhile. Positions 1 and 4 hold kinds 1 and 6, in their
    // original order.
    EXPECT_EQ(usable[0], &push.representations(1));
    EXPECT_EQ(usable[1], &push.representations(4));

    VLClipPush onlyUnusable;
    onlyUnusable.add_representations()->set_kind(static_cast<VLClipRepresentation::Kind>(9));
    EXPECT_TRUE(usableClipRepresentations(onlyUnusable).empty());

    const auto ack = makeClipAck(push, false);
    EXPECT_EQ(ack.content_hash(), "hash");
    EXPECT_FALSE(ack.applied());
    // 0a 04 introduces the four-byte hash taken from the meta of the push, and 10 01 is the
    // applied flag.
    EXPECT_EQ(hex(encodeMessage(makeClipAck(push, true))), "0a04" + hex(asBytes("hash")) + "1001");
}

TEST(ClipboardMessages, PushForThePhonesState) {
    const auto ours = meta(9, 100, "mac");
    const auto older = meta(5, 900, "phone");
    // Its order 3 is below our 9, so the newer rule alone would ask for a push. The equal hash is
    // what prevents it.
    auto sameContent = meta(3, 50, "phone");
    sameContent.set_content_hash(ours.content_hash());
    VLClipState none;
    VLClipState phoneOlder;
    *phoneOlder.mutable_current() = older;
    VLClipState phoneSame;
    *phoneSame.mutable_current() = sameContent;
    VLClipState phoneNewer;
    *phoneNewer.mutable_current() = meta(12, 0, "phone");

    // The pointer and the reference borrow messages declared above, which have to live as long as
    // the table.
    struct Case {
        const char* name;
        const VLClipMeta* ours;
        bool withheld;
        bool sending;
        const VLClipState& phone;
        bool push;
    };
    // A push needs sending switched on, an item of ours that is not withheld, and a phone that
    // holds nothing or something older with other content. For the newer item, order 12 beats our
    // 9, so the phone keeps its own.
    const Case cases[] = {
        {"phone holds nothing", &ours, false, true, none, true},
        {"phone holds an older item", &ours, false, true, phoneOlder, true},
        {"phone holds the same content", &ours, false, true, phoneSame, false},
        {"phone holds a newer item", &ours, false, true, phoneNewer, false},
        {"sending switched off", &ours, false, false, phoneOlder, false},
        {"our item is withheld", &ours, true, true, phoneOlder, false},
        {"we hold nothing", nullptr, false, true, none, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clipShouldPushForState(c.ours, c.withheld, c.sending, c.phone), c.push) << c.name;
}

} // namespace
} // namespace velmora
