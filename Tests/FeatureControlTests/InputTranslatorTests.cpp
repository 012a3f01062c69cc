/*
 * Checks the step from desktop input to drafts for the phone: mouse, scroll, magnify, key and text
 * input goes in as plain values, and the returned drafts are compared with tables. Points pass
 * through the control geometry, so positions range from 0 to 65535. Each table case builds a fresh
 * translator, but the steps of a case share it because it remembers whether a button is down.
 * Shortcuts are tried before a key is sent as a key. Plain letters are left to text entry, which
 * is cut into chunks of at most 200 bytes.
 */
#include "FeatureControl/InputTranslator.h"

#include "VelmoraProtocol/InputBatchCodec.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velmora {
namespace {

// As a coordinate or delta it must yield no draft, except that a release still ends a running
// press.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// An infinite delta is not dropped: it ends at the limit of the signed 16-bit range.
constexpr double inf = std::numeric_limits<double>::infinity();

// The empty set of modifiers. It is a condition too: escape is back only when nothing is held.
constexpr KeyModifiers none{};
constexpr KeyModifiers shift = KeyModifiers::shift;
constexpr KeyModifiers control = KeyModifiers::control;
constexpr KeyModifiers alt = KeyModifiers::alt;
constexpr KeyModifiers meta = KeyModifiers::meta;

using Drafts = std::vector<InputDraft>;
using Point = InputTranslator::Point;

// A 1000 x 500 view showing a 1080 x 2400 phone: the picture spans x 387.5 to 612.5.
InputTranslator portraitTranslator() {
    // With y 0 at the top, (612.5, 500) is the bottom right corner and maps to 65535 on both axes.
    return InputTranslator(ControlGeometry{{1000, 500}, {1080, 2400}, true});
}

TEST(InputTranslator, PointerSequences) {
    enum class Op { down, moved, dragged, up };
    // One mouse event with the drafts it must return and the press state it must leave behind.
    struct Step {
        Op op;
        Point point;
        // For a press this also supplies the button that is passed in.
        Drafts drafts;
        bool pressedAfter;
    };
    struct Case {
        const char* name;
        // Run in order on one translator, as a step depends on the press state left by those
        // before it.
        std::vector<Step> steps;
    };
    using D = InputDraft;
    // A press counts only inside the picture, while the drags and the release of a running press
    // may leave it and are clamped: (2000, 600) ends at 65535, 65535. One release ends the press
    // even after two downs, so a second release returns nothing. A release at a point that is not
    // a number falls back to the last good point, here (400, 100), which is 3641, 13107.
    const std::vector<Case> cases{
        {"press, drag outside, release outside",
         {{Op::down, {500, 250}, {D::Down{32768, 32768, PointerButton::primary}}, true},
          {Op::dragged, {2000, -50}, {D::Move{65535, 0}}, true},
          {Op::up, {2000, 600}, {D::Up{65535, 65535}}, false}}},
        {"a press in the band starts nothing",
         {{Op::down, {100, 250}, {}, false},
          {Op::dragged, {500, 250}, {}, false},
          {Op::up, {500, 250}, {}, false}}},
        {"hover is not forwarded",
         {{Op::moved, {500, 250}, {}, false},
          {Op::down, {400, 100}, {D::Down{3641, 13107, PointerButton::secondary}}, true},
          {Op::moved, {450, 100}, {}, true}}},
        {"a second press while pressed sends another down",
         {{Op::down, {500, 250}, {D::Down{32768, 32768, PointerButton::primary}}, true},
          {Op::down, {612.5, 500}, {D::Down{65535, 65535, PointerButton::middle}}, true},
          {Op::up, {612.5, 500}, {D::Up{65535, 65535}}, false},
          {Op::up, {612.5, 500}, {}, false}}},
        {"moves that are not numbers are dropped; a release still ends the press where it was",
         {{Op::down, {500, 250}, {D::Down{32768, 32768, PointerButton::primary}}, true},
          {Op::dragged, {400, 100}, {D::Move{3641, 13107}}, true},
          {Op::dragged, {nan, 100}, {}, true},
          {Op::up, {nan, nan}, {D::Up{3641, 13107}}, false}}},
        {"a press at a point that is not a number starts nothing",
         {{Op::down, {nan, 250}, {}, false}, {Op::up, {500, 250}, {}, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto translator = portraitTranslator();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& step = c.steps[i];
            Drafts got;
            switch (step.op) {
            case Op::down: {
                // The button comes from the expected draft. If none is expected, get_if receives a
                // null pointer and returns null, and the primary button is used.
                const auto button =
                    std::get_if<D::Down>(step.drafts.empty() ? nullptr : &step.drafts[0].value);
                got = translator.mouseDown(step.point, button ? button->button : PointerButton::primary);
                break;
            }
            case Op::moved:
                got = translator.mouseMoved(step.point);
                break;
            case Op::dragged:
                got = translator.mouseDragged(step.point);
                break;
            case Op::up:
                got = translator.mouseUp(step.point);
                break;
            }
            EXPECT_EQ(got, step.drafts);
            // Checked after each step, because a wrong state might otherwise show only in a later
            // one.
            EXPECT_EQ(translator.pressed(), step.pressedAfter);
        }
    }
}

TEST(InputTranslator, PressesAreIgnoredUntilThePictureSizeIsKnown) {
    // With a picture of 0 x 0 there is no inside for a press to hit.
    InputTranslator translator(ControlGeometry{{1000, 500}, {0, 0}, true});
    EXPECT_EQ(translator.mouseDown({500, 250}, PointerButton::primary), Drafts{});
    // Scrolling is not held back: its point clamps to 0, 0 and the delta of 1 becomes 80.
    EXPECT_EQ(translator.scroll({500, 250}, 0, 1, false, Phase::none, Phase::none),
              (Drafts{InputDraft::Scroll{0, 0, 0, 80, Phase::none, Phase::none}}));

    // Replacing the geometry leaves a press as it is.
    translator.geometry.videoSize = {1080, 2400};
    // With the size known the same point is inside. The steps below need this press, so a failure
    // here ends the test.
    ASSERT_EQ(translator.mouseDown({500, 250}, PointerButton::primary).size(), 1u);
    translator.geometry.videoSize = {};
    EXPECT_TRUE(translator.pressed());
    // The point is a valid number but there is no picture to map it to, so the release goes to 0,
    // 0. The phone still gets an end to the press.
    EXPECT_EQ(translator.mouseUp({500, 250}), (Drafts{InputDraft::Up{0, 0}}));
}

// A precise delta is multiplied by 8 and any other by 80, then rounded and limited to -32768 to
// 32767. So 1.5 precise gives 12, -1 not precise gives -80, and 500 gives 40000, which is limited
// to 32767.
TEST(InputTranslator, ScrollDeltas) {
    struct Case {
        Point at;
        double dx, dy;
        bool precise;
        Drafts drafts;
    };
    using S = InputDraft::Scroll;
    const Phase n = Phase::none;
    // Small deltas are not dropped: 0.06 x 8 = 0.48 rounds to 0 and still makes a draft. 4095.9 x
    // 8 = 32767.2 ends at 32767, and so does 1e308 x 80, which overflows to infinity. If one delta
    // or coordinate is not a number nothing is returned, even when the others are usable.
    const Case cases[] = {
        {{500, 250}, 1.5, 0, true, {S{32768, 32768, 12, 0, n, n}}},
        {{500, 250}, 0, -1, false, {S{32768, 32768, 0, -80, n, n}}},
        {{500, 250}, 500, 0, false, {S{32768, 32768, 32767, 0, n, n}}},
        {{500, 250}, -500, 0, false, {S{32768, 32768, -32768, 0, n, n}}},
        {{500, 250}, 0.0625, -0.0625, true, {S{32768, 32768, 1, -1, n, n}}}, // halves away from zero
        {{500, 250}, 0.06, 0.05, true, {S{32768, 32768, 0, 0, n, n}}},
        {{500, 250}, 4095.9, -4096.1, true, {S{32768, 32768, 32767, -32768, n, n}}},
        {{500, 250}, inf, -inf, false, {S{32768, 32768, 32767, -32768, n, n}}},
        {{500, 250}, 1e308, -1e308, false, {S{32768, 32768, 32767, -32768, n, n}}},
        {{100, 250}, 0, 1, false, {S{0, 32768, 0, 80, n, n}}}, // no inside test: the band clamps
        {{500, 250}, nan, 1, false, {}},
        {{500, 250}, 1, nan, true, {}},
        {{nan, 250}, 1, 1, true, {}},
    };
    for (const auto& c : cases) {
        // The cases have no names, so their inputs identify a failure.
        SCOPED_TRACE(testing::Message() << c.dx << " " << c.dy << " " << c.precise);
        auto translator = portraitTranslator();
        EXPECT_EQ(translator.scroll(c.at, c.dx, c.dy, c.precise, n, n), c.drafts);
    }
    auto translator = portraitTranslator();
    // Both phases are passed on unchanged and in the same order, next to the delta of 1 x 8 = 8.
    EXPECT_EQ(translator.scroll({500, 250}, 1, 0, true, Phase::began, Phase::ended),
              (Drafts{S{32768, 32768, 8, 0, Phase::began, Phase::ended}}));
}

// The factor is 4096: 0.01 gives 40.96, rounded to 41, and 1 / 8192 gives 0.5, rounded to 1. A
// magnification of 8 gives 32768, one more than a signed 16-bit value holds, while -8 gives
// -32768, which just fits.
TEST(InputTranslator, MagnifyDeltas) {
    struct Case {
        Point at;
        double magnification;
        Drafts drafts;
    };
    using M = InputDraft::Magnify;
    const Phase c = Phase::changed;
    // There is no inside test here either: (0, 0) lies in the left band and clamps to 0, 0. A
    // magnification of 0 still returns a draft.
    const Case cases[] = {
        {{500, 250}, 0.01, {M{32768, 32768, 41, c}}},
        {{500, 250}, -0.01, {M{32768, 32768, -41, c}}},
        {{500, 250}, 1.0 / 8192, {M{32768, 32768, 1, c}}}, // half a unit rounds away from zero
        {{500, 250}, 8, {M{32768, 32768, 32767, c}}},
        {{500, 250}, -8, {M{32768, 32768, -32768, c}}},
        {{500, 250}, -inf, {M{32768, 32768, -32768, c}}},
        {{0, 0}, 0, {M{0, 0, 0, c}}},
        {{500, 250}, nan, {}},
        {{500, nan}, 0.5, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.magnification);
        auto translator = portraitTranslator();
        EXPECT_EQ(translator.magnify(k.at, k.magnification, c), k.drafts);
    }
}

// Builds the expected draft directly, so the tables state which modifiers have to reach the phone.
InputDraft key(VelmoraKey k, KeyModifiers modifiers, KeyAction action) {
    return InputDraft::Key{k, modifiers, action};
}

InputDraft global(GlobalAction action) {
    return InputDraft::Global{action};
}

TEST(InputTranslator, VirtualKeyCodes) {
    struct Case {
        const char* name;
        std::uint16_t keyCode;
        KeyModifiers modifiers;
        Drafts down;
        // Empty when the press became an action or one of paste, copy, cut and select all, which
        // are sent without a release.
        Drafts up;
    };
    const auto D = KeyAction::down;
    const auto U = KeyAction::up;
    // Modifiers have to match exactly: escape alone is back, but with shift it is an ordinary key
    // with press and release, and meta with V pastes while adding shift returns nothing. Held
    // modifiers travel with the key, so backspace with meta carries meta on both events. Return
    // and keypad enter both become enter.
    const std::vector<Case> cases{
        {"escape is back, its release swallowed", KeyCode::escape, none, {global(GlobalAction::back)}, {}},
        {"meta+[ is back", KeyCode::leftBracket, meta, {global(GlobalAction::back)}, {}},
        {"meta+shift+H is home", KeyCode::h, meta | shift, {global(GlobalAction::home)}, {}},
        {"meta+V pastes, no release", KeyCode::v, meta, {key(VelmoraKey::paste, meta, D)}, {}},
        {"meta+C copies", KeyCode::c, meta, {key(VelmoraKey::copy, meta, D)}, {}},
        {"meta+X cuts", KeyCode::x, meta, {key(VelmoraKey::cut, meta, D)}, {}},
        {"meta+A selects all", KeyCode::a, meta, {key(VelmoraKey::selectAll, meta, D)}, {}},
        {"meta+shift+V types nothing", KeyCode::v, meta | shift, {}, {}},
        {"V alone types through text", KeyCode::v, none, {}, {}},
        {"escape with shift is a key",
         KeyCode::escape,
         shift,
         {key(VelmoraKey::escape, shift, D)},
         {key(VelmoraKey::escape, shift, U)}},
        {"return",
         KeyCode::returnKey,
         none,
         {key(VelmoraKey::enter, none, D)},
         {key(VelmoraKey::enter, none, U)}},
        {"keypad enter",
         KeyCode::keypadEnter,
         none,
         {key(VelmoraKey::enter, none, D)},
         {key(VelmoraKey::enter, none, U)}},
        {"backspace with meta keeps meta",
         KeyCode::deleteKey,
         meta,
         {key(VelmoraKey::backspace, meta, D)},
         {key(VelmoraKey::backspace, meta, U)}},
        {"forward delete",
         KeyCode::forwardDelete,
         none,
         {key(VelmoraKey::forwardDelete, none, D)},
         {key(VelmoraKey::forwardDelete, none, U)}},
        {"tab", KeyCode::tab, none, {key(VelmoraKey::tab, none, D)}, {key(VelmoraKey::tab, none, U)}},
        {"left", KeyCode::leftArrow, alt, {key(VelmoraKey::left, alt, D)}, {key(VelmoraKey::left, alt, U)}},
        {"right",
         KeyCode::rightArrow,
         none,
         {key(VelmoraKey::right, none, D)},
         {key(VelmoraKey::right, none, U)}},
        {"up", KeyCode::upArrow, none, {key(VelmoraKey::up, none, D)}, {key(VelmoraKey::up, none, U)}},
        {"down",
         KeyCode::downArrow,
         none,
         {key(VelmoraKey::down, none, D)},
         {key(VelmoraKey::down, none, U)}},
        {"home", KeyCode::home, none, {key(VelmoraKey::home, none, D)}, {key(VelmoraKey::home, none, U)}},
        {"end", KeyCode::end, none, {key(VelmoraKey::end, none, D)}, {key(VelmoraKey::end, none, U)}},
        {"page up",
         KeyCode::pageUp,
         none,
         {key(VelmoraKey::pageUp, none, D)},
         {key(VelmoraKey::pageUp, none, U)}},
        {"page down",
         KeyCode::pageDown,
         none,
         {key(VelmoraKey::pageDown, none, D)},
         {key(VelmoraKey::pageDown, none, U)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto translator = portraitTranslator();
        EXPECT_EQ(translator.keyDown(c.keyCode, c.modifiers), c.down);
        EXPECT_EQ(translator.keyUp(c.keyCode, c.modifiers), c.up);
    }
}

TEST(InputTranslator, ABindingThatNamesNoActionEndsTheShortcutSearch) {
    auto translator = portraitTranslator();
    // A binding is a key code, modifiers and an action number. The first one for escape has action
    // 0, which names none, and it is the one that counts: the second is not tried, and escape goes
    // out as a key.
    translator.shortcuts =
        ShortcutMap({{KeyCode::escape, 0, 0}, {KeyCode::escape, 0, 1}, {KeyCode::v, 8, 9}});
    EXPECT_EQ(translator.keyDown(KeyCode::escape, none),
              (Drafts{key(VelmoraKey::escape, none, KeyAction::down)}));
    // The release is sent as well, because the press went out as a key and not as an action.
    EXPECT_EQ(translator.keyUp(KeyCode::escape, none),
              (Drafts{key(VelmoraKey::escape, none, KeyAction::up)}));
    // The binding for v has action 9, which names none either, so the ordinary paste still
    // applies.
    EXPECT_EQ(translator.keyDown(KeyCode::v, meta), (Drafts{key(VelmoraKey::paste, meta, KeyAction::down)}));

    // The desktop map follows the same rule: action 200 names nothing, so escape is sent as a key
    // for both press and release.
    translator.pcShortcutMap = PCShortcutMap({{5, 0, 200}});
    const auto escape = PCKey::named(VelmoraKey::escape);
    EXPECT_EQ(translator.keyDown(escape, none), (Drafts{key(VelmoraKey::escape, none, KeyAction::down)}));
    EXPECT_EQ(translator.keyUp(escape, none), (Drafts{key(VelmoraKey::escape, none, KeyAction::up)}));
}

TEST(InputTranslator, DesktopKeys) {
    struct Case {
        const char* name;
        PCKey key;
        KeyModifiers modifiers;
        Drafts down;
        Drafts up;
    };
    const auto D = KeyAction::down;
    const auto U = KeyAction::up;
    // Control takes the part that meta plays for virtual key codes, and the case of a letter does
    // not matter: a capital C still copies. The editing letters need control alone, while home and
    // the power dialog need control and shift together. A named paste key is an ordinary key with
    // press and release, unlike the paste made from control+v.
    const std::vector<Case> cases{
        {"control+v pastes, no release",
         PCKey::letter("v"),
         control,
         {key(VelmoraKey::paste, control, D)},
         {}},
        {"control+C copies", PCKey::letter("C"), control, {key(VelmoraKey::copy, control, D)}, {}},
        {"control+x cuts", PCKey::letter("x"), control, {key(VelmoraKey::cut, control, D)}, {}},
        {"control+a selects all", PCKey::letter("a"), control, {key(VelmoraKey::selectAll, control, D)}, {}},
        {"control+shift+h is home", PCKey::letter("h"), control | shift, {global(GlobalAction::home)}, {}},
        {"control+shift+P is the power dialog",
         PCKey::letter("P"),
         control | shift,
         {global(GlobalAction::powerDialog)},
         {}},
        {"control+shift+v is nothing", PCKey::letter("v"), control | shift, {}, {}},
        {"a letter alone types through text", PCKey::letter("a"), none, {}, {}},
        {"control+b is nothing", PCKey::letter("b"), control, {}, {}},
        {"escape is back, its release swallowed",
         PCKey::named(VelmoraKey::escape),
         none,
         {global(GlobalAction::back)},
         {}},
        {"escape with control is a key",
         PCKey::named(VelmoraKey::escape),
         control,
         {key(VelmoraKey::escape, control, D)},
         {key(VelmoraKey::escape, control, U)}},
        {"shift+enter",
         PCKey::named(VelmoraKey::enter),
         shift,
         {key(VelmoraKey::enter, shift, D)},
         {key(VelmoraKey::enter, shift, U)}},
        {"page down",
         PCKey::named(VelmoraKey::pageDown),
         none,
         {key(VelmoraKey::pageDown, none, D)},
         {key(VelmoraKey::pageDown, none, U)}},
        {"a named paste key",
         PCKey::named(VelmoraKey::paste),
         none,
         {key(VelmoraKey::paste, none, D)},
         {key(VelmoraKey::paste, none, U)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto translator = portraitTranslator();
        EXPECT_EQ(translator.keyDown(c.key, c.modifiers), c.down);
        EXPECT_EQ(translator.keyUp(c.key, c.modifiers), c.up);
    }
}

// The answer depends on the key alone, so a release counts as much as a press and modifiers change
// nothing. The letter v sent as text is not a paste.
TEST(InputTranslator, OnlyPasteKeysNeedTheClipboardFirst) {
    EXPECT_TRUE(key(VelmoraKey::paste, none, KeyAction::up).needsClipboardFirst());
    EXPECT_TRUE(key(VelmoraKey::paste, control | shift, KeyAction::down).needsClipboardFirst());
    EXPECT_FALSE(key(VelmoraKey::copy, control, KeyAction::down).needsClipboardFirst());
    EXPECT_FALSE(InputDraft(InputDraft::Text{"v"}).needsClipboardFirst());
    EXPECT_FALSE(global(GlobalAction::home).needsClipboardFirst());
}

// Reduces drafts to their strings so that whole chunk lists can be compared. A draft of another
// kind leaves a marker instead of being skipped, so it breaks the comparison.
std::vector<std::string> texts(const Drafts& drafts) {
    std::vector<std::string> out;
    for (const auto& draft : drafts) {
        const auto* text = std::get_if<InputDraft::Text>(&draft.value);
        out.push_back(text ? text->text : "<not text>");
    }
    return out;
}

// Repeats pieces of several bytes, which the fill constructor of std::string cannot do.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Chunks are filled up to 200 bytes, the most a text event carries, but are cut only between
// characters as a reader sees them. Such a character can consist of several code points, so its
// size in bytes decides where a cut falls.
TEST(InputTranslator, TextSplitIntoCharacters) {
    // Four emoji of 4 bytes and three joiners of 3 bytes: 16 + 9 = 25.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"; // 25 bytes
    // Two regional indicators of 4 bytes each; cut apart they would no longer form one flag.
    const std::string flag = "\U0001F1EB\U0001F1F7";                                         // 8 bytes
    const std::string accented = "e\u0301";                                                  // 3 bytes
    // Three jamo of 3 bytes each that combine into one syllable.
    const std::string hangul = "\u1100\u1161\u11A8";                                         // 9 bytes
    // 1 + 100 x 2 = 201 bytes in a single character, one more than a text event takes, so no cut
    // can make it fit.
    const std::string zalgo = "a" + repeated("\u0301", 100);                                 // 201 bytes
    // U+FFFD in UTF-8, 3 bytes long.
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> chunks;
    };
    // 198 + 3 = 201, so the accented letter moves whole to the next chunk. 25 flags make exactly
    // 200 bytes and the 26th starts a new chunk. A replacement needs room too: 199 + 3 = 202 puts
    // it in the second chunk. The ill-formed text is written as two literals because the b would
    // otherwise be read as part of the hex escape; its unfinished two-byte sequence becomes one
    // replacement.
    const std::vector<Case> cases{
        {"empty", "", {}},
        {"short", "hello", {"hello"}},
        {"450 ASCII characters",
         std::string(450, 'x'),
         {std::string(200, 'x'), std::string(200, 'x'), std::string(50, 'x')}},
        {"exactly 200 bytes", std::string(200, 'x'), {std::string(200, 'x')}},
        {"a two-byte character that would end at 201",
         std::string(199, 'x') + "\u00E9",
         {std::string(199, 'x'), "\u00E9"}},
        {"a line break pair stays whole", std::string(199, 'x') + "\r\n", {std::string(199, 'x'), "\r\n"}},
        {"an accent stays on its letter",
         std::string(198, 'x') + accented,
         {std::string(198, 'x'), accented}},
        {"a family emoji stays whole",
         std::string(190, 'x') + family + "y",
         {std::string(190, 'x'), family + "y"}},
        {"flags stay whole", repeated(flag, 26), {repeated(flag, 25), flag}},
        {"Hangul jamo form one character", std::string(195, 'x') + hangul, {std::string(195, 'x'), hangul}},
        {"ill-formed bytes become U+FFFD",
         "a\xFF"
         "b\xE2\x82",
         {"a" + replacement + "b" + replacement}},
        {"a character longer than one event becomes U+FFFD", "x" + zalgo + "y", {"x" + replacement + "y"}},
        {"a long character at a chunk boundary",
         std::string(199, 'x') + zalgo,
         {std::string(199, 'x'), replacement}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto translator = portraitTranslator();
        const auto drafts = translator.insertText(c.text);
        EXPECT_EQ(texts(drafts), c.chunks);
        for (const auto& chunk : texts(drafts)) {
            // Empty text gives no draft at all, not a draft with an empty string.
            EXPECT_FALSE(chunk.empty());
            // The input sender refuses a longer text event, so its text would not reach the phone.
            EXPECT_LE(chunk.size(), 200u);
        }
    }
}

TEST(InputTranslator, TextChunksTravelIntactInInputBatches) {
    // Mixed scripts, emoji sequences and combining marks, long enough for several chunks.
    std::string text;
    // One round is 40 bytes, so 40 rounds make 1600 and need at least eight chunks of 200.
    for (int i = 0; i < 40; ++i)
        text += "Gr\u00FC\u00DFe \u4F60\u597D \U0001F469\u200D\U0001F4BB e\u0301 \U0001F1EF\U0001F1F5 ";
    auto translator = portraitTranslator();
    const auto drafts = translator.insertText(text);
    // With a single chunk the comparison at the end would say nothing about the cuts.
    ASSERT_GT(drafts.size(), 3u);
    std::vector<InputEvent> events;
    std::uint32_t seq = 0;
    for (const auto& draft : drafts)
        events.emplace_back(InputEvent::Text{++seq, 0, std::get<InputDraft::Text>(draft.value).text});
    // The codec is called directly, without the sender and its limit of 1200 bytes, so the chunks
    // go into one batch.
    const auto batch = InputBatchCodec::encode(events);
    ASSERT_TRUE(batch.has_value());
    const auto received = InputBatchCodec::decode(*batch);
    ASSERT_TRUE(received.has_value());
    std::string joined;
    // std::get throws if another kind of event comes back, so a wrong type cannot pass unnoticed.
    for (const auto& event : *received)
        joined += std::get<InputEvent::Text>(event.value).text;
    // Equality with the source shows that the order is kept and that nothing was lost or replaced
    // at a cut.
    EXPECT_EQ(joined, text);
}

} // namespace
} // namespace velmora
