#pragma once

#include "FeatureCamera/CameraOrientation.h"
#include "VelmoraProtocol/CameraMessages.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// What the client remembers of the camera per phone, in "camera-" + device ID + ".json":
/// {"controls": {"focus"?, "lensID", "stabilization", "torch", "zoom"}, "orientation": {"mirrored",
/// "rotation"}}.
struct CameraPreferences {
    CameraControls controls;
    CameraOrientation orientation;

    /// Nothing when a zoom or focus coordinate is not a finite number, which JSON cannot carry.
    std::optional<std::string> toJSON() const;
    /// Both members are required, and inside them every member but "focus" (absent or null: automatic
    /// focus). Any fault refuses the whole document.
    static std::expected<CameraPreferences, std::string> fromJSON(std::string_view text);

    friend bool operator==(const CameraPreferences&, const CameraPreferences&) = default;
};

/// Whether every number of the controls is finite (zoom, focus point).
bool isFinite(const CameraControls& controls);

} // namespace velmora
