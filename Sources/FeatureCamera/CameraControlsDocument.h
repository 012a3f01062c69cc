#pragma once

// The JSON form of the camera controls, as the desktop keeps them in its per-phone camera settings:
// {"lensID": string, "zoom": number, "torch": bool, "stabilization": bool, "focus": {"x", "y"}}.
// "focus" is left out for automatic focus.

#include "FeatureCamera/CameraDocumentError.h"
#include "VelmoraProtocol/CameraMessages.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace velmora {

nlohmann::json toJSON(const CameraFocusPoint& focus);
/// Both "x" and "y" are required numbers.
std::expected<CameraFocusPoint, CameraDocumentError> cameraFocusPointFromJSON(const nlohmann::json& document);

nlohmann::json toJSON(const CameraControls& controls);
/// The JSON form as text (two-space indentation, sorted keys).
std::string encodeJSON(const CameraControls& controls);
/// "lensID", "zoom", "torch" and "stabilization" are required, of their JSON types; "focus" may be
/// absent or null (automatic focus). Any fault refuses the whole document.
std::expected<CameraControls, CameraDocumentError> cameraControlsFromJSON(const nlohmann::json& document);
std::expected<CameraControls, CameraDocumentError> decodeCameraControls(std::string_view text);

} // namespace velmora
