#pragma once

// Strict reading of the shortcut documents: required members, JSON integers within a field's width.
// Any fault refuses the whole document with an English reason that names the member and never
// repeats the document's content; unknown members are ignored, so a newer file still reads.
// Private to this module.

#include "FeatureControl/ShortcutDocumentError.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::jsonfields {

using Json = nlohmann::json;

/// Parses a whole document; text that is not JSON is refused.
inline std::expected<Json, ShortcutDocumentError> parse(std::string_view text) {
    Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded())
        return std::unexpected(ShortcutDocumentError{"the document is not valid JSON"});
    return document;
}

/// The unsigned integer member `key` of `object`, which must be a JSON integer from 0 to the largest
/// value of T. `where` names the object in the reason ("binding 3").
template <class T>
std::expected<T, ShortcutDocumentError> unsignedMember(const Json& object, const char* key,
                                                       std::string_view where) {
    const auto found = object.find(key);
    const auto prefix = std::string(where) + ": \"" + key + "\"";
    if (found == object.end()) return std::unexpected(ShortcutDocumentError{prefix + " is missing"});
    const auto range = " must be an integer from 0 to " + std::to_string(std::numeric_limits<T>::max());
    if (found->is_number_unsigned()) {
        const auto n = found->template get<std::uint64_t>();
        if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    } else if (found->is_number_integer()) {
        const auto n = found->template get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max())
            return static_cast<T>(n);
    }
    return std::unexpected(ShortcutDocumentError{prefix + range});
}

/// The list of bindings of a shortcut document: {"bindings": [{keyName, "modifiers", "action"}, …]}.
/// `Binding` has the members `modifiers` (16 bits), `action` (8 bits) and the key member `keyMember`.
template <class Binding, class Key>
std::expected<std::vector<Binding>, ShortcutDocumentError> bindings(const Json& document, const char* keyName,
                                                                    Key Binding::*keyMember) {
    if (!document.is_object())
        return std::unexpected(ShortcutDocumentError{"the document must be a JSON object"});
    const auto list = document.find("bindings");
    if (list == document.end()) return std::unexpected(ShortcutDocumentError{"\"bindings\" is missing"});
    if (!list->is_array()) return std::unexpected(ShortcutDocumentError{"\"bindings\" must be an array"});
    std::vector<Binding> found;
    found.reserve(list->size());
    std::size_t index = 0;
    for (const auto& item : *list) {
        ++index;
        const std::string where = "binding " + std::to_string(index);
        if (!item.is_object()) return std::unexpected(ShortcutDocumentError{where + " must be an object"});
        auto key = unsignedMember<Key>(item, keyName, where);
        if (!key) return std::unexpected(key.error());
        auto modifiers = unsignedMember<std::uint16_t>(item, "modifiers", where);
        if (!modifiers) return std::unexpected(modifiers.error());
        auto action = unsignedMember<std::uint8_t>(item, "action", where);
        if (!action) return std::unexpected(action.error());
        Binding binding;
        binding.*keyMember = *key;
        binding.modifiers = *modifiers;
        binding.action = *action;
        found.push_back(binding);
    }
    return found;
}

} // namespace velmora::jsonfields
