/*
 * Turns the remembered camera adjustments into JSON text and back. Writing gives up when a number
 * is not finite; reading checks the two outer members itself, hands each to its own decoder and
 * returns the first fault found as the error text.
 */
#include "VelmoraDesktop/CameraPreferences.h"

#include "FeatureCamera/CameraControlsDocument.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace velmora {

bool isFinite(const CameraControls& controls) {
    if (!std::isfinite(controls.zoom)) return false;
    // No focus point means automatic focus and counts as finite.
    return !controls.focus || (std::isfinite(controls.focus->x) && std::isfinite(controls.focus->y));
}

std::optional<std::string> CameraPreferences::toJSON() const {
    if (!isFinite(controls)) return std::nullopt;
    // The qualified name is needed: inside this member, plain `toJSON` would find the member and
    // not the free function for controls.
    nlohmann::json json = {{"controls", velmora::toJSON(controls)}, {"orientation", orientation.toJSON()}};
    // A lens id is the phone's text: one that is not UTF-8 is written with replacement characters.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<CameraPreferences, std::string> CameraPreferences::fromJSON(std::string_view text) {
    // With exceptions turned off, malformed text yields a discarded value, which the next line
    // turns into an error.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::unexpected("not a JSON object");
    const auto controls = json.find("controls");
    if (controls == json.end()) return std::unexpected("\"controls\" is missing");
    const auto orientation = json.find("orientation");
    if (orientation == json.end()) return std::unexpected("\"orientation\" is missing");
    auto decodedControls = cameraControlsFromJSON(*controls);
    if (!decodedControls) return std::unexpected(decodedControls.error().reason);
    auto decodedOrientation = CameraOrientation::fromJSON(*orientation);
    if (!decodedOrientation) return std::unexpected(decodedOrientation.error().reason);
    return CameraPreferences{std::move(*decodedControls), *decodedOrientation};
}

} // namespace velmora
