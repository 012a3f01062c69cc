/*
 * Turns text into a JSON value and reads typed members out of it, giving a `CameraDocumentError`
 * where a key or its type is wrong. `boolean`, `number` and `text` look the key up through
 * `member`, pass its error on and check the JSON type before converting, so a string is never read
 * as a number.
 */
#pragma once

// Strict reading of the camera documents: required members of the stated JSON types. Private to this
// module.

#include "FeatureCamera/CameraDocumentError.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace velmora::camerajson {

using Json = nlohmann::json;

/// Parses a whole document; text that is not JSON is refused.
inline std::expected<Json, CameraDocumentError> parse(std::string_view text) {
    // With exceptions off a syntax error yields a discarded value, which the next check turns into
    // an error.
    Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded())
        return std::unexpected(CameraDocumentError{"the document is not valid JSON"});
    return document;
}

// `where` "focus", key "x" and problem "is missing" give `focus: "x" is missing`; an empty `where`
// drops the prefix.
inline CameraDocumentError fault(std::string_view where, const char* key, std::string_view problem) {
    std::string reason;
    if (!where.empty()) reason = std::string(where) + ": ";
    reason += "\"";
    reason += key;
    reason += "\" ";
    reason += problem;
    return {std::move(reason)};
}

/// The member `key` of `object`, which must be present; `where` names the object in a reason.
inline std::expected<const Json*, CameraDocumentError> member(const Json& object, const char* key,
                                                              std::string_view where) {
    // `find` gives `end()` for a value that is not an object, so `[1]` is reported as a missing
    // key.
    const auto found = object.find(key);
    if (found == object.end()) return std::unexpected(fault(where, key, "is missing"));
    // Points into `object`, so it must not outlive it.
    return &*found;
}

inline std::expected<bool, CameraDocumentError> boolean(const Json& object, const char* key,
                                                        std::string_view where) {
    auto value = member(object, key, where);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) return std::unexpected(fault(where, key, "must be true or false"));
    return (*value)->get<bool>();
}

inline std::expected<double, CameraDocumentError> number(const Json& object, const char* key,
                                                         std::string_view where) {
    auto value = member(object, key, where);
    if (!value) return std::unexpected(value.error());
    // Integers pass too: 2 is read as 2.0.
    if (!(*value)->is_number()) return std::unexpected(fault(where, key, "must be a number"));
    return (*value)->get<double>();
}

inline std::expected<std::string, CameraDocumentError> text(const Json& object, const char* key,
                                                            std::string_view where) {
    auto value = member(object, key, where);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(fault(where, key, "must be a string"));
    return (*value)->get<std::string>();
}

} // namespace velmora::camerajson
