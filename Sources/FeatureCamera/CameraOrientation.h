#pragma once

#include "FeatureCamera/CameraDocumentError.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

/// How the camera picture is turned and flipped before it is shown: the user's choice, kept per
/// phone. A plain value.
struct CameraOrientation {
    /// Degrees clockwise: 0, 90, 180 or 270 when made by the constructor; a value read from a
    /// document is kept as stored.
    int rotation = 0;
    /// Flipped left to right.
    bool mirrored = false;

    CameraOrientation() = default;
    /// The rotation is brought into 0 to 359 and then down to a multiple of 90 (450 gives 90, -90 and
    /// -1 give 270, 100 gives 90).
    CameraOrientation(std::int64_t rotation, bool mirrored);

    bool isIdentity() const { return rotation == 0 && !mirrored; }
    /// Turned a further 90 degrees (270 becomes 0).
    CameraOrientation next() const;
    /// This orientation, chosen for a lens whose sensor is mounted at `reference` degrees, adapted to
    /// a lens mounted at `sensor` degrees.
    CameraOrientation forLens(std::int64_t sensor, std::int64_t reference) const;
    /// The size of a picture after turning: swapped unless the stored rotation is a multiple of 180.
    std::pair<int, int> rotatedSize(int width, int height) const;
    /// A point of the shown picture (0 to 1 on each axis) as the point of the source picture it shows:
    /// flipped back first, then turned back by a rotation of exactly 90, 180 or 270.
    std::pair<double, double> sourcePoint(double x, double y) const;

    /// JSON form: {"mirrored": bool, "rotation": integer}.
    nlohmann::json toJSON() const;
    std::string encodeJSON() const;
    /// Both keys are required; "rotation" must be a JSON integer within the range of an int and is
    /// kept as stored, without normalising.
    static std::expected<CameraOrientation, CameraDocumentError> fromJSON(const nlohmann::json& document);
    static std::expected<CameraOrientation, CameraDocumentError> decodeJSON(std::string_view text);

    friend bool operator==(const CameraOrientation&, const CameraOrientation&) = default;
};

} // namespace velmora
