/*
 * Converts microphone settings and preferences to JSON text and back. Both writers build an object
 * and send it through the same dump; both readers parse without exceptions, check the keys and
 * return the first failure as an error. The preferences nest the settings object, so one pair of
 * helpers serves both documents.
 */
#include "FeatureMicrophone/MicPreferences.h"

#include <nlohmann/json.hpp>

namespace velmora {

namespace {

using Json = nlohmann::json;

Json settingsObject(const MicSettings& settings) {
    Json json = Json::object();
    json["muted"] = settings.muted;
    json["voiceIsolation"] = settings.voiceIsolation;
    json["inputID"] = settings.inputID;
    return json;
}

std::expected<MicSettings, MicPreferencesError> settingsOf(const Json& json) {
    if (!json.is_object()) return std::unexpected(MicPreferencesError{"settings are not a JSON object"});
    const auto muted = json.find("muted");
    const auto voiceIsolation = json.find("voiceIsolation");
    const auto inputID = json.find("inputID");
    // Presence is checked before type because an iterator may only be dereferenced once it is
    // known not to be end(). After all six checks the get calls below cannot fail on a type
    // mismatch.
    if (muted == json.end()) return std::unexpected(MicPreferencesError{"missing key muted"});
    if (voiceIsolation == json.end())
        return std::unexpected(MicPreferencesError{"missing key voiceIsolation"});
    if (inputID == json.end()) return std::unexpected(MicPreferencesError{"missing key inputID"});
    if (!muted->is_boolean()) return std::unexpected(MicPreferencesError{"muted is not a boolean"});
    if (!voiceIsolation->is_boolean())
        return std::unexpected(MicPreferencesError{"voiceIsolation is not a boolean"});
    if (!inputID->is_string()) return std::unexpected(MicPreferencesError{"inputID is not a string"});
    return MicSettings{muted->get<bool>(), voiceIsolation->get<bool>(), inputID->get<std::string>()};
}

// With exceptions turned off, malformed text gives a discarded value instead of a throw, so a
// caller has to test for that before reading keys.
Json parse(std::string_view text) {
    return Json::parse(text, nullptr, false);
}

// The input identifier comes from the phone and may hold bytes that are not UTF-8: they are written
// as U+FFFD rather than making the whole document unwritable.
std::string dumped(const Json& json) {
    // An indent of -1 selects the compact single-line form, and the false keeps valid non-ASCII
    // characters as UTF-8 instead of escaping them.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

std::string micSettingsJSON(const MicSettings& settings) {
    return dumped(settingsObject(settings));
}

std::expected<MicSettings, MicPreferencesError> micSettingsFromJSON(std::string_view text) {
    const auto json = parse(text);
    if (json.is_discarded()) return std::unexpected(MicPreferencesError{"not JSON"});
    return settingsOf(json);
}

std::string MicPreferences::toJSON() const {
    Json json = Json::object();
    json["settings"] = settingsObject(settings);
    json["keepInSync"] = keepInSync;
    return dumped(json);
}

std::expected<MicPreferences, MicPreferencesError> MicPreferences::fromJSON(std::string_view text) {
    const auto json = parse(text);
    // Valid JSON of another shape, such as [], gets the same message as broken text here, whereas
    // micSettingsFromJSON tells the two apart.
    if (json.is_discarded() || !json.is_object())
        return std::unexpected(MicPreferencesError{"not a JSON object"});
    const auto settings = json.find("settings");
    const auto keepInSync = json.find("keepInSync");
    if (settings == json.end()) return std::unexpected(MicPreferencesError{"missing key settings"});
    if (keepInSync == json.end()) return std::unexpected(MicPreferencesError{"missing key keepInSync"});
    if (!keepInSync->is_boolean()) return std::unexpected(MicPreferencesError{"keepInSync is not a boolean"});
    // Decoded last, so a wrong keepInSync is reported ahead of a fault inside the settings. An
    // inner error passes through unchanged and names only the inner key, for example "missing key
    // muted".
    auto decoded = settingsOf(*settings);
    if (!decoded) return std::unexpected(decoded.error());
    return MicPreferences{std::move(*decoded), keepInSync->get<bool>()};
}

} // namespace velmora
