/*
 * Checks the binary format that carries input events. A batch is one count byte followed by the
 * events, each starting with its kind and two 32-bit numbers and then the fields of that kind. The
 * tests compare encoded bytes with fixed vectors, send events through encode and decode, and probe
 * the limits and refusals on both sides. The last two cover the named values and modifier sets
 * that fill the raw fields.
 */
#include "VelmoraProtocol/InputBatchCodec.h"

#include "FramingTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

using namespace velmora;
using velmora::testing::concat;
using velmora::testing::hexBytes;

namespace {

using E = InputEvent;

// Encodes a batch of one and strips the count, so the vectors show a single event. It returns a
// value and so cannot use ASSERT, which is why a failed encode throws and ends the test.
Bytes encodeOne(const InputEvent& event) {
    const auto batch = InputBatchCodec::encode(std::vector<InputEvent>{event});
    if (!batch) throw std::runtime_error("encode failed");
    return Bytes(batch->begin() + 1, batch->end()); // without the count byte
}

// Folds success and failure into one string, so a single table can hold both: "ok 1" for one
// decoded event, or the reason text of the error.
std::string decodeOutcome(ByteView bytes) {
    const auto events = InputBatchCodec::decode(bytes);
    return events ? "ok " + std::to_string(events->size()) : events.error().reason();
}

} // namespace

// One vector for each of the eight kinds. Numbers are big-endian and signed ones two's complement:
// time 1000 is 00 00 03 E8, a scroll of -8 is FF F8 and a magnify of -4096 is F0 00. A text is
// preceded by its length in bytes, so "hé" has length 3.
TEST(InputEvent, KnownAnswers) {
    struct Case {
        InputEvent event;
        Bytes bytes;
    };
    const Case cases[] = {
        {E::PointerDown{5, 1000, 0, 32768, 16384, 1},
         hexBytes("02 00 00 00 05 00 00 03 E8 00 80 00 40 00 01")},
        {E::Key{7, 250, 3, 3, 1}, hexBytes("06 00 00 00 07 00 00 00 FA 00 03 00 03 01")},
        {E::Scroll{9, 300, 100, 200, -8, 80, 2, 0},
         hexBytes("04 00 00 00 09 00 00 01 2C 00 64 00 C8 FF F8 00 50 02 00")},
        {E::Text{8, 300, "h\xC3\xA9"}, hexBytes("07 00 00 00 08 00 00 01 2C 03 68 C3 A9")},
        {E::PointerMove{7, 310, 0, 65535, 0}, hexBytes("01 00 00 00 07 00 00 01 36 00 FF FF 00 00")},
        {E::PointerUp{1, 2, 3, 4, 5}, hexBytes("03 00000001 00000002 03 0004 0005")},
        {E::Magnify{1, 2, 3, 4, -4096, 1}, hexBytes("05 00000001 00000002 0003 0004 F000 01")},
        {E::Global{1, 2, static_cast<std::uint8_t>(GlobalAction::screenshot)},
         hexBytes("08 00000001 00000002 08")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeOne(c.event), c.bytes) << int(c.event.kind());
        EXPECT_EQ(c.event.encodedSize(), c.bytes.size()) << int(c.event.kind());
        // The kind number is itself the first byte on the wire. Kind 1, the pointer move, is the
        // only one of the eight that is not reliable.
        EXPECT_EQ(c.event.kind(), c.bytes[0]);
        EXPECT_EQ(c.event.isReliable(), c.event.kind() != 1);
    }
}

TEST(InputBatchCodec, BatchKnownAnswer) {
    const std::vector<InputEvent> events{E::Key{7, 250, 3, 3, 1}, E::PointerMove{7, 310, 0, 65535, 0}};
    const auto batch = InputBatchCodec::encode(events);
    ASSERT_TRUE(batch);
    EXPECT_EQ(
        *batch,
        hexBytes("02 06 00 00 00 07 00 00 00 FA 00 03 00 03 01 01 00 00 00 07 00 00 01 36 00 FF FF 00 00"));
    // One count byte and two events of 14 bytes each.
    EXPECT_EQ(batch->size(), 29u);
    EXPECT_EQ(InputBatchCodec::decode(*batch), events);
}

// An empty batch is still one byte, the count 0. An input of no bytes at all is refused as
// truncated, as the refusal table shows.
TEST(InputBatchCodec, EmptyBatch) {
    EXPECT_EQ(InputBatchCodec::encode({}), Bytes{0x00});
    EXPECT_EQ(InputBatchCodec::decode(Bytes{0x00}), std::vector<InputEvent>{});
}

// Extremes of the fields must survive both ways: the lowest and highest signed 16-bit scroll, the
// largest unsigned values, and texts of 0 and 200 bytes.
TEST(InputBatchCodec, EveryKindRoundTrips) {
    const std::vector<InputEvent> events{
        E::PointerMove{0, 1, 0, 0, 65535},
        E::PointerDown{1, 2, 0, 1, 2, static_cast<std::uint8_t>(PointerButton::secondary)},
        E::PointerUp{2, 3, 0, 1, 2},
        E::Scroll{3, 4, 5, 6, -32768, 32767, 1, 5},
        E::Magnify{4, 5, 6, 7, 32767, 3},
        E::Key{5, 6, static_cast<std::uint16_t>(VelmoraKey::selectAll),
               (KeyModifiers::meta | KeyModifiers::alt).rawValue, static_cast<std::uint8_t>(KeyAction::up)},
        E::Text{6, 7, ""},
        E::Text{7, 8, std::string(200, 'x')},
        E::Global{8, 0xFFFFFFFF, static_cast<std::uint8_t>(GlobalAction::back)},
    };
    const auto batch = InputBatchCodec::encode(events);
    ASSERT_TRUE(batch);
    // Starts at 1 for the count byte. This ties encodedSize() to what encode really writes, so a
    // caller can add up sizes before encoding.
    std::size_t expected = 1;
    for (const auto& e : events)
        expected += e.encodedSize();
    EXPECT_EQ(batch->size(), expected);
    EXPECT_EQ(InputBatchCodec::decode(*batch), events);
}

// The count is a single byte, so 255 events fit and 256 are refused; a wrapped count would read as
// an empty batch. Text is limited to 200 bytes, not characters: 100 two-byte characters pass and
// one more byte fails, which refuses the whole batch even though its first event is fine.
TEST(InputBatchCodec, EncodeLimits) {
    const std::vector<InputEvent> full(255, E::Global{1, 1, 1});
    EXPECT_TRUE(InputBatchCodec::encode(full));
    const std::vector<InputEvent> over(256, E::Global{1, 1, 1});
    EXPECT_EQ(InputBatchCodec::encode(over).error(), InputBatchCodec::EncodeError::tooManyEvents);

    std::string twoByteChars;
    for (int i = 0; i < 100; ++i)
        twoByteChars += "\xC3\xA9"; // 100 characters, 200 bytes
    EXPECT_TRUE(InputBatchCodec::encode(std::vector<InputEvent>{E::Text{1, 1, twoByteChars}}));
    EXPECT_EQ(InputBatchCodec::encode(
                  std::vector<InputEvent>{E::Global{1, 1, 1}, E::Text{2, 1, twoByteChars + "x"}})
                  .error(),
              InputBatchCodec::EncodeError::textTooLong);
}

// The nine bytes of kind and two numbers are read before the kind is judged. Kind 9 with all eight
// bytes after it is therefore unknown, but with seven it is truncated. The count decides how much
// is read: too few events for it is an error, while bytes after the last counted event are not.
TEST(InputBatchCodec, DecodeRefusals) {
    // A valid 14-byte key event. Cutting it to 13 bytes removes just its last field.
    const auto key = hexBytes("06 00 00 00 07 00 00 00 FA 00 03 00 03 01");
    struct Case {
        Bytes bytes;
        std::string outcome;
    };
    const Case cases[] = {
        {{}, "truncated input batch"},
        {hexBytes("02"), "truncated input batch"},
        {concat({hexBytes("02"), key}), "truncated input batch"}, // count above the events present
        {concat({hexBytes("01"), ByteView(key).first(13)}), "truncated input batch"},
        {hexBytes("01 07 00000001 00000002 05 6162"), "truncated input batch"}, // text length past the end
        {hexBytes("01 00 0000000000000000"), "unknown input kind 0"},
        {hexBytes("01 09 0000000000000000"), "unknown input kind 9"},
        {hexBytes("01 09 00000000000000"), "truncated input batch"}, // head cut short: truncation wins
        {hexBytes("01 00"), "truncated input batch"},
        {concat({hexBytes("01"), key, hexBytes("DEADBEEF")}), "ok 1"}, // trailing bytes ignored
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeOutcome(c.bytes), c.outcome) << velmora::hex(c.bytes);
}

// The codec passes on values that have no name, such as button 7, phase 9 or action 99, and the
// round trip keeps them. Code that needs a named value has to convert it with the FromRaw
// functions and handle an empty result.
TEST(InputBatchCodec, RawFieldsAreCarriedUnchecked) {
    const std::vector<InputEvent> odd{E::PointerDown{1, 1, 0, 0, 0, 7}, E::Scroll{2, 1, 0, 0, 0, 0, 9, 200},
                                      E::Key{3, 1, 0, 0xFFFF, 99}, E::Global{4, 1, 0}};
    const auto batch = InputBatchCodec::encode(odd);
    ASSERT_TRUE(batch);
    EXPECT_EQ(InputBatchCodec::decode(*batch), odd);
}

// Malformed text does not fail the batch; the bad parts become U+FFFD. A sequence that began well
// and was cut off gives one replacement, so E2 82 41 is one and then "A". Bytes that cannot start
// or continue a valid sequence are replaced one by one, so the three bytes ED A0 80 give three.
TEST(InputBatchCodec, ReceivedTextIsRepairedAsUTF8) {
    struct Case {
        Bytes text;
        std::string decoded;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {hexBytes("FFFE"), fffd + fffd},
        {hexBytes("68C3A9"), "h\xC3\xA9"},
        {hexBytes("F09F9880"), "\xF0\x9F\x98\x80"},        // a four-byte character stays
        {hexBytes("E282"), fffd},                          // a truncated sequence is one replacement
        {hexBytes("E28241"), fffd + "A"},                  // cut short by an ASCII byte
        {hexBytes("C0AF"), fffd + fffd},                   // overlong forms
        {hexBytes("EDA080"), fffd + fffd + fffd},          // a surrogate
        {hexBytes("F4908080"), fffd + fffd + fffd + fffd}, // above U+10FFFF
        {hexBytes("80"), fffd},
    };
    for (const auto& c : cases) {
        // Builds the batch by hand because the bad bytes have to arrive as if from a peer: count
        // 1, kind 7, two numbers, the length byte and the raw text.
        const auto batch = concat(
            {hexBytes("01 07 00000001 00000002"), Bytes{static_cast<std::uint8_t>(c.text.size())}, c.text});
        const auto events = InputBatchCodec::decode(batch);
        ASSERT_TRUE(events) << velmora::hex(c.text);
        EXPECT_EQ(std::get<E::Text>(events->front().value).text, c.decoded) << velmora::hex(c.text);
    }

    // A received text may be longer than the encoder would send.
    const auto long255 = concat({hexBytes("01 07 00000001 00000002 FF"), Bytes(255, 'a')});
    const auto events = InputBatchCodec::decode(long255);
    ASSERT_TRUE(events);
    EXPECT_EQ(std::get<E::Text>(events->front().value).text, std::string(255, 'a'));
}

// Probes the numbers just outside each range, such as 0 and 18 for keys that end at 17. Phase
// differs from the others in that 0 is a real value, none, and not a refusal.
TEST(InputVocabulary, RawValueConstruction) {
    EXPECT_EQ(velmoraKeyFromRaw(0), std::nullopt);
    EXPECT_EQ(velmoraKeyFromRaw(18), std::nullopt);
    EXPECT_EQ(velmoraKeyFromRaw(17), VelmoraKey::selectAll);
    EXPECT_EQ(globalActionFromRaw(0), std::nullopt);
    EXPECT_EQ(globalActionFromRaw(9), std::nullopt);
    EXPECT_EQ(globalActionFromRaw(8), GlobalAction::screenshot);
    EXPECT_EQ(pointerButtonFromRaw(0), std::nullopt);
    EXPECT_EQ(pointerButtonFromRaw(4), std::nullopt);
    EXPECT_EQ(keyActionFromRaw(0), std::nullopt);
    EXPECT_EQ(keyActionFromRaw(3), std::nullopt);
    EXPECT_EQ(phaseFromRaw(6), std::nullopt);
    EXPECT_EQ(phaseFromRaw(0), Phase::none);
    EXPECT_EQ(allVelmoraKeys.front(), VelmoraKey::backspace);
    EXPECT_EQ(allVelmoraKeys.back(), VelmoraKey::selectAll);
    EXPECT_EQ(allGlobalActions.size(), 8u);
}

// Modifiers are a set of bits in one number: shift is 1 and control is 2, so together they are 3.
TEST(InputVocabulary, KeyModifiersSetOperations) {
    auto mods = KeyModifiers::shift | KeyModifiers::control;
    EXPECT_EQ(mods.rawValue, 3);
    EXPECT_TRUE(mods.contains(KeyModifiers::shift));
    EXPECT_FALSE(mods.contains(KeyModifiers::alt));
    EXPECT_TRUE(KeyModifiers::shift.isSubset(mods));
    EXPECT_TRUE(mods.isSuperset(KeyModifiers::control));
    EXPECT_EQ((mods & KeyModifiers::control), KeyModifiers::control);
    EXPECT_EQ((mods ^ KeyModifiers::shift), KeyModifiers::control);
    mods.insert(KeyModifiers{0x100}); // a bit without a name is kept
    mods.remove(KeyModifiers::shift);
    // Traced from 3: inserting 0x100 gives 0x103, and removing shift leaves 0x102.
    EXPECT_EQ(mods.rawValue, 0x102);
    EXPECT_FALSE(mods.empty());
    EXPECT_TRUE(KeyModifiers{}.empty());
    // Equal modifiers must hash alike, so the repeated meta is stored once.
    const std::unordered_set<KeyModifiers> set{KeyModifiers::meta, KeyModifiers::meta, KeyModifiers::alt};
    EXPECT_EQ(set.size(), 2u);
}
