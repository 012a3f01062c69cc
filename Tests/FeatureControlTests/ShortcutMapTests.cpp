/*
 * Checks two tables that bind a key chord to a numbered phone action, one keyed by 16-bit key
 * codes and one by codes worked out from a PCKey, together with their JSON form. A lookup reduces
 * the pressed key to its code, compares code and modifiers exactly, and turns the stored number
 * into an action if it names one. Editing keeps one binding per chord and puts the new one last.
 * Since order decides which of two equal chords wins, the tests compare whole binding lists in
 * order, not just their contents. Decoding accepts a document as a whole or returns a reason.
 */
#include "FeatureControl/PCShortcutMap.h"
#include "FeatureControl/ShortcutMap.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace velmora {
namespace {

// The binding tables below write modifiers as plain numbers built from these bits: shift 1,
// control 2, alt 4, meta 8. So 9 is meta+shift, 3 is control+shift and 6 is control+alt.
constexpr KeyModifiers none{};
constexpr KeyModifiers shift = KeyModifiers::shift;
constexpr KeyModifiers control = KeyModifiers::control;
constexpr KeyModifiers alt = KeyModifiers::alt;
constexpr KeyModifiers meta = KeyModifiers::meta;

// Bindings store the action as a bare byte, so that numbers naming no action can be held too; an
// enumerator has to be cast before it goes into one.
std::uint8_t raw(GlobalAction action) {
    return static_cast<std::uint8_t>(action);
}

// Pins order as well as content, each entry being key code, modifiers, action. Action 1 (back) has
// two chords here, {53, 0} and {33, 8}, which later tests rely on.
TEST(ShortcutMap, DefaultTable) {
    const std::vector<ShortcutMap::Binding> expected{
        {53, 0, 1}, {33, 8, 1}, {4, 9, 2}, {0, 9, 3}, {45, 9, 4}, {12, 9, 5}, {37, 9, 6}, {35, 9, 7},
    };
    EXPECT_EQ(ShortcutMap::defaultMap().bindings, expected);
    EXPECT_EQ(ShortcutMap::keyNames().size(), 47u);
    EXPECT_EQ(ShortcutMap::reserved().size(), 5u);
}

// Extra modifiers defeat a match just as missing ones do: H is bound with 9, so neither 13 (alt
// added) nor 8 (shift missing) finds it.
TEST(ShortcutMap, LookupNeedsTheExactChordAndAnActingNumber) {
    ShortcutMap map = ShortcutMap::defaultMap();
    EXPECT_EQ(map.action(KeyCode::h, meta | shift), GlobalAction::home);
    EXPECT_EQ(map.action(KeyCode::h, meta | shift | alt), std::nullopt);
    EXPECT_EQ(map.action(KeyCode::h, meta), std::nullopt);
    EXPECT_EQ(map.action(KeyCode::escape, none), GlobalAction::back);

    // Of two bindings of one chord the first decides, also when its number names no action.
    ShortcutMap doubled({{KeyCode::s, 2, 0},
                         {KeyCode::s, 2, raw(GlobalAction::home)},
                         {KeyCode::p, 2, 9},
                         {KeyCode::n, 2, 8}});
    EXPECT_EQ(doubled.action(KeyCode::s, control), std::nullopt);
    // The numbers at both ends are tried: 0 and 9 name no action, while 8 still gives screenshot.
    EXPECT_EQ(doubled.action(KeyCode::p, control), std::nullopt);
    EXPECT_EQ(doubled.action(KeyCode::n, control), GlobalAction::screenshot);
}

TEST(ShortcutMap, SetReplacesTheChordAndKeepsOtherChordsOfTheAction) {
    ShortcutMap map = ShortcutMap::defaultMap();
    map.set(GlobalAction::screenshot, KeyCode::escape, none);
    // The count stays at eight because the chord's old binding to back is removed before the new
    // one is appended. Back is still reachable through its other chord, {33, 8}.
    EXPECT_EQ(map.bindings.size(), 8u);
    EXPECT_EQ(map.bindings.back(), (ShortcutMap::Binding{53, 0, 8}));
    EXPECT_EQ(map.action(KeyCode::escape, none), GlobalAction::screenshot);
    EXPECT_EQ(map.bindingsFor(GlobalAction::back), (std::vector<ShortcutMap::Binding>{{33, 8, 1}}));

    // A second chord for the same action is added beside the first, making nine bindings.
    // PCShortcutMap::setOnly differs here: it drops the action's earlier chords.
    map.set(GlobalAction::screenshot, KeyCode::s, control);
    EXPECT_EQ(map.bindingsFor(GlobalAction::screenshot),
              (std::vector<ShortcutMap::Binding>{{53, 0, 8}, {1, 2, 8}}));

    // Removal goes by chord, whatever action it has, and brings the count from nine back to eight.
    // The binding to back that escape had at first does not return, so the chord then finds
    // nothing.
    map.remove(KeyCode::escape, none);
    map.remove(KeyCode::escape, none); // nothing left to remove
    EXPECT_EQ(map.action(KeyCode::escape, none), std::nullopt);
    EXPECT_EQ(map.bindings.size(), 8u);
}

TEST(ShortcutMap, TrySetRefusesReservedChords) {
    struct Case {
        std::uint16_t keyCode;
        KeyModifiers modifiers;
        bool accepted;
    };
    // The five refused chords match the size of reserved() checked above. The accepted ones show
    // that a reservation covers the exact chord: 12 is refused with meta but allowed with
    // meta+shift, where it replaces a default binding.
    const Case cases[] = {
        {1, meta | shift, false}, {34, meta, false}, {13, meta, false},        {12, meta, false},
        {43, meta, false},        {1, meta, true},   {34, meta | shift, true}, {12, meta | shift, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyCode);
        // Each case starts from a fresh default map, so a chord accepted earlier cannot affect a
        // later result.
        ShortcutMap map = ShortcutMap::defaultMap();
        EXPECT_EQ(ShortcutMap::isReserved(c.keyCode, c.modifiers), !c.accepted);
        EXPECT_EQ(map.trySet(GlobalAction::home, c.keyCode, c.modifiers), c.accepted);
        EXPECT_EQ(map.action(c.keyCode, c.modifiers) == GlobalAction::home, c.accepted);
        if (!c.accepted) {
            // A refusal must leave the map as it was, including the order of its bindings.
            EXPECT_EQ(map, ShortcutMap::defaultMap());
        }
    }
}

TEST(ShortcutMap, Display) {
    // Modifier symbols come out in the fixed order control, alt, shift, meta, followed by the
    // key's name. A code without a name falls back to "Key" and its number, as with 99.
    const std::pair<std::pair<std::uint16_t, KeyModifiers>, std::string> cases[] = {
        {{4, control | alt | shift | meta}, "\u2303\u2325\u21E7\u2318H"},
        {{99, meta}, "\u2318Key 99"},
        {{53, none}, "Esc"},
        {{33, meta}, "\u2318["},
        {{49, shift}, "\u21E7Space"},
        {{51, control}, "\u2303\u232B"},
        {{29, alt}, "\u23250"},
        {{25, none}, "9"},
        {{126, none}, "\u2191"},
        {{125, none}, "\u2193"},
        {{65535, KeyModifiers{16}}, "Key 65535"}, // a bit without a name shows nothing
    };
    for (const auto& [chord, text] : cases)
        EXPECT_EQ(ShortcutMap::display(chord.first, chord.second), text) << chord.first;
}

TEST(PCShortcutMap, KeyCodes) {
    // A character's code is the first ASCII character of its upper-case form, so "h" and "H" both
    // give 72 and "ß" gives 83 from "SS". Empty, ill-formed or non-ASCII results give 0. A named
    // key uses its own number instead, such as 5 for escape.
    const std::pair<PCKey, std::uint32_t> cases[] = {
        {PCKey::letter("h"), 72},
        {PCKey::letter("H"), 72},
        {PCKey::letter("1"), 49},
        {PCKey::letter(" "), 32},
        {PCKey::letter("~"), 126},
        {PCKey::letter("\r\n"), 10},
        {PCKey::letter("\t"), 9},
        {PCKey::letter("\u00E9"), 0},  // é: upper case É is not ASCII
        {PCKey::letter("e\u0301"), 0}, // e with a combining accent is one character, not ASCII
        {PCKey::letter("\u00DF"), 83}, // ß upper-cases to "SS"
        {PCKey::letter("\u0131"), 73}, // dotless i upper-cases to I
        {PCKey::letter("\u017F"), 83}, // long s upper-cases to S
        {PCKey::letter("\xFF"), 0},    // ill-formed UTF-8
        {PCKey::letter(""), 0},
        {PCKey::named(VelmoraKey::backspace), 1},
        {PCKey::named(VelmoraKey::escape), 5},
        {PCKey::named(VelmoraKey::selectAll), 17},
    };
    for (const auto& [key, code] : cases)
        EXPECT_EQ(PCShortcutMap::code(key), code) << key.character();
}

TEST(PCShortcutMap, DefaultTableAndLookup) {
    const std::vector<PCShortcutMap::Binding> expected{
        {72, 3, 2}, {65, 3, 3}, {78, 3, 4}, {81, 3, 5}, {76, 3, 6}, {80, 3, 7}, {5, 0, 1},
    };
    const auto& map = PCShortcutMap::defaultMap();
    EXPECT_EQ(map.bindings, expected);
    EXPECT_EQ(map.action(PCKey::letter("h"), control | shift), GlobalAction::home);
    // Letter case makes no difference, because both spellings reduce to code 72 before the
    // comparison.
    EXPECT_EQ(map.action(PCKey::letter("H"), control | shift), GlobalAction::home);
    EXPECT_EQ(map.action(PCKey::letter("h"), control | shift | alt), std::nullopt);
    EXPECT_EQ(map.action(PCKey::named(VelmoraKey::escape), none), GlobalAction::back);
    EXPECT_EQ(map.action(PCKey::named(VelmoraKey::escape), shift), std::nullopt);
    // Screenshot has no chord by default, and an action without one yields an empty list.
    EXPECT_TRUE(map.bindingsFor(GlobalAction::screenshot).empty());
    EXPECT_EQ(map.bindingsFor(GlobalAction::back), (std::vector<PCShortcutMap::Binding>{{5, 0, 1}}));
}

// An accepted chord becomes the action's sole binding: the action's old bindings and the chord's
// old owner both go, then the new binding is appended. Moving home to control+alt+X therefore
// removes {72, 3, 2} and ends the list with {88, 6, 2}.
TEST(PCShortcutMap, SetOnly) {
    struct Case {
        const char* name;
        GlobalAction action;
        PCKey key;
        KeyModifiers modifiers;
        bool accepted;
        std::vector<PCShortcutMap::Binding> expected; // when accepted
    };
    // Giving control+shift+H to screenshot leaves home with no chord at all. Refusals protect
    // ordinary typing and the four editing chords on control alone; a named key such as home needs
    // no modifier.
    const std::vector<Case> cases{
        {"letter x with control+alt moves home",
         GlobalAction::home,
         PCKey::letter("x"),
         control | alt,
         true,
         {{65, 3, 3}, {78, 3, 4}, {81, 3, 5}, {76, 3, 6}, {80, 3, 7}, {5, 0, 1}, {88, 6, 2}}},
        {"escape again goes to the end",
         GlobalAction::back,
         PCKey::named(VelmoraKey::escape),
         none,
         true,
         {{72, 3, 2}, {65, 3, 3}, {78, 3, 4}, {81, 3, 5}, {76, 3, 6}, {80, 3, 7}, {5, 0, 1}}},
        {"a chord of another action is taken from it",
         GlobalAction::screenshot,
         PCKey::letter("h"),
         control | shift,
         true,
         {{65, 3, 3}, {78, 3, 4}, {81, 3, 5}, {76, 3, 6}, {80, 3, 7}, {5, 0, 1}, {72, 3, 8}}},
        {"named key with no modifier",
         GlobalAction::home,
         PCKey::named(VelmoraKey::home),
         none,
         true,
         {{65, 3, 3}, {78, 3, 4}, {81, 3, 5}, {76, 3, 6}, {80, 3, 7}, {5, 0, 1}, {10, 0, 2}}},
        {"control+shift+V is no editing chord",
         GlobalAction::home,
         PCKey::letter("v"),
         control | shift,
         true,
         {{65, 3, 3}, {78, 3, 4}, {81, 3, 5}, {76, 3, 6}, {80, 3, 7}, {5, 0, 1}, {86, 3, 2}}},
        {"meta alone makes a letter a shortcut",
         GlobalAction::recents,
         PCKey::letter("r"),
         meta,
         true,
         {{72, 3, 2}, {78, 3, 4}, {81, 3, 5}, {76, 3, 6}, {80, 3, 7}, {5, 0, 1}, {82, 8, 3}}},
        {"control+V pastes", GlobalAction::home, PCKey::letter("v"), control, false, {}},
        {"control+c copies", GlobalAction::home, PCKey::letter("c"), control, false, {}},
        {"control+X cuts", GlobalAction::home, PCKey::letter("X"), control, false, {}},
        {"control+a selects all", GlobalAction::home, PCKey::letter("a"), control, false, {}},
        {"shift alone types", GlobalAction::home, PCKey::letter("h"), shift, false, {}},
        {"no modifier types", GlobalAction::home, PCKey::letter("h"), none, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PCShortcutMap map = PCShortcutMap::defaultMap();
        EXPECT_EQ(map.setOnly(c.action, c.key, c.modifiers), c.accepted);
        // After a refusal the bindings must still equal the defaults, so a rejected request cannot
        // cost the action its old chord.
        EXPECT_EQ(map.bindings, c.accepted ? c.expected : PCShortcutMap::defaultMap().bindings);
    }
}

TEST(PCShortcutMap, NonASCIILettersShareCodeZero) {
    // Both letters have code 0, so with equal modifiers they are one chord. The second call takes
    // {0, 6} from home, and pressing the first letter then gives back.
    PCShortcutMap map;
    ASSERT_TRUE(map.setOnly(GlobalAction::home, PCKey::letter("\u00E9"), control | alt));
    ASSERT_TRUE(map.setOnly(GlobalAction::back, PCKey::letter("\u00F6"), control | alt));
    EXPECT_EQ(map.bindings, (std::vector<PCShortcutMap::Binding>{{0, 6, 1}}));
    EXPECT_EQ(map.action(PCKey::letter("\u00E9"), control | alt), GlobalAction::back);
}

TEST(ShortcutDocuments, RoundTrip) {
    ShortcutMap keyCodes = ShortcutMap::defaultMap();
    keyCodes.bindings.push_back({65535, 65535, 255}); // widest values, a number that never acts
    const auto decodedKeyCodes = ShortcutMap::decodeJSON(keyCodes.encodeJSON());
    ASSERT_TRUE(decodedKeyCodes.has_value()) << decodedKeyCodes.error().reason;
    EXPECT_EQ(*decodedKeyCodes, keyCodes);

    PCShortcutMap pc = PCShortcutMap::defaultMap();
    // The key field here is 32 bits wide, against 16 in the other table; action 0 must survive the
    // trip although it never acts.
    pc.bindings.push_back({4294967295u, 65535, 0});
    const auto decodedPC = PCShortcutMap::decodeJSON(pc.encodeJSON());
    ASSERT_TRUE(decodedPC.has_value()) << decodedPC.error().reason;
    EXPECT_EQ(*decodedPC, pc);

    // An empty array is a valid document and equals a default-constructed map, unlike a missing
    // "bindings", which is refused.
    EXPECT_EQ(PCShortcutMap::decodeJSON(R"({"bindings": []})"), PCShortcutMap{});
}

TEST(ShortcutDocuments, TheWrittenFormHasExactlyTheNamedKeys) {
    // The comparison is on text, so key order counts: nlohmann::json sorts object keys by default,
    // which puts "action" first. The two forms differ in naming the key "keyCode" or "key".
    const auto keyCodes = ShortcutMap({{53, 0, 1}}).toJSON();
    EXPECT_EQ(keyCodes.dump(), R"({"bindings":[{"action":1,"keyCode":53,"modifiers":0}]})");
    const auto pc = PCShortcutMap({{72, 3, 2}}).toJSON();
    EXPECT_EQ(pc.dump(), R"({"bindings":[{"action":2,"key":72,"modifiers":3}]})");
}

TEST(ShortcutDocuments, FaultsRefuseTheWholeDocument) {
    struct Case {
        const char* document;
        const char* reason;
    };
    // Bindings are numbered from 1 in the reasons, and one bad entry refuses the document even
    // after a good one. Limits are tried one past the end, such as 65536 for modifiers. Values are
    // not converted: 72.0, "72", true and null all fail as integers.
    const Case pcCases[] = {
        {"", "the document is not valid JSON"},
        {R"({"bindings": [)", "the document is not valid JSON"},
        {"[]", "the document must be a JSON object"},
        {"{}", "\"bindings\" is missing"},
        {R"({"bindings": {}})", "\"bindings\" must be an array"},
        {R"({"bindings": [{"key": 72, "modifiers": 3, "action": 2}, 5]})", "binding 2 must be an object"},
        {R"({"bindings": [{"modifiers": 3, "action": 2}]})", "binding 1: \"key\" is missing"},
        {R"({"bindings": [{"key": 72, "action": 2}]})", "binding 1: \"modifiers\" is missing"},
        {R"({"bindings": [{"key": 72, "modifiers": 3}]})", "binding 1: \"action\" is missing"},
        {R"({"bindings": [{"key": 4294967296, "modifiers": 3, "action": 2}]})",
         "binding 1: \"key\" must be an integer from 0 to 4294967295"},
        {R"({"bindings": [{"key": -1, "modifiers": 3, "action": 2}]})",
         "binding 1: \"key\" must be an integer from 0 to 4294967295"},
        {R"({"bindings": [{"key": 72, "modifiers": 65536, "action": 2}]})",
         "binding 1: \"modifiers\" must be an integer from 0 to 65535"},
        {R"({"bindings": [{"key": 72, "modifiers": 3, "action": 256}]})",
         "binding 1: \"action\" must be an integer from 0 to 255"},
        {R"({"bindings": [{"key": 72.0, "modifiers": 3, "action": 2}]})",
         "binding 1: \"key\" must be an integer from 0 to 4294967295"},
        {R"({"bindings": [{"key": "72", "modifiers": 3, "action": 2}]})",
         "binding 1: \"key\" must be an integer from 0 to 4294967295"},
        {R"({"bindings": [{"key": 72, "modifiers": true, "action": 2}]})",
         "binding 1: \"modifiers\" must be an integer from 0 to 65535"},
        {R"({"bindings": [{"key": 72, "modifiers": 3, "action": null}]})",
         "binding 1: \"action\" must be an integer from 0 to 255"},
    };
    for (const auto& c : pcCases) {
        SCOPED_TRACE(c.document);
        const auto decoded = PCShortcutMap::decodeJSON(c.document);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().reason, c.reason);
    }

    // The two formats are not interchangeable: a document using "key" fails here, and the upper
    // limit is 65535.
    const Case keyCodeCases[] = {
        {R"({"bindings": [{"key": 72, "modifiers": 3, "action": 2}]})", "binding 1: \"keyCode\" is missing"},
        {R"({"bindings": [{"keyCode": 65536, "modifiers": 3, "action": 2}]})",
         "binding 1: \"keyCode\" must be an integer from 0 to 65535"},
    };
    for (const auto& c : keyCodeCases) {
        SCOPED_TRACE(c.document);
        const auto decoded = ShortcutMap::decodeJSON(c.document);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().reason, c.reason);
    }
}

// Unknown names are skipped at both levels, the document's and the binding's. Action 0 is in
// range, so it is stored as read, and the lookup is what turns it into no action.
TEST(ShortcutDocuments, ActionNumbersAndUnknownKeysAreKeptOrIgnored) {
    const auto decoded = PCShortcutMap::decodeJSON(
        R"({"version": 2, "bindings": [{"key": 72, "modifiers": 3, "action": 0, "note": "x"}]})");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().reason;
    EXPECT_EQ(decoded->bindings, (std::vector<PCShortcutMap::Binding>{{72, 3, 0}}));
    EXPECT_EQ(decoded->action(PCKey::letter("h"), control | shift), std::nullopt);
}

} // namespace
} // namespace velmora
