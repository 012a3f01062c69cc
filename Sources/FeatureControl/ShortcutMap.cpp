/*
 * Keeps an ordered list of chords, each a virtual key code with exact modifier bits, and the
 * action number each one triggers. Setting a chord first removes its existing bindings and then
 * appends the new one, so a chord set this way has a single action, while an action may have
 * several chords. A fixed table of reserved chords is consulted only by the refusing form of set.
 * The remaining functions name chords for display and carry the list to and from JSON, where
 * reading yields a whole map or an error.
 */
#include "FeatureControl/ShortcutMap.h"

#include "FeatureControl/JSONFields.h"

#include <algorithm>
#include <array>

namespace velmora {

namespace {

// Raw bits rather than KeyModifiers, because bindings and reserved chords store plain numbers.
constexpr std::uint16_t meta = KeyModifiers::meta.rawValue;
constexpr std::uint16_t metaShift = (KeyModifiers::meta | KeyModifiers::shift).rawValue;

constexpr std::uint8_t raw(GlobalAction action) {
    return static_cast<std::uint8_t>(action);
}

// I, W and comma with meta, meta+Q and meta+shift+S: chords the desktop keeps for itself.
constexpr std::array<ShortcutMap::Chord, 5> reservedChords{{
    {KeyCode::s, metaShift},
    {34, meta},
    {13, meta},
    {KeyCode::q, meta},
    {43, meta},
}};

bool sameChord(const ShortcutMap::Binding& binding, std::uint16_t keyCode, KeyModifiers modifiers) {
    // All modifier bits must agree, so an extra shift makes another chord: meta+Q is reserved,
    // while meta+shift+Q is the default for quick settings.
    return binding.keyCode == keyCode && binding.modifiers == modifiers.rawValue;
}

} // namespace

std::optional<GlobalAction> ShortcutMap::action(std::uint16_t keyCode, KeyModifiers modifiers) const {
    const auto found = std::ranges::find_if(
        bindings, [&](const Binding& binding) { return sameChord(binding, keyCode, modifiers); });
    if (found == bindings.end()) return std::nullopt;
    return globalActionFromRaw(found->action);
}

void ShortcutMap::set(GlobalAction action, std::uint16_t keyCode, KeyModifiers modifiers) {
    // Removal comes first, because an older binding of the chord would stand earlier in the list
    // and win the lookup. Setting a chord to the action it already has still moves it to the end,
    // and since maps compare in list order, the result can differ from the map before.
    remove(keyCode, modifiers);
    bindings.push_back({keyCode, modifiers.rawValue, raw(action)});
}

bool ShortcutMap::trySet(GlobalAction action, std::uint16_t keyCode, KeyModifiers modifiers) {
    // Checked before anything is removed, so a refusal leaves the table untouched.
    if (isReserved(keyCode, modifiers)) return false;
    set(action, keyCode, modifiers);
    return true;
}

void ShortcutMap::remove(std::uint16_t keyCode, KeyModifiers modifiers) {
    std::erase_if(bindings, [&](const Binding& binding) { return sameChord(binding, keyCode, modifiers); });
}

std::vector<ShortcutMap::Binding> ShortcutMap::bindingsFor(GlobalAction action) const {
    std::vector<Binding> found;
    for (const auto& binding : bindings) {
        if (binding.action == raw(action)) found.push_back(binding);
    }
    return found;
}

bool ShortcutMap::isReserved(std::uint16_t keyCode, KeyModifiers modifiers) {
    return std::ranges::find(reservedChords, Chord{keyCode, modifiers.rawValue}) != reservedChords.end();
}

std::string ShortcutMap::display(std::uint16_t keyCode, KeyModifiers modifiers) {
    std::string text;
    // The order of these tests fixes the order of the symbols, whatever order the modifiers were
    // combined in: key code 4 with meta and shift reads "⇧⌘H".
    if (modifiers.contains(KeyModifiers::control)) text += "\u2303";
    if (modifiers.contains(KeyModifiers::alt)) text += "\u2325";
    if (modifiers.contains(KeyModifiers::shift)) text += "\u21E7";
    if (modifiers.contains(KeyModifiers::meta)) text += "\u2318";
    const auto& names = keyNames();
    if (const auto found = names.find(keyCode); found != names.end())
        text += found->second;
    else
        text += "Key " + std::to_string(keyCode);
    return text;
}

const ShortcutMap& ShortcutMap::defaultMap() {
    // Back has two entries, escape alone and meta+[, which this map allows because uniqueness is
    // kept per chord and not per action.
    static const ShortcutMap map({
        {KeyCode::escape, 0, raw(GlobalAction::back)},
        {KeyCode::leftBracket, meta, raw(GlobalAction::back)},
        {KeyCode::h, metaShift, raw(GlobalAction::home)},
        {KeyCode::a, metaShift, raw(GlobalAction::recents)},
        {KeyCode::n, metaShift, raw(GlobalAction::notifications)},
        {KeyCode::q, metaShift, raw(GlobalAction::quickSettings)},
        {KeyCode::l, metaShift, raw(GlobalAction::lockScreen)},
        {KeyCode::p, metaShift, raw(GlobalAction::powerDialog)},
    });
    return map;
}

std::span<const ShortcutMap::Chord> ShortcutMap::reserved() {
    // The span points into a constant with static storage, so callers may keep it.
    return reservedChords;
}

const std::map<std::uint16_t, std::string_view>& ShortcutMap::keyNames() {
    // Codes follow key positions, not the alphabet, so a letter cannot be computed from its code:
    // 0 is A, 11 is B and 8 is C. The views point at string literals, which live as long as the
    // program.
    static const std::map<std::uint16_t, std::string_view> names{
        {53, "Esc"},     {33, "["},       {30, "]"},       {48, "\u21E5"},  {36, "\u21A9"}, {51, "\u232B"},
        {123, "\u2190"}, {124, "\u2192"}, {126, "\u2191"}, {125, "\u2193"}, {49, "Space"},  {0, "A"},
        {11, "B"},       {8, "C"},        {2, "D"},        {14, "E"},       {3, "F"},       {5, "G"},
        {4, "H"},        {34, "I"},       {38, "J"},       {40, "K"},       {37, "L"},      {46, "M"},
        {45, "N"},       {31, "O"},       {35, "P"},       {12, "Q"},       {15, "R"},      {1, "S"},
        {17, "T"},       {32, "U"},       {9, "V"},        {13, "W"},       {7, "X"},       {16, "Y"},
        {6, "Z"},        {29, "0"},       {18, "1"},       {19, "2"},       {20, "3"},      {21, "4"},
        {23, "5"},       {22, "6"},       {26, "7"},       {28, "8"},       {25, "9"},
    };
    return names;
}

nlohmann::json ShortcutMap::toJSON() const {
    auto list = nlohmann::json::array();
    for (const auto& binding : bindings)
        list.push_back(
            {{"keyCode", binding.keyCode}, {"modifiers", binding.modifiers}, {"action", binding.action}});
    return {{"bindings", std::move(list)}};
}

std::string ShortcutMap::encodeJSON() const {
    return toJSON().dump(2);
}

std::expected<ShortcutMap, ShortcutDocumentError> ShortcutMap::fromJSON(const nlohmann::json& document) {
    // Key codes are 16 bits wide here, so the reader accepts 0 to 65535. Entries keep their
    // document order, and with it which of two bindings of one chord decides.
    auto list = jsonfields::bindings(document, "keyCode", &Binding::keyCode);
    if (!list) return std::unexpected(list.error());
    return ShortcutMap(std::move(*list));
}

std::expected<ShortcutMap, ShortcutDocumentError> ShortcutMap::decodeJSON(std::string_view text) {
    auto document = jsonfields::parse(text);
    if (!document) return std::unexpected(document.error());
    return fromJSON(*document);
}

} // namespace velmora
