#pragma once

// Chords of desktop keys (`PCKey`) bound to phone-wide actions: the table the Linux desktop uses,
// kept in shortcuts-pc.json. A plain value: copied, compared, kept as JSON.

#include "FeatureControl/PCKey.h"
#include "FeatureControl/ShortcutDocumentError.h"
#include "VelmoraProtocol/InputEvent.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class PCShortcutMap {
public:
    /// One chord and its action. `key` is a PC key code (see `code`); `action` is a `GlobalAction`
    /// raw value, and any other number is kept but never acts.
    struct Binding {
        std::uint32_t key = 0;
        std::uint16_t modifiers = 0;
        std::uint8_t action = 0;
        friend bool operator==(const Binding&, const Binding&) = default;
    };

    PCShortcutMap() = default;
    explicit PCShortcutMap(std::vector<Binding> table) : bindings(std::move(table)) {}

    /// In order: of two bindings of one chord, the first decides.
    std::vector<Binding> bindings;

    /// The number a binding stores for a key: a named key's raw value (1 to 17); for a letter, the
    /// ASCII value of the first character of its upper-case form ("h" and "H" give 72; a carriage
    /// return with a line feed gives 10), or 0 when that character is not ASCII.
    static std::uint32_t code(const PCKey& key);

    /// The action of the first binding of exactly this chord (the key's code and the same modifier
    /// bits); none when no binding matches or when that binding's number names no action.
    std::optional<GlobalAction> action(const PCKey& key, KeyModifiers modifiers) const;
    /// The bindings of one action, in list order.
    std::vector<Binding> bindingsFor(GlobalAction action) const;
    /// Makes the chord the only one of `action`. Refused (false, nothing changes) for a letter without
    /// control, alt or meta, and for control with a letter of the editing chords (V, C, X, A). Else
    /// every binding of the action and every binding of the chord is removed, the new binding is
    /// appended, and the answer is true.
    bool setOnly(GlobalAction action, const PCKey& key, KeyModifiers modifiers);

    /// The default table: control+shift with H, A, N, Q, L, P for home, recents, notifications,
    /// quick settings, lock screen and power dialog, and escape alone for back.
    static const PCShortcutMap& defaultMap();

    /// JSON form: {"bindings": [{"action", "key", "modifiers"}, …]}.
    nlohmann::json toJSON() const;
    /// The JSON form as text (two-space indentation, sorted keys).
    std::string encodeJSON() const;
    /// Reads the JSON form. Every key is required and every number must be a JSON integer within its
    /// field's width; action numbers are not checked. Any fault refuses the whole document.
    static std::expected<PCShortcutMap, ShortcutDocumentError> fromJSON(const nlohmann::json& document);
    static std::expected<PCShortcutMap, ShortcutDocumentError> decodeJSON(std::string_view text);

    friend bool operator==(const PCShortcutMap&, const PCShortcutMap&) = default;
};

} // namespace velmora
