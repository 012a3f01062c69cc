#pragma once

// Chords of virtual key codes bound to phone-wide actions, for hosts whose keyboard events carry the
// virtual key codes of an ANSI keyboard layout. A plain value: copied, compared, kept as JSON.

#include "FeatureControl/ShortcutDocumentError.h"
#include "VelmoraProtocol/InputEvent.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

/// The virtual key codes of an ANSI keyboard that remote control names.
namespace KeyCode {
inline constexpr std::uint16_t a = 0;
inline constexpr std::uint16_t s = 1;
inline constexpr std::uint16_t h = 4;
inline constexpr std::uint16_t x = 7;
inline constexpr std::uint16_t c = 8;
inline constexpr std::uint16_t v = 9;
inline constexpr std::uint16_t q = 12;
inline constexpr std::uint16_t leftBracket = 33;
inline constexpr std::uint16_t p = 35;
inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t l = 37;
inline constexpr std::uint16_t n = 45;
inline constexpr std::uint16_t tab = 48;
/// The backspace key.
inline constexpr std::uint16_t deleteKey = 51;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t keypadEnter = 76;
inline constexpr std::uint16_t home = 115;
inline constexpr std::uint16_t pageUp = 116;
inline constexpr std::uint16_t forwardDelete = 117;
inline constexpr std::uint16_t end = 119;
inline constexpr std::uint16_t pageDown = 121;
inline constexpr std::uint16_t leftArrow = 123;
inline constexpr std::uint16_t rightArrow = 124;
inline constexpr std::uint16_t downArrow = 125;
inline constexpr std::uint16_t upArrow = 126;
} // namespace KeyCode

class ShortcutMap {
public:
    /// One chord and its action. `action` is a `GlobalAction` raw value; any other number is kept but
    /// never acts.
    struct Binding {
        std::uint16_t keyCode = 0;
        std::uint16_t modifiers = 0;
        std::uint8_t action = 0;
        friend bool operator==(const Binding&, const Binding&) = default;
    };
    /// A chord that `trySet` refuses.
    struct Chord {
        std::uint16_t keyCode = 0;
        std::uint16_t modifiers = 0;
        friend bool operator==(const Chord&, const Chord&) = default;
    };

    ShortcutMap() = default;
    explicit ShortcutMap(std::vector<Binding> table) : bindings(std::move(table)) {}

    /// In order: of two bindings of one chord, the first decides.
    std::vector<Binding> bindings;

    /// The action of the first binding of exactly this chord (the same key code and the same modifier
    /// bits); none when no binding matches or when that binding's number names no action.
    std::optional<GlobalAction> action(std::uint16_t keyCode, KeyModifiers modifiers) const;
    /// Replaces every binding of the chord by one binding at the end. Other chords of the action stay.
    void set(GlobalAction action, std::uint16_t keyCode, KeyModifiers modifiers);
    /// `set`, unless the chord is reserved: then false and nothing changes.
    bool trySet(GlobalAction action, std::uint16_t keyCode, KeyModifiers modifiers);
    /// Removes every binding of exactly this chord.
    void remove(std::uint16_t keyCode, KeyModifiers modifiers);
    /// The bindings of one action, in list order.
    std::vector<Binding> bindingsFor(GlobalAction action) const;

    /// Whether the chord is one that the desktop keeps for itself.
    static bool isReserved(std::uint16_t keyCode, KeyModifiers modifiers);
    /// The chord as shown to a person: "⌃", "⌥", "⇧", "⌘" for the modifiers present, in that order,
    /// then the key's name, or "Key " and the code for a key without one.
    static std::string display(std::uint16_t keyCode, KeyModifiers modifiers);

    /// The default table: escape and meta+[ go back; meta+shift with H, A, N, Q, L, P for home,
    /// recents, notifications, quick settings, lock screen and power dialog.
    static const ShortcutMap& defaultMap();
    static std::span<const Chord> reserved();
    /// Display names of key codes.
    static const std::map<std::uint16_t, std::string_view>& keyNames();

    /// JSON form: {"bindings": [{"action", "keyCode", "modifiers"}, …]}.
    nlohmann::json toJSON() const;
    /// The JSON form as text (two-space indentation, sorted keys).
    std::string encodeJSON() const;
    /// Reads the JSON form. Every key is required and every number must be a JSON integer within its
    /// field's width; action numbers are not checked. Any fault refuses the whole document.
    static std::expected<ShortcutMap, ShortcutDocumentError> fromJSON(const nlohmann::json& document);
    static std::expected<ShortcutMap, ShortcutDocumentError> decodeJSON(std::string_view text);

    friend bool operator==(const ShortcutMap&, const ShortcutMap&) = default;
};

} // namespace velmora
