#pragma once

#include "VelmoraProtocol/MicMessages.h"

#include <expected>
#include <string>
#include <string_view>

namespace velmora {

/// Why a microphone settings document was refused: a fixed English phrase naming the key, never the
/// document's content.
struct MicPreferencesError {
    std::string reason;
    friend bool operator==(const MicPreferencesError&, const MicPreferencesError&) = default;
};

/// `settings` as the JSON object {"inputID": text, "muted": bool, "voiceIsolation": bool} (keys
/// sorted). Never throws: bytes of the identifier that are not UTF-8 are written as U+FFFD.
std::string micSettingsJSON(const MicSettings& settings);
/// All three keys are required, each of its type; other keys are ignored.
std::expected<MicSettings, MicPreferencesError> micSettingsFromJSON(std::string_view text);

/// The saved microphone preferences of one phone, which the desktop client keeps in
/// "microphone-" + device ID + ".json": the settings every stream starts with, and whether the
/// audio is delayed to match the camera's video latency.
struct MicPreferences {
    MicSettings settings;
    bool keepInSync = true;

    /// {"keepInSync": bool, "settings": {…}} with sorted keys; never throws (as `micSettingsJSON`).
    std::string toJSON() const;
    /// Both keys are required ("settings" as `micSettingsFromJSON` reads it); other keys are ignored.
    static std::expected<MicPreferences, MicPreferencesError> fromJSON(std::string_view text);

    friend bool operator==(const MicPreferences&, const MicPreferences&) = default;
};

} // namespace velmora
