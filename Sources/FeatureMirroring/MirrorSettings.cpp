/*
 * Writes the mirroring preferences as a JSON object and reads them back. Reading is strict about
 * the document's shape and the frame rate, which yield an error, but lenient about the profile: a
 * number that does not fit leaves the default in place.
 */
#include "FeatureMirroring/MirrorSettings.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace velmora {

std::string MirrorSettings::toJSON() const {
    nlohmann::json json = nlohmann::json::object();
    json["profile"] = profile;
    json["maxFps"] = maxFps;
    return json.dump();
}

std::expected<MirrorSettings, MirrorSettingsError> MirrorSettings::fromJSON(std::string_view text) {
    // With exceptions turned off, malformed text comes back as a discarded value, tested next.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::unexpected(MirrorSettingsError{"not a JSON object"});
    const auto profile = json.find("profile");
    const auto maxFps = json.find("maxFps");
    if (profile == json.end() || maxFps == json.end())
        return std::unexpected(MirrorSettingsError{"missing key"});
    if (!profile->is_number()) return std::unexpected(MirrorSettingsError{"profile is not a number"});
    // A negative number such as -1 and a fraction such as 60.0 are both refused, as neither is
    // stored as unsigned.
    if (!maxFps->is_number_unsigned() ||
        maxFps->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(MirrorSettingsError{"maxFps is not an unsigned 32-bit integer"});

    MirrorSettings settings;
    settings.maxFps = static_cast<std::uint32_t>(maxFps->get<std::uint64_t>());
    // The parser stores non-negative integers as unsigned and negative ones as signed, hence two
    // range checks. 1.5 or 3,000,000,000 matches neither and keeps the default.
    if (profile->is_number_integer()) {
        // Signed or unsigned, only a value that fits 32 bits is taken as it is.
        if (profile->is_number_unsigned()) {
            const auto v = profile->get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                settings.profile = static_cast<std::int32_t>(v);
        } else {
            const auto v = profile->get<std::int64_t>();
            if (v >= std::numeric_limits<std::int32_t>::min() &&
                v <= std::numeric_limits<std::int32_t>::max())
                settings.profile = static_cast<std::int32_t>(v);
        }
    }
    return settings;
}

} // namespace velmora
