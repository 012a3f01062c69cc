/*
 * Keeps an ordered list of chords, each an integer key code with exact modifier bits, and the
 * action number each one triggers. Chord lookups, edits and the default table turn a key into its
 * number through the same function, so "h" and "H" reach the same binding. Edits append at the
 * end, after removing what the new binding replaces. The JSON functions write the list in its
 * order and read it back through the shared strict reader, which yields a whole map or an error.
 */
#include "FeatureControl/PCShortcutMap.h"

#include "FeatureControl/InputTranslator.h"
#include "FeatureControl/JSONFields.h"

#include <algorithm>
#include <array>

namespace velmora {

namespace {

constexpr std::uint8_t raw(GlobalAction action) {
    return static_cast<std::uint8_t>(action);
}

} // namespace

std::uint32_t PCShortcutMap::code(const PCKey& key) {
    if (const auto named = key.namedKey()) return static_cast<std::uint32_t>(*named);
    const PCKey normalized = key.normalized();
    const std::string& first = normalized.character();
    // A carriage return with a line feed is one character of two bytes, so the single-byte test
    // below would miss it and the result would be 0.
    if (first == "\r\n") return '\n';
    if (first.size() == 1 && static_cast<unsigned char>(first[0]) < 0x80)
        return static_cast<unsigned char>(first[0]);
    return 0;
}

std::optional<GlobalAction> PCShortcutMap::action(const PCKey& key, KeyModifiers modifiers) const {
    const std::uint32_t c = code(key);
    const auto found = std::ranges::find_if(bindings, [&](const Binding& binding) {
        return binding.key == c && binding.modifiers == modifiers.rawValue;
    });
    if (found == bindings.end()) return std::nullopt;
    // The search has already stopped at the first match, so when its number names no action, a
    // later binding of the same chord is not tried.
    return globalActionFromRaw(found->action);
}

std::vector<PCShortcutMap::Binding> PCShortcutMap::bindingsFor(GlobalAction action) const {
    std::vector<Binding> found;
    for (const auto& binding : bindings) {
        if (binding.action == raw(action)) found.push_back(binding);
    }
    return found;
}

bool PCShortcutMap::setOnly(GlobalAction action, const PCKey& key, KeyModifiers modifiers) {
    // A letter alone, or with shift alone, types a character: it cannot be a shortcut.
    if (key.isLetter() &&
        (modifiers & (KeyModifiers::control | KeyModifiers::alt | KeyModifiers::meta)).empty())
        return false;
    // Control with V, C, X or A is the editing chord the phone gets as paste, copy, cut, select all.
    if (modifiers == KeyModifiers::control && InputTranslator::pcEditing(key.normalized())) return false;
    const std::uint32_t c = code(key);
    // One pass clears both the action's old chords and the chord's old actions. Giving home
    // control+shift+Q in the default table drops the H binding and the quick settings binding, so
    // seven entries become five, then six with the new one, and quick settings has no chord left.
    std::erase_if(bindings, [&](const Binding& binding) {
        return binding.action == raw(action) || (binding.key == c && binding.modifiers == modifiers.rawValue);
    });
    bindings.push_back({c, modifiers.rawValue, raw(action)});
    return true;
}

const PCShortcutMap& PCShortcutMap::defaultMap() {
    static const PCShortcutMap map = [] {
        constexpr std::uint16_t controlShift = (KeyModifiers::control | KeyModifiers::shift).rawValue;
        const std::array<std::pair<const char*, GlobalAction>, 6> letters{{
            {"H", GlobalAction::home},
            {"A", GlobalAction::recents},
            {"N", GlobalAction::notifications},
            {"Q", GlobalAction::quickSettings},
            {"L", GlobalAction::lockScreen},
            {"P", GlobalAction::powerDialog},
        }};
        PCShortcutMap made;
        for (const auto& [letter, action] : letters)
            made.bindings.push_back({code(PCKey::letter(letter)), controlShift, raw(action)});
        made.bindings.push_back({code(PCKey::named(VelmoraKey::escape)), 0, raw(GlobalAction::back)});
        return made;
    }();
    return map;
}

nlohmann::json PCShortcutMap::toJSON() const {
    auto list = nlohmann::json::array();
    for (const auto& binding : bindings)
        list.push_back({{"key", binding.key}, {"modifiers", binding.modifiers}, {"action", binding.action}});
    return {{"bindings", std::move(list)}};
}

std::string PCShortcutMap::encodeJSON() const {
    return toJSON().dump(2);
}

std::expected<PCShortcutMap, ShortcutDocumentError> PCShortcutMap::fromJSON(const nlohmann::json& document) {
    // The member pointer also fixes the accepted range: this key is 32 bits wide, so 4294967295 is
    // read and 4294967296 refuses the document.
    auto list = jsonfields::bindings(document, "key", &Binding::key);
    if (!list) return std::unexpected(list.error());
    return PCShortcutMap(std::move(*list));
}

std::expected<PCShortcutMap, ShortcutDocumentError> PCShortcutMap::decodeJSON(std::string_view text) {
    auto document = jsonfields::parse(text);
    if (!document) return std::unexpected(document.error());
    return fromJSON(*document);
}

} // namespace velmora
